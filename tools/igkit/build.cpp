// build: a group from its JSON form, written in the version asked for; the
// older versions through igkit's own writer, which leaves out what they
// cannot hold.
#include <iostream>
#include <memory>

#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_read.h"
#include "ig/stored_form.h"

namespace IGKIT {

namespace {

struct CBuildOptions
{
	std::string File;
	std::string Output;
	int Version = -1; // -1: the "version" of the JSON
};

// Reads the JSON file into a new group and its "version"; on failure writes
// the one line and sets status.
bool readJsonGroup(const std::string &path, std::unique_ptr<KV3D::CInstanceGroup> &group, uint32_t &version,
                   CStoredForm &form, int &status)
{
	std::vector<uint8_t> raw;
	std::string reason;
	// Read with the room the reader wants after the text, in the same block.
	if (!readWholeFile(path, raw, reason, JsonPadding))
	{
		status = fail(StatusNoInput, path + ": cannot read: " + reason);
		return false;
	}
	std::string error;
	group = readGroupJson(reinterpret_cast<const char *>(raw.data()), raw.size() - JsonPadding, version, &form, error,
	                      JsonPadding);
	if (group == nullptr)
	{
		status = fail(StatusBadData, path + ": " + error);
		return false;
	}
	return true;
}

// The bytes of group at version, in the stored form the JSON gives; says so
// on standard error when the version cannot hold everything the group has.
std::vector<uint8_t> groupBytes(KV3D::CInstanceGroup &group, uint32_t version, const CStoredForm &form,
                                const std::string &output)
{
	if (version == KV3D::CInstanceGroup::CurrentVersion && form.empty())
		return libraryBytes(group);
	std::vector<uint8_t> bytes = form.empty() ? libraryBytes(group, version) : storedFormBytes(group, version, form);
	CLoadResult back = loadGroupBytes(bytes, output, ELoadMode::Fast);
	if (back.ok() && libraryBytes(*back.Group) != libraryBytes(group))
		std::cerr << "igkit: note: version " << version
		          << " cannot hold every field of the group: what it lacks is left out" << std::endl;
	return bytes;
}

int runBuild(const CBuildOptions &o)
{
	std::unique_ptr<KV3D::CInstanceGroup> group;
	uint32_t version = KV3D::CInstanceGroup::CurrentVersion;
	CStoredForm form;
	int status = StatusOk;
	if (!readJsonGroup(o.File, group, version, form, status))
		return status;
	if (o.Version >= 0)
		version = static_cast<uint32_t>(o.Version);
	const std::vector<uint8_t> bytes = groupBytes(*group, version, form, o.Output);
	return writeCommandOutput(o.Output, [&bytes](const TTextWriter &write) {
		return write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
	});
}

} // namespace

void addBuild(CLI::App &app, int &status)
{
	auto o = std::make_shared<CBuildOptions>();
	CLI::App *command = app.add_subcommand("build", "a group from its JSON form, written in any version");
	command->add_option("file", o->File, "JSON file")->required();
	command->add_option("-o,--output", o->Output, "instance group file to write")->required();
	command->add_option("--version", o->Version,
	                    "group version to write, 0 to 5 (default: the JSON's \"version\", else 5)")
	    ->check(CLI::Range(0, 5));
	runWhenParsed(*command, status, [o] { return runBuild(*o); });
}

} // namespace IGKIT
