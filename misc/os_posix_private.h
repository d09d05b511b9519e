// What the Linux files of the platform layer share among themselves: the one
// write loop, the walk that starts at a fault, and the fault symbols. Not a
// part of the platform interface: only *_posix.cpp files include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/os_stack.h"

namespace KVMISC {
namespace OS {

// Writes all length bytes to fd, retrying partial and interrupted writes.
// Safe inside a signal handler. False when the system refuses them.
bool writeAll(int fd, const char *text, size_t length);

// The walk from inside a fault's signal handler, starting at the faulting
// instruction; sp receives the stack pointer at the fault. Safe in the
// handler: it allocates nothing.
void captureFaultStack(CStackFrames &frames, uintptr_t &sp, void *signalContext);

// Reads the process's modules and indexes their symbols into the private
// session of fault reports, so that a report only consults it.
void prepareFaultSymbols();

// The thread that reports a fault, by its system id; 0 while no fault is
// reported. Symbol lookups on that thread use the private session.
uint32_t faultReportingThread();

} // namespace OS
} // namespace KVMISC
