// Shared helpers of the core library: the root of the exception family, the
// file-name helpers and bounded formatting.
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

// Size of the file in bytes; 0 when it cannot be opened.
uint32_t fileSize(const std::string &name);

// printf into buffer, writing at most size characters including the
// terminator. Returns the length written, or -1 when the text did not fit: it
// is then cut and still terminated.
int formatBounded(char *buffer, int size, const char *format, ...) KV_PRINTF(3, 4);

} // namespace KVMISC
