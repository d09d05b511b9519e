// Linux implementation of the direct standard output.
#include "misc/console_output.h"

#include <cerrno>
#include <unistd.h>

namespace KVMISC {

bool writeStandardOutput(const char *data, size_t size)
{
	while (size != 0)
	{
		const ssize_t n = ::write(STDOUT_FILENO, data, size);
		if (n < 0)
		{
			if (errno == EINTR)
				continue;
			return false;
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

} // namespace KVMISC
