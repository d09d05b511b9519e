// Shared helpers of the core library: the exception family (stream, file,
// memory and thread errors), the file-name helpers and bounded formatting.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// printf-style checking of a function's format argument (1-based positions;
// member functions count the object as the first argument).
#define KV_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

namespace KVMISC {

// Root of every error of the libraries. Building one with a reason writes the
// warning "Exception will be launched: <reason>"; copies write nothing.
class Exception : public std::exception
{
public:
	Exception();
	explicit Exception(const std::string &reason);
	// Formats like printf, keeping at most 2047 characters.
	explicit Exception(const char *format, ...) KV_PRINTF(2, 3);
	Exception(const Exception &other) = default;
	Exception &operator=(const Exception &other) = default;
	~Exception() override = default;

	const char *what() const noexcept override;

protected:
	std::string _Reason;

private:
	void logLaunch() const;
};

class IStream;

// Error of a stream. _StreamName is the name of the stream that raised it,
// empty when it was raised without one.
struct EStream : public Exception
{
	explicit EStream(const std::string &reason);
	// Reason "In Stream: <stream name>: <reason>".
	EStream(const IStream &stream, const std::string &reason);
	EStream(const EStream &other) = default;
	EStream &operator=(const EStream &other) = default;
	~EStream() override = default;

	std::string _StreamName;
};

// A stored value differs from what the reader expects.
struct EInvalidDataStream : public EStream
{
	explicit EInvalidDataStream(const IStream &stream);
};

// A stored version older than the reading code accepts.
struct EOlderStream : public EStream
{
	explicit EOlderStream(const IStream &stream);
};

// A stored version newer than the reading code.
struct ENewerStream : public EStream
{
	explicit ENewerStream(const IStream &stream);
};

// seek or position on a stream that cannot position.
struct ESeekNotSupported : public EStream
{
	explicit ESeekNotSupported(const IStream &stream);
};

// Error of a file; the precise file errors derive from it.
struct EFile : public EStream
{
	// Reason "Unknown file error in '<fileName>'".
	explicit EFile(const std::string &fileName);
	// The finished reason as given.
	EFile(const std::string &fileName, const std::string &reason);
};

// A read on a file stream with neither a handle nor a memory copy.
struct EFileNotOpened : public EFile
{
	explicit EFileNotOpened(const std::string &fileName);
};

// A read past the end of the data, or one the file could not deliver.
struct EReadError : public EFile
{
	explicit EReadError(const std::string &fileName);
};

// Growing or shrinking a block of memory failed.
struct EReallocationFailed : public Exception
{
	EReallocationFailed();
};

// A thread could not be created or started.
struct EThread : public Exception
{
	explicit EThread(const char *message);
};

// Position of the last "/" in path; without one, of the last backslash;
// without one either, of the last "@"; std::string::npos when there is none.
std::string::size_type separatorPosition(const std::string &path);

// Everything after separatorPosition; the whole path when there is none.
std::string fileNameOf(const std::string &path);

// True when a standard file stream can open name for reading.
bool fileExists(const std::string &name);

// name with the first free counter "000".."998" inserted before its last ".";
// the 998 candidate when all are taken; name itself when it has no ".".
std::string nextFreeFileName(const std::string &name);

// Size of the regular file in bytes; 0 for a missing path, a directory, a
// FIFO or a device.
uint32_t fileSize(const std::string &name);

// printf into buffer, writing at most size characters including the
// terminator. Returns the length written, or -1 when the text did not fit: it
// is then cut and still terminated.
int formatBounded(char *buffer, int size, const char *format, ...) KV_PRINTF(3, 4);

} // namespace KVMISC
