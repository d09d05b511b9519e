// The platform layer of threads: thread-specific slots, starting, ending and
// joining threads, processor affinity, and the user account of the process.
// misc/os_thread_posix.cpp implements it over pthreads.
#pragma once

#include <cstdint>
#include <string>

namespace KVMISC {
namespace OS {

// Index of a thread-specific slot; NoThreadSlot names none.
const uint32_t NoThreadSlot = 0xffffffff;

// A new slot, holding null in every thread; NoThreadSlot when none is left.
uint32_t allocThreadSlot();
bool freeThreadSlot(uint32_t slot);
// Sets the calling thread's value of the slot; false for an invalid slot.
bool setThreadSlot(uint32_t slot, void *value);
// The calling thread's value of the slot; null when unset or invalid.
void *threadSlot(uint32_t slot);

// A thread of the process, as seen by this layer. A handle is released by
// waitThread, terminateThread or closeThread, and is invalid afterwards.
struct CThreadRecord;
typedef CThreadRecord *TThreadHandle;

typedef void (*TThreadEntry)(void *argument);

// Starts a thread running entry(argument), with the default stack size.
// handle and threadId (the thread's system id) are set before the entry runs.
// False, with nothing started, when the system refuses.
bool createThread(TThreadEntry entry, void *argument, TThreadHandle &handle, uint32_t &threadId);
// A handle on the calling thread. It can be used for affinity; waiting on it
// or ending it from another thread does nothing but release it.
TThreadHandle selfThread();
// True when handle is the calling thread.
bool isCallingThread(TThreadHandle handle);

// Waits until a thread started by createThread has ended, then releases the
// handle. Returns at once for the calling thread itself.
void waitThread(TThreadHandle handle);
// Ends a thread started by createThread, other than the calling one, and
// releases the handle. The thread ends at its next cancellation point (a
// sleep, a blocking call or a wait), its stack unwound; the call returns once
// it has ended. Any other handle is only released.
void terminateThread(TThreadHandle handle);
// Ends the calling thread at once, its stack unwound.
[[noreturn]] void exitThread();
// Releases the handle; a thread still running goes on, detached.
void closeThread(TThreadHandle handle);

// Processor masks: bit n stands for processor n; processors past 63 are not
// represented.
// Sets the thread's mask; false when the system refuses it (for example a
// mask of no usable processor).
bool setThreadAffinity(TThreadHandle handle, uint64_t mask);
// The thread's mask; 0 when it cannot be read.
uint64_t threadAffinity(TThreadHandle handle);

// System id of the process.
uint32_t currentProcessId();
// The mask of the processors the process may run on; 0 when it cannot be
// read.
uint64_t processAffinity(uint32_t processId);

// Name of the user account the process runs under; empty when the system
// cannot tell.
std::string userName();

} // namespace OS
} // namespace KVMISC
