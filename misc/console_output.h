// Standard output without the C stream in between: one block goes to the
// system in one call, for programs that hand over every line before the next.
#pragma once

#include <cstddef>

namespace KVMISC {

// Writes the size bytes of data to the process's standard output, retrying
// partial and interrupted writes. False when the system refuses them. Flush
// stdout (and so std::cout) before the first call when both are used.
bool writeStandardOutput(const char *data, size_t size);

} // namespace KVMISC
