// dump, build and upgrade: a group to its JSON form and back, and any
// version to the newest; with the helpers every subcommand shares.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/igkit/commands.h"
#include "tools/igkit/ig_json.h"
#include "tools/igkit/legacy_writer.h"

namespace IGKIT {

int fail(int status, const std::string &message)
{
	std::cerr << "igkit: " << message << std::endl;
	return status;
}

std::string csvField(const std::string &s)
{
	if (s.find_first_of(",\"\n\r") == std::string::npos)
		return s;
	std::string q = "\"";
	for (char c : s)
		q += c == '"' ? std::string("\"\"") : std::string(1, c);
	return q + "\"";
}

bool writeOutput(const std::string &path, const std::string &text, std::string &reason)
{
	if (path == "-")
	{
		// Buffered text may fail only when it is flushed, so the stream is tested after the flush.
		std::cout << text;
		std::cout.flush();
		if (!std::cout)
		{
			reason = "cannot write standard output";
			return false;
		}
		return true;
	}
	// The temporary lies beside the target, so the rename stays in one folder and, on POSIX,
	// replaces the file in one step. Until then an existing target keeps its content.
	const std::string temporary = path + ".igkit-tmp";
	// A stream need not set errno when it fails. Clearing it first lets a zero select the general
	// wording instead of a stale reason.
	errno = 0;
	{
		std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
		if (!out)
		{
			reason = errno != 0 ? std::strerror(errno) : "cannot create it";
			return false;
		}
		out.write(text.data(), static_cast<std::streamsize>(text.size()));
		// close writes out what is still buffered and marks the stream failed if that goes wrong,
		// so the test must follow it and come before the rename.
		out.close();
		if (!out)
		{
			reason = errno != 0 ? std::strerror(errno) : "write error";
			std::remove(temporary.c_str());
			return false;
		}
	}
	if (std::rename(temporary.c_str(), path.c_str()) != 0)
	{
		reason = std::strerror(errno);
		std::remove(temporary.c_str());
		return false;
	}
	return true;
}

bool loadFileForCommand(const std::string &path, ELoadMode mode, CLoadResult &result, int &status)
{
	std::vector<uint8_t> bytes;
	std::string reason;
	if (!readWholeFile(path, bytes, reason))
	{
		status = fail(StatusNoInput, path + ": cannot read: " + reason);
		return false;
	}
	result = loadGroupBytes(bytes, path, mode);
	if (!result.ok())
	{
		const CLoadNote &e = result.Error;
		// With offset 12 and path p the line reads "a.ig:12: not a readable instance group: CODE:
		// message [p]". A negative offset drops the "12:", an empty path the brackets.
		std::string line = path + ":" + (e.Offset >= 0 ? std::to_string(e.Offset) + ":" : "") +
		                   " not a readable instance group: " + e.Code + ": " + e.Message;
		if (!e.Path.empty())
			line += " [" + e.Path + "]";
		status = fail(StatusBadData, line);
		return false;
	}
	return true;
}

namespace {

std::string asText(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

int runDump(const CDumpOptions &o)
{
	CLoadResult r;
	int status = StatusOk;
	if (!loadFileForCommand(o.File, ELoadMode::Fast, r, status))
		return status;
	std::string reason;
	if (!writeOutput(o.Output, prettyJson(groupToJson(*r.Group, static_cast<uint32_t>(r.Version))), reason))
		return fail(StatusCannotWrite, o.Output + ": cannot write: " + reason);
	return StatusOk;
}

int runBuild(const CBuildOptions &o)
{
	std::vector<uint8_t> raw;
	std::string reason;
	if (!readWholeFile(o.File, raw, reason))
		return fail(StatusNoInput, o.File + ": cannot read: " + reason);
	json j;
	std::string error;
	if (!parseJson(asText(raw), j, error))
		return fail(StatusBadData, o.File + ": " + error);
	KV3D::CInstanceGroup group;
	// Stands if groupFromJson leaves version alone; a requested o.Version replaces either value
	// further down.
	uint32_t version = KV3D::CInstanceGroup::CurrentVersion;
	try
	{
		groupFromJson(j, group, version);
	}
	catch (const json::exception &e)
	{
		// Only JSON errors are caught here, to put the file name before them; other exceptions go
		// on to the caller.
		return fail(StatusBadData, o.File + ": " + jsonErrorText(e));
	}
	// A negative value means that no version was asked for, so 0 counts as a request.
	if (o.Version >= 0)
		version = static_cast<uint32_t>(o.Version);

	std::vector<uint8_t> bytes;
	if (version == KV3D::CInstanceGroup::CurrentVersion)
	{
		bytes = libraryBytes(group);
	}
	else
	{
		bytes = writeLegacyGroup(group, version);
		// Say so when the version cannot hold everything the JSON gives.
		CLoadResult back = loadGroupBytes(bytes, o.Output, ELoadMode::Fast);
		// Both groups are put into the library's form before they are compared, so a difference
		// shows what the older version dropped. It gives only a note: the file is still written
		// and the exit status stays the same.
		if (back.ok() && libraryBytes(*back.Group) != libraryBytes(group))
			std::cerr << "igkit: note: version " << version
			          << " cannot hold every field of the group: what it lacks is left out" << std::endl;
	}
	if (!writeOutput(o.Output, asText(bytes), reason))
		return fail(StatusCannotWrite, o.Output + ": cannot write: " + reason);
	return StatusOk;
}

int runUpgrade(const CUpgradeOptions &o)
{
	CLoadResult r;
	int status = StatusOk;
	if (!loadFileForCommand(o.File, ELoadMode::Fast, r, status))
		return status;
	std::string reason;
	// The input's version plays no part: libraryBytes is also what runBuild uses for
	// CurrentVersion, so a file already at that version is simply written anew.
	if (!writeOutput(o.Output, asText(libraryBytes(*r.Group)), reason))
		return fail(StatusCannotWrite, o.Output + ": cannot write: " + reason);
	return StatusOk;
}

} // namespace IGKIT
