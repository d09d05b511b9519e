/*
 * Blocks only the calling thread, for at least the given milliseconds.
 */
#include "misc/mutex.h"

#include <chrono>
#include <thread>

namespace KVMISC {

void sleep(uint32_t milliseconds)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace KVMISC
