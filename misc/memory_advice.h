// Advice to the system on how fresh memory will be used, for large arrays
// that are filled right after they are allocated.
#pragma once

#include <cstddef>

namespace KVMISC {

// Asks for large pages behind the bytes of [data, data + size) that lie on
// whole pages: far fewer page faults when a large array is first written.
// Advice only: it does nothing when the system offers no such pages, and
// nothing for blocks below a few large pages.
void adviseLargePages(void *data, size_t size);

} // namespace KVMISC
