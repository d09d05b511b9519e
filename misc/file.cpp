/*
 * Reads files and archive members, and writes files, lending part of a memory buffer to the base
 * stream as a window so that small operations can work on it directly. While a window is out,
 * _ReadPos, _WritePos and _PendingLength lag behind the real position, and takeWindow must fold
 * the progress back before they are used. Reads come from a whole-file copy, the read-ahead buffer
 * or the handle. Writes gather in _Pending until it fills or the stream is flushed, moved or
 * closed, so a write failure can surface in a later call than the one that supplied the bytes.
 */
#include "misc/file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "misc/big_file.h"
#include "misc/report_forms.h"
#include "misc/mutex.h"
#include "misc/os.h"

namespace KVMISC {

namespace {

const uint32_t ChunkSize = 65536;
const uint32_t ThrottlePauseMs = 5;

// Positions are int32_t: a file must end at or before INT32_MAX.
const uint32_t MaxFileSize = INT32_MAX;

} // namespace

std::atomic<uint32_t> CIFile::_ThrottleCount(0);

CIFile::CIFile()
	: IStream(true), _File(nullptr), _ThrottleReads(false), _PreloadOnOpen(false), _PreloadBuffer(nullptr), _ReadPos(0),
	  _FileSize(0), _ArchiveOwnsHandle(false), _InArchive(false), _ArchiveOffset(0), _AheadStart(0), _AheadLength(0)
{
}

CIFile::~CIFile()
{
	close();
}

void CIFile::setPreloadOnOpen(bool preload)
{
	// The mode decides which buffer backs a window, so one made under the old mode must not
	// survive the change.
	takeWindow();
	_PreloadOnOpen = preload;
}

void CIFile::setThrottleReads(bool throttle)
{
	// With the window gone, later reads have to pass through serializeBuffer, where they are
	// counted.
	const CWindowTaken<CIFile> taken(*this);
	_ThrottleReads = throttle;
}

void CIFile::takeWindow()
{
	if (!hasWindow())
		return;
	_ReadPos = static_cast<int32_t>(windowPosition());
	clearWindow();
}

void CIFile::offerWindow()
{
	// A negative position, which seek can leave behind, has no place in a buffer; without a window
	// the next read reaches the range check and raises.
	if (_ThrottleReads || !isOpen() || _ReadPos < 0)
		return;
	if (_PreloadOnOpen)
	{
		if (static_cast<uint32_t>(_ReadPos) <= _FileSize)
			setWindow(_PreloadBuffer, 0, _PreloadBuffer + _ReadPos, _PreloadBuffer + _FileSize);
	}
	else if (_AheadLength != 0 && _ReadPos >= _AheadStart && int64_t(_ReadPos) <= int64_t(_AheadStart) + _AheadLength)
	{
		// With _AheadStart 1000 and _ReadPos 1010 the window's cursor starts at base + 10. A
		// position exactly at the end of the buffer gives an empty window.
		uint8_t *base = _ReadAhead.data();
		setWindow(base, _AheadStart, base + (_ReadPos - _AheadStart), base + _AheadLength);
	}
}

bool CIFile::open(const std::string &fileName, bool text)
{
	// Runs even when the new name is empty, so a failed open never leaves the previous file
	// readable.
	close();
	if (fileName.empty())
		return false;
	// Text and binary reading are the same here.
	(void)text;
	_FileName = fileName;
	_ReadPos = 0;

	if (fileName.find('@') != std::string::npos)
	{
		_InArchive = true;
		CArchiveTable *table = CArchiveTable::instance();
		_File = table == nullptr
			? nullptr
			: table->findMember(fileName, _FileSize, _ArchiveOffset, _PreloadOnOpen, _ArchiveOwnsHandle);
		if (_File != nullptr && _FileSize > MaxFileSize)
			return failOpen();
		if (_PreloadOnOpen && _File != nullptr)
		{
			// The copy must start at the member's first byte, because loadIntoMemory reads from
			// wherever the handle stands.
			const bool loaded = std::fseek(_File, static_cast<long>(_ArchiveOffset), SEEK_SET) == 0 && loadIntoMemory();
			// Once the bytes are in memory a private handle is no longer needed. A handle the
			// archive owns stays in _File, and close drops it without closing it.
			if (!_ArchiveOwnsHandle)
			{
				std::fclose(_File);
				_File = nullptr;
			}
			if (!loaded)
				return failOpen();
			offerWindow();
			return true;
		}
		if (_File != nullptr)
			std::fseek(_File, static_cast<long>(_ArchiveOffset), SEEK_SET);
		return _File != nullptr;
	}

	_InArchive = false;
	_ArchiveOffset = 0;
	_ArchiveOwnsHandle = false;
	// Only a regular file, opened without waiting: a FIFO, a device or a
	// directory fails at once, like a missing file.
	_File = OS::openRegularFile(fileName);
	_FileSize = 0;
	if (_File == nullptr)
		return false;
	// A file whose positions do not fit int32_t cannot be read by position.
	long size = -1;
	if (std::fseek(_File, 0, SEEK_END) == 0)
		size = std::ftell(_File);
	if (size < 0 || static_cast<unsigned long>(size) > MaxFileSize || std::fseek(_File, 0, SEEK_SET) != 0)
		return failOpen();
	_FileSize = static_cast<uint32_t>(size);
	if (_PreloadOnOpen)
	{
		// The size check above left the handle at the start, where the copy has to begin.
		const bool loaded = loadIntoMemory();
		std::fclose(_File);
		_File = nullptr;
		if (!loaded)
			return failOpen();
		offerWindow();
		return true;
	}
	return true;
}

bool CIFile::failOpen()
{
	close();
	return false;
}

bool CIFile::loadIntoMemory()
{
	// One byte at least, so that an empty file still has a copy.
	_PreloadBuffer = static_cast<uint8_t *>(std::malloc(std::max<uint32_t>(_FileSize, 1)));
	if (_PreloadBuffer == nullptr)
		return false;
	// A file of 150000 bytes is read as 65536, 65536 and 18928. The size limit of INT32_MAX keeps
	// p from wrapping round.
	for (uint32_t p = 0; p < _FileSize; p += ChunkSize)
	{
		const uint32_t n = std::min(ChunkSize, _FileSize - p);
		const size_t got = std::fread(_PreloadBuffer + p, 1, n, _File);
		if (_ThrottleReads)
			sleep(ThrottlePauseMs);
		// A copy that is partly unfilled is no copy of the file.
		if (got < n)
		{
			std::free(_PreloadBuffer);
			_PreloadBuffer = nullptr;
			return false;
		}
	}
	return true;
}

void CIFile::close()
{
	// Has to come before the buffer is freed, since the window may point into it; it also keeps
	// the last position readable after closing.
	takeWindow();
	std::free(_PreloadBuffer);
	_PreloadBuffer = nullptr;
	// A handle the archive keeps open is only forgotten.
	if (_File != nullptr && !(_InArchive && _ArchiveOwnsHandle))
		std::fclose(_File);
	_File = nullptr;
	// Otherwise the next file opened could be served bytes of this one.
	_AheadLength = 0;
	_ObjectTable.clear();
}

void CIFile::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	const CWindowTaken<CIFile> taken(*this);
	// The sum is made in 64 bits because a large length would wrap in 32 and pass the check. After
	// close the old size and position remain, so a read that does not fit raises EReadError rather
	// than EFileNotOpened.
	if (_ReadPos < 0 || static_cast<uint64_t>(_ReadPos) + length > _FileSize)
		throw EReadError(_FileName);
	if (!isOpen())
		throw EFileNotOpened(_FileName);
	if (_ThrottleReads)
		throttle(length);
	if (length == 0)
		return;
	if (_PreloadOnOpen)
		std::memcpy(buffer, _PreloadBuffer + _ReadPos, length);
	else
		readFromFile(buffer, length);
	// Moves only after the bytes have arrived, so a read that throws leaves the position alone.
	_ReadPos += static_cast<int32_t>(length);
}

void CIFile::readFromFile(uint8_t *buffer, uint32_t length)
{
	const int64_t pos = _ReadPos;
	if (pos >= _AheadStart && pos + length <= int64_t(_AheadStart) + _AheadLength)
	{
		std::memcpy(buffer, _ReadAhead.data() + (pos - _AheadStart), length);
		return;
	}
	// The handle is positioned for every fill, so that streams sharing an
	// archive's handle each read their own window.
	_AheadLength = 0;
	if (std::fseek(_File, static_cast<long>(_ArchiveOffset + pos), SEEK_SET) != 0)
		throw EReadError(_FileName);
	// A request of a whole chunk or more goes straight to the caller's memory, sparing a second
	// copy.
	if (length >= ChunkSize)
	{
		if (std::fread(buffer, 1, length, _File) < length)
			throw EReadError(_FileName);
		return;
	}
	if (_ReadAhead.empty())
		_ReadAhead.resize(ChunkSize);
	// Stops at the end of the file or member, so an archive's following bytes are never buffered.
	// With size 70000 and position 65000, 5000 bytes are asked for.
	const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(ChunkSize, int64_t(_FileSize) - pos));
	const size_t got = std::fread(_ReadAhead.data(), 1, want, _File);
	if (got < length)
		throw EReadError(_FileName);
	// The buffer is declared valid only now: its length was zeroed before the read, so a failed
	// fill leaves nothing to be reused.
	_AheadStart = _ReadPos;
	_AheadLength = static_cast<uint32_t>(got);
	std::memcpy(buffer, _ReadAhead.data(), length);
}

void CIFile::throttle(uint32_t length)
{
	// The count is shared by all throttled streams: after 40000 bytes on one, 30000 on another
	// make 70000, and the second stream pauses. One call pauses at most once, however long the
	// read.
	const uint32_t total = _ThrottleCount.fetch_add(length, std::memory_order_relaxed) + length;
	if (total > ChunkSize)
	{
		sleep(ThrottlePauseMs);
		_ThrottleCount.store(0, std::memory_order_relaxed);
	}
}

void CIFile::serializeBit(bool &bit)
{
	uint8_t byte = bit ? 1 : 0;
	serializeBuffer(&byte, 1);
	bit = byte != 0;
}

bool CIFile::seek(int32_t offset, SeekOrigin origin)
{
	const CWindowTaken<CIFile> taken(*this);
	if (!isOpen())
		return false;
	int64_t target = 0;
	if (seekTarget(offset, origin, _ReadPos, _FileSize, target))
		// With 32-bit wrap-around, as positions behave on the format's home
		// platform: an out-of-range result comes out negative and makes the
		// next read fail.
		_ReadPos = static_cast<int32_t>(static_cast<uint32_t>(target));
	else
		stopCheck();
	// With a memory copy there is no handle to move, so even a position outside the file is
	// accepted here and refused by the next read.
	if (_PreloadOnOpen)
		return true;
	// Signed, so that a position before the start of a plain file fails.
	// The read-ahead bytes stay: a seek back among them reads no file.
	return std::fseek(_File, static_cast<long>(int64_t(_ArchiveOffset) + _ReadPos), SEEK_SET) == 0;
}

int32_t CIFile::position() const
{
	return hasWindow() ? static_cast<int32_t>(windowPosition()) : _ReadPos;
}

std::string CIFile::streamName() const
{
	return _FileName;
}

int64_t CIFile::bytesLeft() const
{
	const int32_t pos = position();
	if (pos < 0 || static_cast<uint32_t>(pos) > _FileSize)
		return 0;
	return int64_t(_FileSize) - pos;
}

COFile::COFile() : IStream(false), _File(nullptr), _WritePos(0), _PendingLength(0) {}

COFile::~COFile()
{
	// An exception leaving a destructor would end the program. A caller that must know whether the
	// last bytes were written has to call close itself.
	try
	{
		close();
	}
	catch (const Exception &)
	{
	}
}

bool COFile::open(const std::string &fileName)
{
	// Comes before _FileName changes, so that a failure to write out the previous file is reported
	// under its own name.
	close();
	if (fileName.empty())
		return false;
	_FileName = fileName;
	_WritePos = 0;
	_PendingLength = 0;
	_File = std::fopen(fileName.c_str(), "wb");
	if (_File == nullptr)
		return false;
	if (_Pending.empty())
		_Pending.resize(ChunkSize);
	offerWindow();
	return true;
}

void COFile::takeWindow()
{
	if (!hasWindow())
		return;
	const int32_t reached = static_cast<int32_t>(windowPosition());
	clearWindow();
	// With _WritePos 100, _PendingLength 20 and the window at 130, 30 bytes were added: 50 are now
	// pending and _WritePos is 130.
	_PendingLength += static_cast<uint32_t>(reached - _WritePos);
	_WritePos = reached;
}

void COFile::offerWindow()
{
	if (_File == nullptr)
		return;
	// Never past the largest position a file may reach.
	const uint32_t room = std::min<uint32_t>(static_cast<uint32_t>(_Pending.size()) - _PendingLength,
		MaxFileSize - static_cast<uint32_t>(_WritePos));
	uint8_t *base = _Pending.data();
	// The buffer's first byte stands for the position where the handle is, and the cursor starts
	// behind the bytes already pending.
	setWindow(base, int64_t(_WritePos) - _PendingLength, base + _PendingLength, base + _PendingLength + room);
}

void COFile::close()
{
	takeWindow();
	if (_File == nullptr)
		return;
	int error = writePending();
	if (std::fclose(_File) != 0 && error == 0)
		error = errno != 0 ? errno : EIO;
	// Cleared before raising, since fclose gives up the handle even when it fails; a second close
	// then does nothing. The first error is the one reported.
	_File = nullptr;
	_ObjectTable.clear();
	if (error != 0)
		raiseWriteError(error);
}

void COFile::flush()
{
	const CWindowTaken<COFile> taken(*this);
	if (_File == nullptr)
		throw EFileNotOpened(_FileName);
	int error = writePending();
	if (error == 0 && std::fflush(_File) != 0)
		error = errno != 0 ? errno : EIO;
	if (error != 0)
		raiseWriteError(error);
}

int COFile::writePending()
{
	const uint32_t n = _PendingLength;
	// Reset before the write, so bytes that fail are dropped and not written again by a later
	// flush or close.
	_PendingLength = 0;
	if (n == 0)
		return 0;
	// Cleared so that an old error number is not taken for this one; EIO stands in when the
	// library sets none.
	errno = 0;
	if (std::fwrite(_Pending.data(), 1, n, _File) < n)
		return errno != 0 ? errno : EIO;
	return 0;
}

void COFile::raiseWriteError(int error)
{
	throw EFile(_FileName, "Write error in file '" + _FileName + "' (" + std::strerror(error) + ")");
}

void COFile::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	const CWindowTaken<COFile> taken(*this);
	if (_File == nullptr)
		throw EFileNotOpened(_FileName);
	if (static_cast<uint64_t>(_WritePos) + length > MaxFileSize)
		throw EFile(_FileName, "Write error in file '" + _FileName + "' (a file ends before 2 GiB)");
	if (length == 0)
		return;
	// With 60000 bytes pending, 10000 more do not fit: the 60000 are written first, keeping the
	// order, and the 10000 start the empty buffer. Exactly 65536 bytes still fit an empty buffer.
	if (_PendingLength + length > _Pending.size())
	{
		const int error = writePending();
		if (error != 0)
			raiseWriteError(error);
		if (length >= _Pending.size())
		{
			errno = 0;
			if (std::fwrite(buffer, 1, length, _File) < length)
				raiseWriteError(errno != 0 ? errno : EIO);
			_WritePos += static_cast<int32_t>(length);
			return;
		}
	}
	std::memcpy(_Pending.data() + _PendingLength, buffer, length);
	_PendingLength += length;
	_WritePos += static_cast<int32_t>(length);
}

void COFile::serializeBit(bool &bit)
{
	uint8_t byte = bit ? 1 : 0;
	serializeBuffer(&byte, 1);
}

bool COFile::seek(int32_t offset, SeekOrigin origin)
{
	if (_File == nullptr)
		return false;
	// Pending bytes belong at the old position, so they must leave before the handle moves. This
	// also makes the end measured below include them.
	flush();
	const CWindowTaken<COFile> taken(*this);
	// The end as the file stands; a failure leaves the target negative.
	long end = -1;
	if (origin == FromEnd && std::fseek(_File, 0, SEEK_END) == 0)
		end = std::ftell(_File);
	int64_t target = -1;
	if (!seekTarget(offset, origin, _WritePos, end, target) || (origin == FromEnd && end < 0))
		target = -1;
	// A refused target puts the handle back where writing was.
	const bool ok =
		target >= 0 && target <= int64_t(MaxFileSize) && std::fseek(_File, static_cast<long>(target), SEEK_SET) == 0;
	if (ok)
		_WritePos = static_cast<int32_t>(target);
	else
		std::fseek(_File, _WritePos, SEEK_SET);
	return ok;
}

int32_t COFile::position() const
{
	return hasWindow() ? static_cast<int32_t>(windowPosition()) : _WritePos;
}

std::string COFile::streamName() const
{
	return _FileName;
}

} // namespace KVMISC
