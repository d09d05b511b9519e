/*
 * Keeps archives under lower-cased names, so lookups ignore ASCII letter case, and turns an
 * archive@member path into a file handle plus the window to read through it. An archive must be
 * added before its members can be found. The keepOpen flag given then decides ownership: either
 * the table lends one shared handle until removal, or each lookup opens a fresh one. Nothing here
 * moves the file position, so applying the offset is left to the caller.
 */
#include "misc/big_file.h"

#include <new>
#include <utility>

#include "misc/os.h"
#include "misc/report_forms.h"

namespace KVMISC {

namespace {

// ASCII letters only: archive and member names are byte strings.
std::string lowerCase(const std::string &s)
{
	std::string out(s);
	for (char &c : out)
	{
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	}
	return out;
}

CArchiveTable *TheArchiveTable = nullptr;

} // namespace

CArchiveTable *CArchiveTable::instance()
{
	if (TheArchiveTable == nullptr)
		TheArchiveTable = new (std::nothrow) CArchiveTable();
	return TheArchiveTable;
}

FILE *CArchiveTable::findMember(const std::string &path, uint32_t &size, uint32_t &offset, bool &cacheOnOpen,
	bool &keepOpen)
{
	const std::string lower = lowerCase(path);
	// The first "@" splits the path: "a@b@c" means member "b@c" of archive "a".
	const std::string::size_type at = lower.find('@');
	FILE *handle = nullptr;
	const CArchive *archive = nullptr;
	const CMember *member = nullptr;
	if (at != std::string::npos)
	{
		auto a = _Archives.find(lower.substr(0, at));
		if (a != _Archives.end())
		{
			auto m = a->second.Members.find(lower.substr(at + 1));
			if (m != a->second.Members.end())
			{
				archive = &a->second;
				member = &m->second;
				// A handle the stream will close is opened for this request.
				handle = archive->KeepOpen ? archive->Handle : OS::openRegularFile(archive->FilePath);
			}
		}
	}
	// Covers a path without "@", an unknown archive or member, and a file that no longer opens.
	// Past this point archive and member are both set.
	if (handle == nullptr)
	{
		logWarning("Couldn't load '%s'", path.c_str());
		return nullptr;
	}
	size = member->Size;
	offset = member->Offset;
	cacheOnOpen = archive->CacheOnOpen;
	keepOpen = archive->KeepOpen;
	return handle;
}

bool CArchiveTable::addArchive(const std::string &name, const std::string &filePath,
	const std::map<std::string, CMember> &members, bool cacheOnOpen, bool keepOpen)
{
	const std::string key = lowerCase(name);
	if (_Archives.count(key) != 0)
		return false;
	CArchive archive;
	for (const auto &m : members)
	{
		if (!archive.Members.emplace(lowerCase(m.first), m.second).second)
			return false;
	}
	// Only a regular file, never waited on: a FIFO or a device is refused.
	FILE *handle = OS::openRegularFile(filePath);
	// Opened even without keepOpen, so that a bad path fails at registration.
	if (handle == nullptr)
		return false;
	if (keepOpen)
		archive.Handle = handle;
	else
		std::fclose(handle);
	archive.CacheOnOpen = cacheOnOpen;
	archive.KeepOpen = keepOpen;
	archive.FilePath = filePath;
	_Archives.emplace(key, std::move(archive));
	return true;
}

bool CArchiveTable::removeArchive(const std::string &name)
{
	auto a = _Archives.find(lowerCase(name));
	if (a == _Archives.end())
		return false;
	// CArchive has no destructor that closes the handle, so it must be closed before the entry is
	// erased.
	if (a->second.Handle != nullptr)
		std::fclose(a->second.Handle);
	_Archives.erase(a);
	return true;
}

} // namespace KVMISC
