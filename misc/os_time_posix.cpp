// Linux implementation of the tick counter.
#include "misc/os_time.h"

#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace KVMISC {
namespace OS {

uint64_t tickCounter()
{
#if defined(__x86_64__) || defined(__i386__)
	return __rdtsc();
#else
	timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

} // namespace OS
} // namespace KVMISC
