// Linux implementation of the platform layer.
#include "misc/os.h"
#include "misc/os_posix_private.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace KVMISC {
namespace OS {

// open() and close() copy a termios into and out of the 128 raw bytes of CTerminal::_Saved.
static_assert(sizeof(termios) <= 128, "termios does not fit the saved settings");

uint32_t threadId()
{
	// The kernel never gives a thread the id 0, so the fault handlers can use 0 for "no owner".
	return static_cast<uint32_t>(::syscall(SYS_gettid));
}

std::string executablePath(size_t maxLength)
{
	// readlink adds no terminator and cuts a long path silently. With maxLength 1023 the buffer
	// takes 1024 bytes, and a result of 1024 is cut to 1023.
	std::string buf(maxLength + 1, '\0');
	ssize_t n = ::readlink("/proc/self/exe", &buf[0], buf.size());
	if (n <= 0)
		return std::string();
	if (static_cast<size_t>(n) > maxLength)
		n = static_cast<ssize_t>(maxLength);
	buf.resize(static_cast<size_t>(n));
	return buf;
}

std::string currentDirectory(size_t bufferSize)
{
	std::string buf(bufferSize, '\0');
	// getcwd fails when the path and its terminator do not fit, so a long path gives an empty
	// string, not a shortened one.
	if (::getcwd(&buf[0], buf.size()) == nullptr)
		return std::string();
	buf.resize(std::strlen(buf.c_str()));
	return buf;
}

bool debuggerPresent()
{
	FILE *f = std::fopen("/proc/self/status", "r");
	if (f == nullptr)
		return false;
	char line[256];
	bool traced = false;
	while (std::fgets(line, sizeof(line), f) != nullptr)
	{
		if (std::strncmp(line, "TracerPid:", 10) == 0)
		{
			// strtol skips the blank after the colon: "TracerPid: 0" gives false, a tracer's id
			// such as 1234 gives true.
			traced = std::strtol(line + 10, nullptr, 10) != 0;
			break;
		}
	}
	std::fclose(f);
	return traced;
}

std::FILE *openRegularFile(const std::string &path)
{
	// Looked at before it is opened, so that opening a device has no effect;
	// opened without waiting (a FIFO without writer would block the open),
	// then looked at again, since the path may have changed in between.
	struct stat info;
	if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
		return nullptr;
	const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	// O_NONBLOCK served the open only; it is taken off again below so that the caller gets an
	// ordinary stream.
	const int flags = ::fcntl(fd, F_GETFL);
	if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
	    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
	{
		::close(fd);
		return nullptr;
	}
	// On success the stream owns fd, and fclose closes both; only a failed fdopen leaves fd to be
	// closed here.
	std::FILE *f = ::fdopen(fd, "rb");
	if (f == nullptr)
		::close(fd);
	return f;
}

// Also runs inside the fault signal handlers, so it must keep to calls allowed there: no
// allocation, no locks, no stdio.
bool writeAll(int fd, const char *text, size_t length)
{
	// One write may take only a part: of 10 bytes with 4 taken, text moves on by 4 and 6 are left.
	while (length > 0)
	{
		const ssize_t n = ::write(fd, text, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		text += n;
		length -= static_cast<size_t>(n);
	}
	return true;
}

void writeErrorOutput(const std::string &text)
{
	writeAll(STDERR_FILENO, text.data(), text.size());
}

namespace {

TPathKind kindOf(mode_t mode)
{
	if (S_ISREG(mode))
		return PathRegular;
	if (S_ISDIR(mode))
		return PathDirectory;
	if (S_ISFIFO(mode))
		return PathFifo;
	if (S_ISCHR(mode) || S_ISBLK(mode))
		return PathDevice;
	if (S_ISSOCK(mode))
		return PathSocket;
	return PathOther;
}

// Opens path for writing only when it is, or becomes, a regular file: looked
// at first, so that nothing else is opened at all; opened without waiting,
// then looked at again, since the path may have changed in between. -1 with
// kind set to what the path named otherwise.
int openRegularForWriting(const std::string &path, int flags, TPathKind &kind)
{
	struct stat info;
	// Any failure of stat counts as missing. When the open then fails too, kind stays PathMissing
	// or PathRegular, so callers must go by the -1, not by kind.
	kind = ::stat(path.c_str(), &info) == 0 ? kindOf(info.st_mode) : PathMissing;
	if (kind != PathRegular && kind != PathMissing)
		return -1;
	const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
	if (fd < 0)
		return -1;
	if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
	{
		kind = PathOther;
		// Looks again for the exact kind; PathOther stands when fstat itself fails.
		if (::fstat(fd, &info) == 0)
			kind = kindOf(info.st_mode);
		::close(fd);
		return -1;
	}
	kind = PathRegular;
	return fd;
}

} // namespace

TPathKind pathKind(const std::string &path)
{
	struct stat info;
	return ::stat(path.c_str(), &info) == 0 ? kindOf(info.st_mode) : PathMissing;
}

const char *pathKindText(TPathKind kind)
{
	switch (kind)
	{
	case PathRegular:
	case PathMissing: return "";
	case PathDirectory: return "a directory";
	case PathFifo: return "a FIFO";
	case PathDevice: return "a device";
	case PathSocket: return "a socket";
	case PathOther: break;
	}
	return "not a file";
}

TPathKind appendToRegularFile(const std::string &path, const char *data, size_t size, bool &written)
{
	written = false;
	TPathKind kind = PathMissing;
	const int fd = openRegularForWriting(path, O_APPEND, kind);
	if (fd < 0)
		return kind;
	// A failure midway can leave the first part of data in the file, with written false.
	written = writeAll(fd, data, size);
	::close(fd);
	return kind;
}

TPathKind emptyRegularFile(const std::string &path, bool &done)
{
	done = false;
	TPathKind kind = PathMissing;
	const int fd = openRegularForWriting(path, 0, kind);
	if (fd < 0)
		return kind;
	// Truncated only now, after the descriptor is known to be a regular file, instead of by
	// O_TRUNC in the open.
	done = ::ftruncate(fd, 0) == 0;
	::close(fd);
	return kind;
}

bool regularFileSize(const std::string &path, uint64_t &size)
{
	struct stat info;
	if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
		return false;
	size = static_cast<uint64_t>(info.st_size);
	return true;
}

void breakpoint()
{
	::raise(SIGTRAP);
}

void exitNow(int status)
{
	::_exit(status);
}

bool localTime(std::time_t t, std::tm &out)
{
	return ::localtime_r(&t, &out) != nullptr;
}

void *loadModule(const std::string &path)
{
	// RTLD_NOW resolves every symbol here, so a module with an unresolved function fails to load
	// instead of failing at a later call.
	return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void *moduleSymbol(void *module, const char *name)
{
	// dlsym takes a null handle as the default search scope and could find the name in another
	// module.
	return module != nullptr ? ::dlsym(module, name) : nullptr;
}

namespace {

// In the helper: standard streams on /dev/null and every other inherited file
// closed but keep, so that the helper holds no pipe, terminal or connection
// of the program that started it.
void detachFiles(int keep)
{
	const int null = ::open("/dev/null", O_RDWR);
	if (null >= 0)
	{
		// If a standard stream was closed, null may itself be 0, 1 or 2; dup2 onto itself changes
		// nothing, and the test below then keeps it open.
		for (int fd = 0; fd <= 2; ++fd)
			::dup2(null, fd);
		if (null > 2)
			::close(null);
	}
	long last = ::sysconf(_SC_OPEN_MAX);
	if (last < 0 || last > 65536)
		last = 65536;
	// With keep 5 this closes 3 to 4, then 6 and up; with keep 3 there is nothing below to close.
	const bool below = keep <= 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
	const bool above = ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
	if (!below || !above)
	{
		// Fallback where close_range is not available: one close for each number, bounded by last.
		for (int fd = 3; fd < last; ++fd)
			if (fd != keep)
				::close(fd);
	}
}

} // namespace

bool startDetached(bool (*setUp)(void *), void (*serve)(void *), void *arg, unsigned timeoutMs)
{
	int ready[2];
	// The pipe carries the helper's one-byte answer. The caller closes its own write end, so a
	// helper that dies early shows as end of file.
	if (::pipe2(ready, O_CLOEXEC) != 0)
		return false;
	const pid_t first = ::fork();
	if (first < 0)
	{
		::close(ready[0]);
		::close(ready[1]);
		return false;
	}
	if (first == 0)
	{
		// A second fork leaves the helper to init, so that the caller has no
		// child to reap and the helper survives the caller's end.
		::setsid();
		// Forked after setsid, the helper is not the session's leader and cannot gain a
		// controlling terminal by opening one.
		const pid_t second = ::fork();
		if (second != 0)
			::_exit(second < 0 ? 1 : 0);
		::close(ready[0]);
		::alarm(0);
		// The signal mask is inherited through fork; emptied, it keeps no signal blocked that the
		// caller had blocked.
		sigset_t all;
		sigemptyset(&all);
		::sigprocmask(SIG_SETMASK, &all, nullptr);
		detachFiles(ready[1]);
		const char answer = setUp(arg) ? 1 : 0;
		while (::write(ready[1], &answer, 1) < 0 && errno == EINTR)
		{
		}
		::close(ready[1]);
		if (answer != 0)
			serve(arg);
		::_exit(0);
	}
	::close(ready[1]);
	int status = 0;
	// Reaps the first child, which exits right after its fork. Its status is not needed: without a
	// helper the read below meets end of file.
	while (::waitpid(first, &status, 0) < 0 && errno == EINTR)
	{
	}
	char answer = 0;
	pollfd pfd = {ready[0], POLLIN, 0};
	int left = static_cast<int>(timeoutMs);
	for (;;)
	{
		const int n = ::poll(&pfd, 1, left);
		// Also reached on a hang-up without data: read then returns 0 and the answer is failure.
		if (n > 0)
		{
			ssize_t got;
			while ((got = ::read(ready[0], &answer, 1)) < 0 && errno == EINTR)
			{
			}
			if (got != 1)
				answer = 0;
			break;
		}
		if (n == 0 || errno != EINTR)
			break;
	}
	::close(ready[0]);
	return answer != 0;
}

CTerminal::CTerminal() : _Fd(-1), _Restore(false), _Saved() {}

CTerminal::~CTerminal()
{
	close();
}

bool CTerminal::open()
{
	close();
	int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return false;
	_Fd = fd;
	termios saved;
	// Without readable settings the terminal still opens, unchanged, and close() has nothing to
	// restore.
	if (::tcgetattr(fd, &saved) == 0)
	{
		std::memcpy(_Saved, &saved, sizeof(saved));
		termios raw = saved;
		// Without ICANON input arrives before Enter is pressed; VMIN 1 and VTIME 0 make read wait
		// for one byte without a time limit.
		raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
		raw.c_cc[VMIN] = 1;
		raw.c_cc[VTIME] = 0;
		_Restore = ::tcsetattr(fd, TCSANOW, &raw) == 0;
	}
	return true;
}

void CTerminal::write(const std::string &text)
{
	const char *p = text.data();
	size_t left = text.size();
	while (_Fd >= 0 && left > 0)
	{
		ssize_t n = ::write(_Fd, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		p += n;
		left -= static_cast<size_t>(n);
	}
}

int CTerminal::readKey()
{
	if (_Fd < 0)
		return -1;
	for (;;)
	{
		// Unsigned, so that byte 255 is returned as 255 and not mistaken for -1.
		unsigned char c;
		ssize_t n = ::read(_Fd, &c, 1);
		if (n == 1)
			return c;
		if (n < 0 && errno == EINTR)
			continue;
		return -1;
	}
}

void CTerminal::close()
{
	if (_Fd < 0)
		return;
	// Must come before the descriptor is closed, since the settings are put back through it.
	if (_Restore)
	{
		termios saved;
		std::memcpy(&saved, _Saved, sizeof(saved));
		::tcsetattr(_Fd, TCSANOW, &saved);
		_Restore = false;
	}
	::close(_Fd);
	// Makes a second close, such as the destructor's, return at once.
	_Fd = -1;
}

} // namespace OS
} // namespace KVMISC
