// build: a group from its JSON form, written in the version asked for; the
// older versions through igkit's own writer, which leaves out what they
// cannot hold.
#include <iostream>
#include <memory>

#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_text_stream.h"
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
	CFileBytes raw;
	std::string reason;
	if (!raw.read(path, reason))
	{
		status = fail(StatusNoInput, path + ": cannot read: " + reason);
		return false;
	}
	const char *text = raw.size() == 0 ? "" : reinterpret_cast<const char *>(raw.data());
	// The text read as the walk asks, when it can be; else its document,
	// whose errors name their place.
	group.reset(new KV3D::CInstanceGroup());
	if (groupFromJsonText(text, raw.size(), *group, version, &form))
		return true;
	group.reset(new KV3D::CInstanceGroup());
	// The document outlives the command: freeing its millions of values one
	// by one takes as long as a third of the reading, and the process ends
	// right after. The previous one goes when another is read.
	static json *kept = nullptr;
	delete kept;
	kept = new json();
	json &j = *kept;
	std::string error;
	const bool parsed = parseJson(text, raw.size(), j, error);
	raw.release();
	if (!parsed)
	{
		status = fail(StatusBadData, path + ": " + error);
		return false;
	}
	try
	{
		groupFromJson(j, *group, version, &form);
	}
	catch (const json::exception &e)
	{
		status = fail(StatusBadData, path + ": " + jsonErrorText(e));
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
