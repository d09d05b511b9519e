// igkit check: load errors with their byte offset and record path, then the
// semantic checks of a group that loads; each finding has a stable code
// (docs/check-codes.md), a severity and a path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "3d/instance_group.h"
#include "tools/igkit/group_load.h"

namespace IGKIT {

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

// The semantic checks of a loaded group, without offsets or file.
std::vector<CFinding> checkGroup(const KV3D::CInstanceGroup &group);

// Everything check reports on one file: read, load tracked, check, with
// offsets filled in and repeated findings collapsed.
std::vector<CFinding> checkFile(const std::string &path);

// Same for bytes already in memory, named name.
std::vector<CFinding> checkBytes(const std::vector<uint8_t> &bytes, const std::string &name);

// "FILE:OFFSET: SEVERITY CODE: MESSAGE [PATH]", offset and path left out
// when there are none, " (N in all)" after a collapsed finding.
std::string findingText(const CFinding &f);

} // namespace IGKIT
