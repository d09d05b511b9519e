// Thread and process objects over the system's threads. Every thread object is
// kept in one thread-specific slot, so that code can find the object of the
// thread it runs on; the main thread and the process are wrapped at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "misc/os_thread.h"

namespace KVMISC {

// The work a thread runs.
class IThreadBody
{
public:
	virtual void run() = 0;
	virtual ~IThreadBody() {}
};

class IThread
{
public:
	virtual ~IThread() {}
	// Starts the thread; raises EThread when it cannot.
	virtual void start() = 0;
	// Ends the thread without letting its body finish.
	virtual void terminate() = 0;
	// Returns once the thread has ended.
	virtual void wait() = 0;
	virtual IThreadBody *body() = 0;
	virtual bool setAffinity(uint64_t mask) = 0;
	virtual uint64_t getAffinity() = 0;
	// The user account the process runs under; empty when the system cannot
	// tell.
	virtual std::string userName() = 0;
};

// Index of the thread-specific slot that holds each thread's object;
// 0xffffffff until the main-thread object has allocated it.
extern uint32_t TLSThreadPointer;

class CWinThread : public IThread
{
public:
	// Wraps the calling thread, which must be the main thread, and allocates
	// TLSThreadPointer. Built once, by a static initialiser.
	CWinThread(OS::TThreadHandle threadHandle, uint32_t threadId);
	// A thread that runs body once started; body is not owned.
	explicit CWinThread(IThreadBody *body);
	// Ends a started thread that still runs; the main-thread object frees
	// TLSThreadPointer.
	~CWinThread() override;
	CWinThread(const CWinThread &) = delete;
	CWinThread &operator=(const CWinThread &) = delete;

	// Raises EThread, and starts nothing, when the system refuses the thread,
	// when the object has no body or when its last thread is still attached
	// (started, and neither waited for nor terminated).
	void start() override;
	// The thread ends at its next cancellation point (a sleep, a blocking call
	// or a wait) with its stack unwound; returns once it has ended. Called by
	// the thread itself, it ends the thread at once and keeps the handle for
	// wait.
	void terminate() override;
	void wait() override;
	IThreadBody *body() override { return _Body; }
	// False when no thread is attached or the system refuses the mask.
	bool setAffinity(uint64_t mask) override;
	// 1 when no thread is attached or the mask cannot be read.
	uint64_t getAffinity() override;
	std::string userName() override;

	uint32_t threadId() const { return _ThreadId; }
	bool isMainThread() const { return _MainThread; }
	bool hasThread() const { return _ThreadHandle != nullptr; }

private:
	static void threadEntry(void *argument);

	IThreadBody *_Body;
	OS::TThreadHandle _ThreadHandle;
	uint32_t _ThreadId;
	bool _MainThread;
};

// The object of the calling thread, as stored in TLSThreadPointer; null for a
// thread that has none.
IThread *currentThread();

class IProcess
{
public:
	virtual uint64_t getAffinity() = 0;

protected:
	~IProcess() = default;
};

class CWinProcess : public IProcess
{
public:
	explicit CWinProcess(uint32_t processHandle) : _ProcessHandle(processHandle) {}

	// The processors the process may run on; 1 when the system cannot tell.
	uint64_t getAffinity() override;

private:
	uint32_t _ProcessHandle;
};

// The process object, built at start-up.
CWinProcess *currentProcess();

} // namespace KVMISC
