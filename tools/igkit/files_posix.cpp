// igkit's file handling: inputs are read only when they are regular files
// (or standard input, "-"), and never waited on; outputs replace a regular
// file through a temporary file in its folder, or go in place to a device or
// a FIFO that is ready, and are refused anywhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "tools/igkit/common.h"

namespace IGKIT {

namespace {

// What a file of this mode is, for the messages; null for a regular file.
const char *kindOf(mode_t mode)
{
	if (S_ISREG(mode))
		return nullptr;
	if (S_ISDIR(mode))
		return "a directory";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISCHR(mode))
		return "a character device";
	if (S_ISBLK(mode))
		return "a block device";
	if (S_ISSOCK(mode))
		return "a socket";
	return "not a file";
}

std::string errorText(int error) { return error != 0 ? std::strerror(error) : "write error"; }

// Reads fd to its end into bytes.
bool readAll(int fd, std::vector<uint8_t> &bytes, size_t expected, std::string &reason)
{
	try
	{
		// A regular file is read into a block of its size (and one byte
		// more, where a file that grew shows); anything else grows by half.
		bytes.clear();
		bytes.resize(expected + 1);
		size_t used = 0;
		for (;;)
		{
			if (bytes.size() == used)
				bytes.resize(used + 65536 + used / 2);
			const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
			{
				reason = std::strerror(errno);
				return false;
			}
			if (n == 0)
				break;
			used += static_cast<size_t>(n);
		}
		bytes.resize(used);
	}
	catch (const std::bad_alloc &)
	{
		reason = "out of memory";
		return false;
	}
	return true;
}

bool writeAll(int fd, const char *p, size_t left, std::string &reason)
{
	while (left != 0)
	{
		const ssize_t n = ::write(fd, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
		{
			if (n == 0)
				errno = EIO;
			reason = errorText(errno);
			return false;
		}
		p += n;
		left -= static_cast<size_t>(n);
	}
	return true;
}

// Runs produce with a writer to fd; false, with the reason, when a write
// failed or produce gave up.
bool produceTo(int fd, const TOutputProducer &produce, std::string &reason)
{
	bool failed = false;
	const bool done = produce([&](const char *p, size_t n) {
		if (!failed && !writeAll(fd, p, n, reason))
			failed = true;
		return !failed;
	});
	if (!failed && !done)
		reason = "write error";
	return done && !failed;
}

// The folder and the name of a path.
void splitPath(const std::string &path, std::string &folder, std::string &name)
{
	const size_t slash = path.rfind('/');
	folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
	name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes what produce makes to a new file in target's folder, with mode,
// and renames it over target: no half-written file is ever seen under the
// target's name.
bool replaceFile(const std::string &target, mode_t mode, const TOutputProducer &produce, std::string &reason)
{
	std::string folder, name;
	splitPath(target, folder, name);
	std::string temporary = folder + "/." + name + ".XXXXXX";
	const int fd = ::mkstemp(&temporary[0]);
	if (fd < 0)
	{
		reason = std::strerror(errno);
		return false;
	}
	bool ok = ::fchmod(fd, mode) == 0 || (reason = std::strerror(errno), false);
	try
	{
		ok = ok && produceTo(fd, produce, reason);
	}
	catch (...)
	{
		::close(fd);
		::unlink(temporary.c_str());
		throw;
	}
	if (::close(fd) != 0 && ok)
	{
		reason = std::strerror(errno);
		ok = false;
	}
	if (ok && ::rename(temporary.c_str(), target.c_str()) != 0)
	{
		reason = std::strerror(errno);
		ok = false;
	}
	if (!ok)
		::unlink(temporary.c_str());
	return ok;
}

// A device or a FIFO, written where it is: opened without waiting (a FIFO
// with no reader is refused at once), then written.
bool writeInPlace(const std::string &path, const char *kind, const TOutputProducer &produce, std::string &reason)
{
	const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
	{
		reason = errno == ENXIO ? std::string(kind) + " with no reader: nothing is written" : std::strerror(errno);
		return false;
	}
	// Once open, the writes wait for the reader as in any pipeline.
	const int flags = ::fcntl(fd, F_GETFL);
	if (flags >= 0)
		::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	bool ok = false;
	try
	{
		ok = produceTo(fd, produce, reason);
	}
	catch (...)
	{
		::close(fd);
		throw;
	}
	if (::close(fd) != 0 && ok)
	{
		reason = std::strerror(errno);
		ok = false;
	}
	return ok;
}

// The mode a new file takes: 0666 less the process's mask.
mode_t newFileMode()
{
	const mode_t mask = ::umask(0);
	::umask(mask);
	return 0666 & ~mask;
}

} // namespace

bool readWholeFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &reason)
{
	if (path == "-")
		return readAll(STDIN_FILENO, bytes, 0, reason);
	// Opened without waiting (a FIFO with no writer would hold open()), and
	// read only when it is a regular file.
	const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
	{
		reason = std::strerror(errno);
		return false;
	}
	struct stat st;
	if (::fstat(fd, &st) != 0)
	{
		reason = std::strerror(errno);
		::close(fd);
		return false;
	}
	if (const char *kind = kindOf(st.st_mode))
	{
		reason = std::string(kind) + ", not a regular file";
		::close(fd);
		return false;
	}
	const bool ok = readAll(fd, bytes, static_cast<size_t>(st.st_size), reason);
	::close(fd);
	return ok;
}

bool writeOutput(const std::string &path, const std::string &text, std::string &reason)
{
	return writeOutput(
		path, [&text](const TTextWriter &write) { return write(text.data(), text.size()); }, reason);
}

bool writeOutput(const std::string &path, const TOutputProducer &produce, std::string &reason)
{
	if (path == "-")
	{
		const bool done = produce([](const char *p, size_t n) {
			std::cout.write(p, static_cast<std::streamsize>(n));
			return std::cout.good();
		});
		if (!flushStandardOutput(reason))
			return false;
		if (!done)
			reason = "write error";
		return done;
	}
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
	{
		if (errno != ENOENT)
		{
			reason = std::strerror(errno);
			return false;
		}
		struct stat link;
		if (::lstat(path.c_str(), &link) == 0)
		{
			reason = "a symbolic link to nothing: nothing is written";
			return false;
		}
		return replaceFile(path, newFileMode(), produce, reason);
	}
	if (S_ISREG(st.st_mode))
	{
		// Through a symbolic link, the file it names is replaced and the
		// link stays.
		std::string target = path;
		char resolved[PATH_MAX];
		struct stat link;
		if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
		{
			if (::realpath(path.c_str(), resolved) == nullptr)
			{
				reason = std::strerror(errno);
				return false;
			}
			target = resolved;
		}
		return replaceFile(target, st.st_mode & 07777, produce, reason);
	}
	const char *kind = kindOf(st.st_mode);
	if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
		return writeInPlace(path, kind, produce, reason);
	reason = std::string(kind) + ": only a regular file, a character device or a FIFO is written";
	return false;
}

namespace {

// Standard output for std::cout: a buffer written with write(2), which keeps
// the reason of the first write that failed. Once one has, nothing more is
// written.
class COutputBuffer : public std::streambuf
{
public:
	COutputBuffer() { setp(_Buffer, _Buffer + sizeof _Buffer); }
	int error() const { return _Error; }
	bool failed() const { return _Failed; }

protected:
	int overflow(int c) override
	{
		if (!drain())
			return traits_type::eof();
		if (c != traits_type::eof())
		{
			*pptr() = static_cast<char>(c);
			pbump(1);
		}
		return traits_type::not_eof(c);
	}
	int sync() override { return drain() ? 0 : -1; }

private:
	bool drain()
	{
		const size_t pending = static_cast<size_t>(pptr() - pbase());
		setp(_Buffer, _Buffer + sizeof _Buffer);
		if (_Failed)
			return false;
		std::string reason;
		if (!writeAll(STDOUT_FILENO, _Buffer, pending, reason))
		{
			_Failed = true;
			_Error = errno;
			return false;
		}
		return true;
	}

	char _Buffer[65536];
	bool _Failed = false;
	int _Error = 0;
};

// Never destroyed: std::cout is flushed once more after static objects die.
COutputBuffer &outputBuffer()
{
	static COutputBuffer *buffer = new COutputBuffer;
	return *buffer;
}

} // namespace

void useStandardOutputBuffer()
{
	std::cout.rdbuf(&outputBuffer());
}

bool flushStandardOutput(std::string &reason)
{
	std::cout.flush();
	COutputBuffer &buffer = outputBuffer();
	if (!buffer.failed() && std::cout.good())
		return true;
	reason = errorText(buffer.error());
	return false;
}

} // namespace IGKIT
