// File streams: CIFile reads a file on disk or a member of an archive, from
// the file itself or from a copy loaded at open; COFile writes a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "misc/stream.h"

namespace KVMISC {

class CIFile : public IStream
{
public:
	CIFile();
	~CIFile() override;

	// Opens a plain path, or "archive@member" through the archive table.
	// text selects mode "r" instead of "rb". True when the file or member can
	// now be read; a failed open leaves the stream closed.
	bool open(const std::string &fileName, bool text = false);
	// Releases the memory copy or the handle. The name, position and size of
	// the last file stay.
	void close();

	// Positions without bounds: a position outside the file makes the next
	// read raise EReadError. False when the stream is not open.
	bool seek(int32_t offset, SeekOrigin origin) override;
	int32_t position() const override;
	// The path given to the last open with a non-empty path.
	std::string streamName() const override;
	// Raises EReadError when the read does not fit in the file (or member),
	// EFileNotOpened when there is neither a handle nor a memory copy, and
	// EReadError when the file delivers fewer bytes; the position is then
	// left where it was.
	void serializeBuffer(uint8_t *buffer, uint32_t length) override;
	void serializeBit(bool &bit) override;
	int64_t bytesLeft() const override;

	// Load the whole file at open. An archive open sets this from the
	// archive; it then stays for later opens.
	void setPreloadOnOpen(bool preload);
	bool preloadOnOpen() const { return _PreloadOnOpen; }
	// Pause 5 ms after every 64 KiB read, to leave time to other work.
	void setThrottleReads(bool throttle);
	bool throttleReads() const { return _ThrottleReads; }
	uint32_t fileSize() const { return _FileSize; }

	// Bytes read by the throttled streams of the process since the last pause.
	static uint32_t throttleCount() { return _ThrottleCount.load(std::memory_order_relaxed); }

private:
	bool isOpen() const { return _PreloadOnOpen ? _PreloadBuffer != nullptr : _File != nullptr; }
	// Copies _FileSize bytes from the handle's position into _PreloadBuffer,
	// in chunks of 64 KiB; false, with no copy kept, when the file delivers
	// fewer bytes or memory is short.
	bool loadIntoMemory();
	// A read from the handle at _ReadPos, through the read-ahead buffer.
	void readFromFile(uint8_t *buffer, uint32_t length);
	void throttle(uint32_t length);
	friend class CWindowTaken<CIFile>;
	// Folds what the window read into _ReadPos, and drops it.
	void takeWindow();
	// Lets the primitive operations read directly from the memory copy or
	// the read-ahead buffer; never while reads are throttled, since every
	// read must then be counted.
	void offerWindow();
	// Closes and answers false: every failed open ends here.
	bool failOpen();

	FILE *_File;
	std::string _FileName;
	bool _ThrottleReads;
	bool _PreloadOnOpen;
	uint8_t *_PreloadBuffer;
	int32_t _ReadPos;
	uint32_t _FileSize;
	bool _ArchiveOwnsHandle;
	bool _InArchive;
	uint32_t _ArchiveOffset;

	// Bytes of the file from logical position _AheadStart, read in one go so
	// that small reads cost no C runtime call each.
	std::vector<uint8_t> _ReadAhead;
	int32_t _AheadStart;
	uint32_t _AheadLength;

	static std::atomic<uint32_t> _ThrottleCount;
};

class COFile : public IStream
{
public:
	COFile();
	// Closes; a final write that fails has already been reported as the
	// warning of its exception.
	~COFile() override;

	// Creates the file, or empties it when it exists. False when it cannot.
	bool open(const std::string &fileName);
	// Writes what is buffered and closes. Raises EFile when the data could
	// not be written; the file is closed all the same.
	void close();
	// Hands everything written so far to the system; raises EFile when it
	// cannot.
	void flush();
	bool isOpen() const { return _File != nullptr; }

	// Writes what is buffered first (raising EFile when it cannot). False
	// when the stream is not open, the origin is unknown or the target lies
	// before the start or past 2 GiB. Writing past the end fills the gap with
	// zeros.
	bool seek(int32_t offset, SeekOrigin origin) override;
	int32_t position() const override;
	std::string streamName() const override;
	// Raises EFileNotOpened when the stream is not open and EFile when the
	// data cannot be written.
	void serializeBuffer(uint8_t *buffer, uint32_t length) override;
	// One byte, 0 or 1.
	void serializeBit(bool &bit) override;

private:
	[[noreturn]] void raiseWriteError(int error);
	friend class CWindowTaken<COFile>;
	// Folds what the window wrote into _WritePos and _PendingLength, and
	// drops it.
	void takeWindow();
	void offerWindow();
	// Writes the buffered bytes; the error number of a failure, else 0.
	int writePending();

	FILE *_File;
	std::string _FileName;
	int32_t _WritePos;
	// Bytes written but not yet handed to the handle, which stands at
	// _WritePos - _PendingLength.
	std::vector<uint8_t> _Pending;
	uint32_t _PendingLength;
};

} // namespace KVMISC
