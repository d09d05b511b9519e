// CArchiveTable, the process-wide table of open archives: a path made of an
// archive name, "@" and a member name is read as a window of the archive file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace KVMISC {

class CArchiveTable
{
public:
	// Where one member lies in the archive file.
	struct CMember
	{
		uint32_t Size = 0;   // bytes of the member
		uint32_t Offset = 0; // position of its first byte in the archive file
	};

	struct CArchive
	{
		std::map<std::string, CMember> Members; // lower-case member names
		// The archive file, open for the archive's whole life when KeepOpen
		// is set; null otherwise.
		FILE *Handle = nullptr;
		bool CacheOnOpen = false; // members are loaded into memory when opened
		bool KeepOpen = false;    // streams share Handle and must not close it
		std::string FilePath;     // where the archive file lies
	};

	// The one table of the process, created on first use; null when it cannot
	// be allocated (the next call tries again).
	static CArchiveTable *instance();

	// The handle to read the member named by path ("archive@member", any
	// letter case) from, with the member's size and offset and the archive's
	// flags. Null, with the warning "Couldn't load '<path>'" and the four
	// out-parameters untouched, when the path names no known member. Without
	// KeepOpen the handle is opened for this request and belongs to the
	// caller.
	FILE *findMember(const std::string &path, uint32_t &size, uint32_t &offset, bool &cacheOnOpen, bool &keepOpen);

	// Registers the archive file at filePath under name, with its members
	// (names of both are taken in lower case). False, and nothing added, when
	// the name is taken, two member names differ only in letter case, or the
	// file cannot be opened.
	bool addArchive(const std::string &name, const std::string &filePath, const std::map<std::string, CMember> &members,
		bool cacheOnOpen, bool keepOpen);
	// Closes and forgets the archive; false when it is not registered. Streams
	// that read its members through the shared handle must be closed first.
	bool removeArchive(const std::string &name);
	const std::map<std::string, CArchive> &archives() const { return _Archives; }

private:
	CArchiveTable() = default;
	~CArchiveTable() = default;

	std::map<std::string, CArchive> _Archives;
};

} // namespace KVMISC
