// Loading instance groups for the tools and hosts: the bytes of a file read
// through the library's records, with the byte offset and the record path of
// a failure, the stored size of each section, and what the reading itself
// can tell a reviewer (long strings, repeated map keys, bytes after the last
// record).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "3d/instance_group.h"

namespace KVIG {

// A finding made while reading: code (such as "IG004"), where, and a message.
struct CLoadNote
{
	std::string Code;
	int64_t Offset = -1;
	std::string Path;
	std::string Message;
};

// One stored section of a group: name, first byte, byte count.
struct CSection
{
	std::string Name;
	uint64_t Offset = 0;
	uint64_t Bytes = 0;
};

struct CLoadResult
{
	// Null when the load failed; Error then says why.
	std::unique_ptr<KV3D::CInstanceGroup> Group;
	// The stored group version, when the reader got that far.
	int64_t Version = -1;
	CLoadNote Error;
	// Notes of a successful or failed tracked load (never errors).
	std::vector<CLoadNote> Notes;
	std::vector<CSection> Sections;
	uint64_t FileBytes = 0;
	// Tracked loads with offsets: record path to its first byte (with
	// loadGroupOffsets, only what offsetOf needs for the paths it was given).
	std::unordered_map<std::string, uint64_t> Offsets;

	bool ok() const { return Group != nullptr; }
	// The first byte of path or of the nearest enclosing record that has
	// one; -1 when none is known.
	int64_t offsetOf(const std::string &path) const;
};

enum class ELoadMode
{
	// The library's reading over a memory copy; on failure the bytes are
	// read again tracked, to say where.
	Fast,
	// Every value through the tracking stream (but what the library may
	// read from a window without changing either): sections and notes.
	Tracked,
	// Tracked, and the offset of every record and field kept (not of
	// single surface cells): one map entry each, for small groups; for
	// large ones, loadGroupOffsets.
	TrackedWithOffsets,
};

// Memory that runs out raises std::bad_alloc rather than a load error: every
// count is checked against the bytes left before anything is allocated, so
// it is the machine's failure, not the file's.
CLoadResult loadGroupBytes(const std::vector<uint8_t> &bytes, const std::string &name, ELoadMode mode);
// The same over bytes it takes: the fast load reads them without a copy.
CLoadResult loadGroupBytes(std::vector<uint8_t> &&bytes, const std::string &name, ELoadMode mode);

// A tracked load that keeps in Offsets only what offsetOf needs for the
// given record paths: offsetOf then answers for each of them what it answers
// after a TrackedWithOffsets load, and the rest of the result is that of a
// Tracked load. It takes the time of a Tracked load, and beyond it memory for
// the paths and their offsets only.
CLoadResult loadGroupOffsets(const std::vector<uint8_t> &bytes, const std::string &name,
                             const std::vector<std::string> &paths);

// The bytes the library writes for group, always the newest version.
std::vector<uint8_t> libraryBytes(KV3D::CInstanceGroup &group);

// The record version written inside a group of groupVersion (0 to 5) for a
// record of the given kind: each record takes the oldest form that a group
// of that version can hold. The instance record follows the group version
// (up to its newest, 4); clusters lose their name below group version 2,
// point lights their type and spot below 4, surface cells their fourth
// value below 5; every other record has one version.
uint32_t recordVersionIn(uint32_t groupVersion, const char *kind, uint32_t newest);

// The bytes of group at groupVersion (0 to 5), written by the records
// themselves in the layout of that version: the fields and sections it lacks
// are left out. Raises KVMISC::EInvalidDataStream for a cluster link that
// names no portal of the group.
std::vector<uint8_t> libraryBytes(KV3D::CInstanceGroup &group, uint32_t groupVersion);

} // namespace KVIG
