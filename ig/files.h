// Files of the group's tools and hosts: a whole input read without waiting on
// a FIFO or a device, and outputs written so that nothing at the path is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace KVIG {

// Reads a whole file, only when it is a regular file, or standard input for
// "-"; never waits on a FIFO or a device. False with a reason when it cannot;
// memory that runs out raises std::bad_alloc.
bool readWholeFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &reason);

// The bytes of a whole file, by readWholeFile's rules: a regular file of a
// megabyte or more is mapped, so that its pages are read where the system
// keeps them, without a copy; any other is read.
class CFileBytes
{
public:
	CFileBytes() = default;
	CFileBytes(const CFileBytes &) = delete;
	CFileBytes &operator=(const CFileBytes &) = delete;
	~CFileBytes() { release(); }

	// False with a reason when the file cannot be read.
	bool read(const std::string &path, std::string &reason);
	const uint8_t *data() const { return _Map != nullptr ? _Map : _Read.data(); }
	size_t size() const { return _Map != nullptr ? _MapSize : _Read.size(); }
	// Gives the bytes back.
	void release();

private:
	std::vector<uint8_t> _Read;
	const uint8_t *_Map = nullptr;
	size_t _MapSize = 0;
};

// Writes text to path: an open descriptor of the process (/dev/stdout,
// /dev/fd/N) through it; a regular file, or a missing one, through a
// temporary file in its folder renamed into place, or in place where that
// would not keep the file's links, owner, group or mode (through a symbolic
// link, the file it names); a character device or a FIFO that has a reader
// in place; "-" is standard output. Anything else is refused. False, with the reason, when it cannot.
bool writeOutput(const std::string &path, const std::string &text, std::string &reason);

// Receives text in pieces; false when it could not take one.
using TTextWriter = std::function<bool(const char *data, size_t size)>;
// Makes an output through the writer it is given, piece by piece; answers
// false when the writer refused a piece (it need not go on then).
using TOutputProducer = std::function<bool(const TTextWriter &write)>;
// writeOutput of the text produce makes, with the same rules, written as it
// comes: a regular target is replaced only once all of it is written, and a
// failed write leaves it as it was. An exception from produce goes on to
// the caller, with the temporary file removed.
bool writeOutput(const std::string &path, const TOutputProducer &produce, std::string &reason);

// Makes std::cout write through a buffer of the library's own, which keeps the
// reason of a failed write; a tool calls it first.
void useStandardOutputBuffer();
// Flushes standard output; false, with the reason, when a write to it
// failed.
bool flushStandardOutput(std::string &reason);

} // namespace KVIG
