/*
 * Composes the exception messages and provides the path, file and bounded-format helpers that the
 * logs rely on. Every exception given a reason hands its finished text down to the root class,
 * which stores it and then writes the warning, so the warning comes when the object is built,
 * whether or not it is thrown. The file helpers build on each other: a free name is found by
 * formatting a counter and probing each candidate.
 */
#include "misc/common.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "misc/os.h"
#include "misc/report_forms.h"
#include "misc/stream.h"

namespace KVMISC {

Exception::Exception() : _Reason("Unknown Exception") {}

Exception::Exception(const std::string &reason) : _Reason(reason)
{
	logLaunch();
}

Exception::Exception(const char *format, ...)
{
	char buffer[2048];
	va_list args;
	va_start(args, format);
	int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
	va_end(args);
	// After a failed format the buffer's contents can't be relied on, so the reason becomes empty.
	if (n < 0)
		buffer[0] = '\0';
	// vsnprintf keeps at most 2047 characters and the terminator.
	_Reason = buffer;
	logLaunch();
}

const char *Exception::what() const noexcept
{
	return _Reason.c_str();
}

void Exception::logLaunch() const
{
	// The reason is an argument, not the format, so a "%" in it is printed as it stands.
	logWarning("Exception will be launched: %s", _Reason.c_str());
}

EStream::EStream(const std::string &reason) : Exception(reason) {}

EStream::EStream(const IStream &stream, const std::string &reason)
	: Exception("In Stream: " + stream.streamName() + ": " + reason), _StreamName(stream.streamName())
{
}

EInvalidDataStream::EInvalidDataStream(const IStream &stream) : EStream(stream, "Invalid data format") {}

EOlderStream::EOlderStream(const IStream &stream)
	: EStream(stream, "The version in stream is older than the class")
{
}

ENewerStream::ENewerStream(const IStream &stream)
	: EStream(stream, "The version in stream is newer than the class")
{
}

ESeekNotSupported::ESeekNotSupported(const IStream &stream)
	: EStream(stream, "Seek fonctionnality is not supported")
{
}

EFile::EFile(const std::string &fileName) : EStream("Unknown file error in '" + fileName + "'") {}

EFile::EFile(const std::string &, const std::string &reason) : EStream(reason) {}

EFileNotOpened::EFileNotOpened(const std::string &fileName) : EFile(fileName, "File '" + fileName + "' not opened") {}

EReadError::EReadError(const std::string &fileName)
	: EFile(fileName, "Read error in file '" + fileName + "' (End of file?)")
{
}

EReallocationFailed::EReallocationFailed() : Exception("Can't reallocate memory") {}

// The message goes through "%s" rather than serving as the format itself, so
// that a "%" in it can never read arguments that are not there.
EThread::EThread(const char *message) : Exception("%s", message != nullptr ? message : "") {}

// The kind of separator counts before its position: in "a/b\c" the result is 1, the slash,
// although the backslash comes later.
std::string::size_type separatorPosition(const std::string &path)
{
	std::string::size_type pos = path.rfind('/');
	if (pos == std::string::npos)
		pos = path.rfind('\\');
	if (pos == std::string::npos)
		pos = path.rfind('@');
	return pos;
}

std::string fileNameOf(const std::string &path)
{
	std::string::size_type pos = separatorPosition(path);
	if (pos == std::string::npos)
		return path;
	// A separator at the very end gives an empty name, since substr accepts a start equal to the
	// length.
	return path.substr(pos + 1);
}

bool fileExists(const std::string &name)
{
	std::ifstream f(name.c_str());
	return f.is_open();
}

std::string nextFreeFileName(const std::string &name)
{
	std::string::size_type dot = name.rfind('.');
	if (dot == std::string::npos)
		return name;
	const std::string head = name.substr(0, dot);
	const std::string tail = name.substr(dot);
	std::string candidate;
	for (int i = 0; i <= 998; ++i)
	{
		// Three digits and the terminator fill the four bytes exactly. "log.log" is tried as
		// "log000.log", then "log001.log".
		char counter[4];
		formatBounded(counter, sizeof(counter), "%03d", i);
		candidate = head + counter + tail;
		if (!fileExists(candidate))
			break;
	}
	return candidate;
}

uint32_t fileSize(const std::string &name)
{
	// Only a regular file has a size: a directory, a FIFO or a device
	// answers 0, and nothing is opened.
	uint64_t size = 0;
	if (!OS::regularFileSize(name, size))
		return 0;
	return static_cast<uint32_t>(size);
}

int formatBounded(char *buffer, int size, const char *format, ...)
{
	if (buffer == nullptr || size <= 0)
		return -1;
	va_list args;
	va_start(args, format);
	int n = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
	va_end(args);
	// n leaves out the terminator, so a buffer of 4 holds "998" (n is 3), while n of 4 already
	// means a cut text.
	if (n < 0 || n >= size)
	{
		buffer[size - 1] = '\0';
		return -1;
	}
	return n;
}

} // namespace KVMISC
