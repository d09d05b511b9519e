// dump: every field of every record of a group as its JSON form, lossless.
#include <memory>

#include "tools/igkit/commands.h"
#include "tools/igkit/ig_json.h"

namespace IGKIT {

namespace {

struct CDumpOptions
{
	std::string File;
	std::string Output = "-";
};

int runDump(const CDumpOptions &o)
{
	return convertFile(o.File, o.Output, [](const CLoadResult &r) {
		return prettyJson(groupToJson(*r.Group, static_cast<uint32_t>(r.Version)));
	});
}

} // namespace

void addDump(CLI::App &app, int &status)
{
	auto o = std::make_shared<CDumpOptions>();
	CLI::App *command = app.add_subcommand("dump", "every field of every record as JSON, lossless");
	command->add_option("file", o->File, "instance group file")->required();
	command->add_option("-o,--output", o->Output, "JSON file to write (default: standard output)");
	runWhenParsed(*command, status, [o] { return runDump(*o); });
}

} // namespace IGKIT
