// upgrade: a group of any version read, and written again in the newest.
#include <memory>

#include "tools/igkit/commands.h"

namespace IGKIT {

namespace {

struct CUpgradeOptions
{
	std::string File;
	std::string Output;
};

int runUpgrade(const CUpgradeOptions &o)
{
	return convertFile(o.File, o.Output, [](const CLoadResult &r) { return asText(libraryBytes(*r.Group)); });
}

} // namespace

void addUpgrade(CLI::App &app, int &status)
{
	auto o = std::make_shared<CUpgradeOptions>();
	CLI::App *command = app.add_subcommand("upgrade", "any version read, version 5 written");
	command->add_option("file", o->File, "instance group file")->required();
	command->add_option("-o,--output", o->Output, "instance group file to write")->required();
	runWhenParsed(*command, status, [o] { return runUpgrade(*o); });
}

} // namespace IGKIT
