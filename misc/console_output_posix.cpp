// Linux implementation of the direct standard output and error.
#include "misc/console_output.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace KVMISC {

int writeStandardOutput(const char *data, size_t size)
{
	while (size != 0)
	{
		const ssize_t n = ::write(STDOUT_FILENO, data, size);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			return errno;
		}
		// A write may take only part of the block: with 10 bytes given and 4 taken, the next call
		// gets the remaining 6 from data + 4.
		data += n;
		size -= static_cast<size_t>(n);
	}
	return 0;
}

bool standardOutputReaderGone()
{
	// The zero timeout makes this a look, not a wait. POLLERR is reported without being asked for,
	// and on Linux it marks a pipe whose read end is closed.
	pollfd out = {STDOUT_FILENO, POLLOUT, 0};
	return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

void writeStandardError(std::initializer_list<const char *> texts)
{
	iovec parts[8];
	int count = 0;
	for (const char *text : texts)
	{
		if (count == 8)
			break;
		parts[count].iov_base = const_cast<char *>(text);
		parts[count].iov_len = std::strlen(text);
		++count;
	}
	iovec *next = parts;
	while (count != 0)
	{
		ssize_t n = ::writev(STDERR_FILENO, next, count);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			return;
		}
		// Skip what was taken; a part taken in part goes again from there.
		while (count != 0 && static_cast<size_t>(n) >= next->iov_len)
		{
			// With parts of 7 and 10 bytes and 9 taken, the first part is passed and n drops to 2;
			// the second then resumes at its byte 2 with 8 left.
			n -= static_cast<ssize_t>(next->iov_len);
			++next;
			--count;
		}
		if (count != 0)
		{
			next->iov_base = static_cast<char *>(next->iov_base) + n;
			next->iov_len -= static_cast<size_t>(n);
		}
	}
}

void endByBrokenPipe()
{
	// The default action must be back before the signal is unblocked, since a SIGPIPE already
	// pending is delivered at that moment.
	std::signal(SIGPIPE, SIG_DFL);
	sigset_t pipe;
	sigemptyset(&pipe);
	sigaddset(&pipe, SIGPIPE);
	::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
	::raise(SIGPIPE);
	// Not reached: the default action of SIGPIPE ends the process.
	::_exit(128 + SIGPIPE);
}

void endProcessNow(int status)
{
	::_exit(status);
}

namespace {

const char *OutOfMemoryLine = nullptr;
int OutOfMemoryStatus = 0;
std::terminate_handler PreviousTerminate = nullptr;

[[noreturn]] void terminateOnOutOfMemory()
{
	// A bare throw with no exception in flight would call std::terminate again, from inside its
	// own handler.
	if (std::current_exception() != nullptr)
	{
		try
		{
			throw;
		}
		catch (const std::bad_alloc &)
		{
			writeStandardError({OutOfMemoryLine});
			endProcessNow(OutOfMemoryStatus);
		}
		catch (...)
		{
		}
	}
	if (PreviousTerminate != nullptr)
		PreviousTerminate();
	std::abort();
}

} // namespace

void endOnOutOfMemory(const char *line, int status)
{
	OutOfMemoryLine = line;
	OutOfMemoryStatus = status;
	const std::terminate_handler previous = std::set_terminate(terminateOnOutOfMemory);
	// A second call gets this handler back as the previous one; storing it would make the handler
	// call itself without end.
	if (previous != terminateOnOutOfMemory)
		PreviousTerminate = previous;
}

} // namespace KVMISC
