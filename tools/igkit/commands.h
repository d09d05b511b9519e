// The subcommands of igkit. Each adds itself to the command line: its name,
// options and a callback that runs it once the whole line has parsed, leaving
// its exit status (common.h) in status.
#pragma once

#include <string>

#include "3d/instance_group.h"
#include "tools/igkit/common.h"

namespace IGKIT {

void addInfo(CLI::App &app, int &status);
void addDump(CLI::App &app, int &status);
void addBuild(CLI::App &app, int &status);
void addUpgrade(CLI::App &app, int &status);
void addCheck(CLI::App &app, int &status);
void addDiff(CLI::App &app, int &status);
void addRender(CLI::App &app, int &status);
void addDeps(CLI::App &app, int &status);

// The map that render writes: the SVG of group, titled title, on the plane
// axes names ("xy", "xz" or "yz"; empty: picked from the instances' extent).
std::string renderSvg(const KV3D::CInstanceGroup &group, const std::string &title, const std::string &axes);

} // namespace IGKIT
