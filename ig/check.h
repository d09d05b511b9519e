// The checks of a group: load errors with their byte offset and record path,
// then the semantic checks of a group that loads; each finding has a stable
// code (docs/check-codes.md), a severity and a path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "3d/instance_group.h"
#include "ig/group_load.h"

namespace KVIG {

enum class ESeverity
{
	Note,
	Warning,
	Error,
};

const char *severityName(ESeverity s);

struct CFinding
{
	std::string File;
	int64_t Offset = -1; // -1: none
	std::string Path;
	std::string Code;
	ESeverity Severity = ESeverity::Error;
	std::string Message;
	// Findings of one code in one file are collapsed: the first stands for
	// Count of them.
	uint64_t Count = 1;
};

// The severity of a code; Error for an unknown one.
ESeverity severityOf(const std::string &code);

// Every code check can report (docs/check-codes.md), in ascending order.
const std::vector<std::string> &checkCodes();
bool isCheckCode(const std::string &code);

// IG001 to IG010: the file could not be read or loaded as a group, and so
// was not checked. Settings neither leave these out nor lower them.
bool isLoadErrorCode(const std::string &code);

// What a reviewer asks of check: codes left out, the only codes kept,
// another severity for a code (none: the code is left out), and every
// occurrence listed rather than the first of each code.
struct CCheckSettings
{
	std::set<std::string> Ignore;
	std::set<std::string> Only; // empty: every code
	std::map<std::string, std::optional<ESeverity>> Severity;
	bool All = false;
};

// False when settings leave f out; else true, with f's severity as they
// set it (a load error is always kept, an error).
bool applySettings(const CCheckSettings &settings, CFinding &f);

// The semantic checks of a loaded group, without offsets or file.
std::vector<CFinding> checkGroup(const KV3D::CInstanceGroup &group);

// Everything check reports on one file: read, load tracked, check, with
// offsets filled in, settings applied and (unless settings.All) repeated
// findings collapsed; in the order of their offsets.
std::vector<CFinding> checkFile(const std::string &path, const CCheckSettings &settings = {});

// Same for bytes already in memory, named name.
std::vector<CFinding> checkBytes(const std::vector<uint8_t> &bytes, const std::string &name,
                                 const CCheckSettings &settings = {});

// The record path of a finding as an RFC 6901 pointer into the JSON form:
// "clusters[3].volume[1]" is "/clusters/3/volume/1", a "~" in a name is
// "~0" and a "/" is "~1". The empty path (the whole group) is "".
std::string recordPointer(const std::string &path);

// "FILE:OFFSET: SEVERITY CODE: MESSAGE [PATH]", offset and path left out
// when there are none, " (N in all)" after a collapsed finding.
std::string findingText(const CFinding &f);

} // namespace KVIG
