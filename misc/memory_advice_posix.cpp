// Linux implementation of the memory advice: transparent huge pages.
#include "misc/memory_advice.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace KVMISC {

void adviseLargePages(void *data, size_t size)
{
#ifdef MADV_HUGEPAGE
	// Below two huge pages of 2 MiB no whole huge page is sure to fit.
	const size_t hugePage = size_t(2) << 20;
	if (data == nullptr || size < 2 * hugePage)
		return;
	const long pageSize = ::sysconf(_SC_PAGESIZE);
	const uintptr_t page = pageSize > 0 ? static_cast<uintptr_t>(pageSize) : 4096;
	const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
	const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
	if (end > begin)
		::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
	(void)data;
	(void)size;
#endif
}

} // namespace KVMISC
