// Linux implementation of the thread layer, over pthreads.
#include "misc/os_thread.h"
#include "misc/os_stack.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KVMISC {
namespace OS {

static_assert(std::is_same<pthread_key_t, unsigned int>::value, "thread keys must fit a slot index");

uint32_t allocThreadSlot()
{
	pthread_key_t key;
	if (::pthread_key_create(&key, nullptr) != 0)
		return NoThreadSlot;
	if (key == NoThreadSlot)
	{
		// Cannot be told apart from "no slot": give it back.
		::pthread_key_delete(key);
		return NoThreadSlot;
	}
	return key;
}

bool freeThreadSlot(uint32_t slot)
{
	return slot != NoThreadSlot && ::pthread_key_delete(slot) == 0;
}

bool setThreadSlot(uint32_t slot, void *value)
{
	return slot != NoThreadSlot && ::pthread_setspecific(slot, value) == 0;
}

void *threadSlot(uint32_t slot)
{
	return slot != NoThreadSlot ? ::pthread_getspecific(slot) : nullptr;
}

// What a started thread and the holder of its handle share. The thread keeps
// its own reference, so the state outlives a handle released while the thread
// still runs.
struct CThreadState
{
	TThreadEntry Entry = nullptr;
	void *Argument = nullptr;
	std::mutex Mutex;
	std::condition_variable Changed;
	// Start-up handshake: the new thread publishes its id, then waits until
	// the creator has stored the handle and the id for the entry to read.
	bool IdKnown = false;
	bool Go = false;
	uint32_t Id = 0;
	// Set, under Mutex, once the entry has returned or the thread is being
	// ended. The system then no longer knows the thread, and calls that
	// name it would act on the calling thread instead: holding Mutex with
	// Ended false keeps the thread alive for the time of such a call.
	// Atomic as well, because a cancelled thread sets it while unwinding out
	// of the system's signal handler, where a race detector loses track of
	// the lock.
	std::atomic<bool> Ended{false};
};

struct CThreadRecord
{
	pthread_t Thread;
	// Null for a handle from selfThread.
	std::shared_ptr<CThreadState> State;
};

namespace {

// Marks the thread ended when its entry returns or it is unwound.
struct CEndMark
{
	CThreadState &State;
	~CEndMark()
	{
		std::lock_guard<std::mutex> guard(State.Mutex);
		State.Ended = true;
	}
};

void *threadMain(void *argument)
{
	// No cancellation before the thread can mark its end.
	int cancelState = 0;
	::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
	std::shared_ptr<CThreadState> state;
	{
		std::shared_ptr<CThreadState> *passed = static_cast<std::shared_ptr<CThreadState> *>(argument);
		state = std::move(*passed);
		delete passed;
	}
	{
		std::unique_lock<std::mutex> lock(state->Mutex);
		state->Id = static_cast<uint32_t>(::syscall(SYS_gettid));
		state->IdKnown = true;
		state->Changed.notify_all();
		state->Changed.wait(lock, [&state] { return state->Go; });
	}
	CEndMark mark{*state};
	// A stack overflow of the thread is reported like one of the main thread.
	ensureFaultStack();
	::pthread_setcancelstate(cancelState, nullptr);
	state->Entry(state->Argument);
	return nullptr;
}

void toCpuSet(uint64_t mask, cpu_set_t &set)
{
	CPU_ZERO(&set);
	for (int cpu = 0; cpu < 64; ++cpu)
	{
		if ((mask >> cpu) & 1u)
			CPU_SET(cpu, &set);
	}
}

uint64_t fromCpuSet(const cpu_set_t &set)
{
	uint64_t mask = 0;
	for (int cpu = 0; cpu < 64; ++cpu)
	{
		if (CPU_ISSET(cpu, &set))
			mask |= uint64_t(1) << cpu;
	}
	return mask;
}

// Runs call(thread) while the thread is known to run; false when it has ended.
template <typename Call>
bool whileRunning(TThreadHandle handle, Call call)
{
	if (handle->State == nullptr)
		return call(handle->Thread);
	std::lock_guard<std::mutex> guard(handle->State->Mutex);
	if (handle->State->Ended)
		return false;
	return call(handle->Thread);
}

} // namespace

bool createThread(TThreadEntry entry, void *argument, TThreadHandle &handle, uint32_t &threadId)
{
	std::unique_ptr<CThreadRecord> record(new (std::nothrow) CThreadRecord);
	if (record == nullptr)
		return false;
	try
	{
		record->State = std::make_shared<CThreadState>();
	}
	catch (const std::bad_alloc &)
	{
		return false;
	}
	CThreadState &state = *record->State;
	state.Entry = entry;
	state.Argument = argument;
	std::shared_ptr<CThreadState> *passed = new (std::nothrow) std::shared_ptr<CThreadState>(record->State);
	if (passed == nullptr)
		return false;
	if (::pthread_create(&record->Thread, nullptr, threadMain, passed) != 0)
	{
		delete passed;
		return false;
	}
	std::unique_lock<std::mutex> lock(state.Mutex);
	state.Changed.wait(lock, [&state] { return state.IdKnown; });
	handle = record.release();
	threadId = state.Id;
	state.Go = true;
	state.Changed.notify_all();
	return true;
}

TThreadHandle selfThread()
{
	CThreadRecord *record = new CThreadRecord;
	record->Thread = ::pthread_self();
	return record;
}

bool isCallingThread(TThreadHandle handle)
{
	return handle != nullptr && ::pthread_equal(handle->Thread, ::pthread_self()) != 0;
}

void waitThread(TThreadHandle handle)
{
	if (handle == nullptr)
		return;
	if (handle->State != nullptr)
	{
		// A thread cannot wait for its own end: it is left to end detached.
		if (isCallingThread(handle))
			::pthread_detach(handle->Thread);
		else
			::pthread_join(handle->Thread, nullptr);
	}
	delete handle;
}

void terminateThread(TThreadHandle handle)
{
	if (handle == nullptr)
		return;
	if (handle->State == nullptr || isCallingThread(handle))
	{
		closeThread(handle);
		return;
	}
	// The cancelled thread marks itself ended as it unwinds, once the lock is
	// released.
	whileRunning(handle, [](pthread_t thread) { return ::pthread_cancel(thread) == 0; });
	::pthread_join(handle->Thread, nullptr);
	delete handle;
}

void exitThread()
{
	::pthread_exit(nullptr);
}

void closeThread(TThreadHandle handle)
{
	if (handle == nullptr)
		return;
	if (handle->State != nullptr)
		::pthread_detach(handle->Thread);
	delete handle;
}

bool setThreadAffinity(TThreadHandle handle, uint64_t mask)
{
	if (handle == nullptr)
		return false;
	cpu_set_t set;
	toCpuSet(mask, set);
	return whileRunning(handle, [&set](pthread_t thread) {
		return ::pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
	});
}

uint64_t threadAffinity(TThreadHandle handle)
{
	if (handle == nullptr)
		return 0;
	cpu_set_t set;
	CPU_ZERO(&set);
	if (!whileRunning(handle, [&set](pthread_t thread) {
		    return ::pthread_getaffinity_np(thread, sizeof(set), &set) == 0;
	    }))
		return 0;
	return fromCpuSet(set);
}

uint32_t currentProcessId()
{
	return static_cast<uint32_t>(::getpid());
}

uint64_t processAffinity(uint32_t processId)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (::sched_getaffinity(static_cast<pid_t>(processId), sizeof(set), &set) != 0)
		return 0;
	return fromCpuSet(set);
}

std::string userName()
{
	long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
	std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
	for (;;)
	{
		struct passwd entry;
		struct passwd *found = nullptr;
		int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
		if (rc == ERANGE && buffer.size() < (size_t(1) << 20))
		{
			buffer.resize(buffer.size() * 2);
			continue;
		}
		if (rc != 0 || found == nullptr || found->pw_name == nullptr)
			return std::string();
		return found->pw_name;
	}
}

} // namespace OS
} // namespace KVMISC
