// The subcommands of igkit, each run from its parsed options, and the exit
// statuses and helpers they share (docs/igkit.1 lists the statuses).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "3d/instance_group.h"
#include "tools/igkit/group_load.h"

namespace IGKIT {

enum EStatus
{
	StatusOk = 0,
	// diff: the groups differ; check: warnings only, with --werror; deps:
	// a shape no file provides.
	StatusDifferent = 1,
	// check: errors; deps: a file could not be read.
	StatusErrors = 2,
	StatusUsage = 64,
	// An input that is not a valid group or JSON group.
	StatusBadData = 65,
	// An input that cannot be opened or read.
	StatusNoInput = 66,
	// An output that cannot be written.
	StatusCannotWrite = 73,
};

// Writes "igkit: message" and a newline on standard error; answers status.
int fail(int status, const std::string &message);

// Writes text to path through a temporary file renamed into place, so that
// no half-written file is left; "-" is standard output. False, with the
// reason, when it cannot.
bool writeOutput(const std::string &path, const std::string &text, std::string &reason);

// A CSV field: quoted, with doubled quotes, when it holds a comma, a quote
// or a line end.
std::string csvField(const std::string &s);

// Reads and loads an .ig file; on failure writes the one line and sets
// status (StatusNoInput or StatusBadData).
bool loadFileForCommand(const std::string &path, ELoadMode mode, CLoadResult &result, int &status);

// True when standard error is a terminal (tools/igkit/terminal_posix.cpp).
bool stderrIsTerminal();

struct CInfoOptions
{
	std::string File;
	std::string Format = "text";
};
int runInfo(const CInfoOptions &o);

struct CDumpOptions
{
	std::string File;
	std::string Output = "-";
};
int runDump(const CDumpOptions &o);

struct CBuildOptions
{
	std::string File;
	std::string Output;
	int Version = -1; // -1: the "version" of the JSON
};
int runBuild(const CBuildOptions &o);

struct CUpgradeOptions
{
	std::string File;
	std::string Output;
};
int runUpgrade(const CUpgradeOptions &o);

struct CCheckOptions
{
	std::vector<std::string> Files;
	std::string Format = "text";
	bool Werror = false;
};
int runCheck(const CCheckOptions &o);

struct CDiffOptions
{
	std::string A, B;
	std::string Format = "text";
};
int runDiff(const CDiffOptions &o);

struct CRenderOptions
{
	std::string File;
	std::string Output;
	std::string Axes = "xy";
};
int runRender(const CRenderOptions &o);
// The SVG of group, titled title.
std::string renderSvg(const KV3D::CInstanceGroup &group, const std::string &title, const std::string &axes);

struct CDepsOptions
{
	std::vector<std::string> Paths;
	std::string Shapes;
	unsigned Jobs = 0; // 0: the processors
	std::string Format = "text";
};
int runDeps(const CDepsOptions &o);

} // namespace IGKIT
