// Linux implementation of the platform layer.
#include "misc/os.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <sys/syscall.h>

namespace KVMISC {
namespace OS {

static_assert(sizeof(termios) <= 128, "termios does not fit the saved settings");

uint32_t threadId()
{
	return static_cast<uint32_t>(::syscall(SYS_gettid));
}

std::string executablePath(size_t maxLength)
{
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
			traced = std::strtol(line + 10, nullptr, 10) != 0;
			break;
		}
	}
	std::fclose(f);
	return traced;
}

void breakpoint()
{
	::raise(SIGTRAP);
}

bool localTime(std::time_t t, std::tm &out)
{
	return ::localtime_r(&t, &out) != nullptr;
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
	if (::tcgetattr(fd, &saved) == 0)
	{
		std::memcpy(_Saved, &saved, sizeof(saved));
		termios raw = saved;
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
	if (_Restore)
	{
		termios saved;
		std::memcpy(&saved, _Saved, sizeof(saved));
		::tcsetattr(_Fd, TCSANOW, &saved);
		_Restore = false;
	}
	::close(_Fd);
	_Fd = -1;
}

} // namespace OS
} // namespace KVMISC
