// dump: every field of every record of a group as its JSON form, lossless.
#include <memory>

#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_write.h"
#include "ig/stored_form.h"

namespace IGKIT {

namespace {

struct CDumpOptions
{
	std::string File;
	std::string Output = "-";
};

int runDump(const CDumpOptions &o)
{
	CLoadResult r;
	int status = StatusOk;
	std::vector<uint8_t> bytes;
	if (!loadFileForCommand(o.File, ELoadMode::Fast, r, status, &bytes))
		return status;
	const uint32_t version = static_cast<uint32_t>(r.Version);
	// A file that the records write back byte for byte needs nothing more;
	// any other is read again, noting what the records' defaults lose.
	CStoredForm form;
	if (!writesBack(*r.Group, version, bytes))
	{
		std::unique_ptr<KV3D::CInstanceGroup> noted(new KV3D::CInstanceGroup());
		if (readStoredForm(bytes, o.File, *noted, form))
			r.Group = std::move(noted);
		else
			form = CStoredForm();
	}
	std::vector<uint8_t>().swap(bytes);
	return writeCommandOutput(o.Output, [&](const TTextWriter &write) {
		return writeGroupJson(*r.Group, version, &form, write);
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
