// What a group file stores that reading it into records and writing them
// back would not give again: records kept in another version than the one
// the group's version gives them, version records in the escaped form, and
// bool bytes other than 0 and 1. The JSON form carries it (docs/ig-json.md),
// so that a build of a dump gives the file's bytes back.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "3d/instance_group.h"

namespace KVIG {

struct CStoredForm
{
	// The index-th version record of its kind in the walk of the records.
	struct CVersion
	{
		std::string Kind;
		uint32_t Index = 0;
		uint32_t Version = 0;
		// Stored as 255 and the 32-bit version although below 255.
		bool Escaped = false;
	};
	// In walk order: only the records that differ from their defaults.
	std::vector<CVersion> Versions;
	// Bool fields of the group, by address, whose byte is not 0 or 1.
	std::unordered_map<const bool *, uint8_t> Bools;

	bool empty() const { return Versions.empty() && Bools.empty(); }
};

// Reads bytes into group as the library does and notes their stored form;
// false, with the group left as read, when the library refuses them.
bool readStoredForm(const std::vector<uint8_t> &bytes, const std::string &name, KV3D::CInstanceGroup &group,
                    CStoredForm &form);

// True when the library writes group at groupVersion (0 to 5) as bytes,
// compared as it writes, without a copy of them.
bool writesBack(KV3D::CInstanceGroup &group, uint32_t groupVersion, const std::vector<uint8_t> &bytes);

// The bytes of group at groupVersion (0 to 5) as the library writes them,
// but with the record versions, escapes and bool bytes of form (bool
// addresses are those of group's fields). Raises KVMISC::EInvalidDataStream
// for a cluster link that names no portal of the group.
std::vector<uint8_t> storedFormBytes(KV3D::CInstanceGroup &group, uint32_t groupVersion, const CStoredForm &form);

} // namespace KVIG
