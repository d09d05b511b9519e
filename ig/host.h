// The format library for host programs: a group loaded from a file, from
// bytes or from its JSON form, kept with what saving back the same bytes
// needs; its checks, its JSON text, its bytes at any version, and the core
// library's diagnostics kept off the host's log file and standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "3d/instance_group.h"
#include "ig/check.h"
#include "ig/files.h"
#include "ig/stored_form.h"

namespace KVIG {

// Why a group did not load.
struct CHostError
{
	// "IG001" for a file that cannot be read, IG002 to IG010 for bytes that
	// do not load (docs/check-codes.md); empty for the JSON form's errors.
	std::string Code;
	// The first byte of the value where reading failed; -1 when none.
	int64_t Offset = -1;
	// The record path ("instances[47].name"); empty for the whole group.
	std::string Path;
	std::string Message;
	// The one line the tools print for it: "IG006: message [path]", or the
	// JSON form's "byte N: ..." or "POINTER: ...".
	std::string Text;
};

// A group and where it came from, or the error that kept it from loading.
struct CHostGroup
{
	// Null when the load failed; Error then says why.
	std::unique_ptr<KV3D::CInstanceGroup> Group;
	CHostError Error;
	// The path or name it was loaded under; the File of its findings.
	std::string Name;
	// The stored group version (0 to 5), the one a save keeps by default.
	uint32_t Version = KV3D::CInstanceGroup::CurrentVersion;
	// What the file stored that the records alone would not write back
	// (older record versions, escaped version records, bool bytes past 1).
	// Its bool addresses are those of Group's fields: it goes with this
	// Group only.
	CStoredForm Form;

	bool ok() const { return Group != nullptr; }
};

// Reads path ("-" is standard input; any other path must name a regular
// file) and loads it. Memory that runs out raises std::bad_alloc, here and
// in every load below.
CHostGroup loadGroupFile(const std::string &path);
// Loads the bytes of a group file, named name in errors and findings.
CHostGroup loadGroupData(const std::vector<uint8_t> &bytes, const std::string &name = "<bytes>");
// Reads the group's JSON form (docs/ig-json.md), with its version and
// stored form.
CHostGroup loadGroupJson(const char *text, size_t size, const std::string &name = "<json>");
CHostGroup loadGroupJson(const std::string &text, const std::string &name = "<json>");

// The findings of a group as it is now, with settings: those of the bytes a
// save at its version gives, with offsets into them. For a group loaded and
// left unchanged these are its file's findings, less what no group can hold
// (bytes after the last instance, repeated or unordered map keys), which
// only checkHostFile and checkHostData see. A group that did not load gives
// its error as its one finding.
std::vector<CFinding> checkHostGroup(const CHostGroup &group, const CCheckSettings &settings = {});
// The findings of a file, or of bytes named name, as igkit check gives them.
std::vector<CFinding> checkHostFile(const std::string &path, const CCheckSettings &settings = {});
std::vector<CFinding> checkHostData(const std::vector<uint8_t> &bytes, const std::string &name = "<bytes>",
                                    const CCheckSettings &settings = {});

// The JSON form of a loaded group with its version and stored form, as
// igkit dump writes it; building it back gives the group's bytes. Raises
// std::invalid_argument for a group that did not load, and
// KVMISC::EInvalidDataStream for a cluster that lists a portal outside the
// group (which no load makes).
std::string groupJsonText(const CHostGroup &group);
// The same text given to writer piece by piece; false when it refused one.
bool writeGroupJsonText(const CHostGroup &group, const TTextWriter &writer);
// The JSON text written to path by writeOutput's rules (ig/files.h; "-" is
// standard output); false, with the reason, when it could not be made or
// written.
bool saveGroupJson(const CHostGroup &group, const std::string &path, std::string &reason);

// The version a save keeps: the group's own.
constexpr int KeepVersion = -1;
// The bytes of a loaded group at version (0 to 5, or KeepVersion), in its
// stored form: at its own version, the bytes it was loaded from (but for
// what no group holds, as checkHostGroup says). False, with the reason, for
// a group that did not load, a version out of range or a cluster that
// lists a portal outside the group.
bool groupBytes(const CHostGroup &group, std::vector<uint8_t> &out, std::string &reason,
                int version = KeepVersion);
// Those bytes written to path by writeOutput's rules.
bool saveGroupFile(const CHostGroup &group, const std::string &path, std::string &reason,
                   int version = KeepVersion);

// Sets the core library's diagnostics up for a host: no log file (no
// log.log in the working directory), and no line of the logs on standard
// output or in a failed check's report window. The logs still take lines:
// a displayer the host attaches with bypassFilters set gets them all (one
// attached through the filters gets none). A fault the library catches is
// still reported on standard error. Call it before anything that may log,
// for the library's first line sets the default up (log.log, standard
// output) when nothing has. False when the diagnostics were set up before:
// later lines are kept off standard output and the log file all the same,
// but that file may exist. Later calls do nothing and answer as the first.
bool quietDiagnostics();

} // namespace KVIG
