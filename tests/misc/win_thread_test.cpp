/*
 * Exercises the thread and process wrappers on real system threads and checks their answers
 * against direct sched and passwd calls. CFunctionBody runs a given function and returns;
 * CEndlessBody loops until Release is set or its thread is ended. Tests that act on a live thread
 * start it, call waitUntilRunning, act, and then either end it or set Release and wait.
 * TLSThreadPointer and the main thread's processor mask belong to the whole process, so a test
 * that changes them must restore them for the tests that follow.
 */
#include "misc/win_thread.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "misc/common.h"
#include "misc/debug.h"
#include "misc/mutex.h"
#include "misc/os.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

class CFunctionBody : public IThreadBody
{
public:
	explicit CFunctionBody(std::function<void()> work) : _Work(std::move(work)) {}
	void run() override { _Work(); }

private:
	std::function<void()> _Work;
};

// A body that runs until it is released or ended from outside, noting how far
// it got.
struct CEndlessBody : IThreadBody
{
	// Sets the flag from its destructor, so it fires however run() is left: by a normal return or
	// by the unwinding of an ended thread.
	struct CUnwindMark
	{
		std::atomic<bool> &Mark;
		~CUnwindMark() { Mark = true; }
	};

	// Atomic because two threads use them: the body's thread writes the first three, the test
	// writes Release.
	std::atomic<bool> Running{false};
	std::atomic<bool> Unwound{false};
	std::atomic<bool> Finished{false};
	std::atomic<bool> Release{false};

	void run() override
	{
		// Must come before Running is set: once a test sees Running, the mark is already on the
		// stack and any unwinding passes through it.
		CUnwindMark mark{Unwound};
		Running = true;
		while (!Release)
			KVMISC::sleep(1);
		// Reached only through Release, so a thread ended from outside leaves this false.
		Finished = true;
	}

	void waitUntilRunning() const
	{
		// Has no time limit: call it only after start(), or it spins for ever.
		while (!Running)
			std::this_thread::yield();
	}
};

// Gives the calling thread's processors as a bit mask, bit n for processor n: processors 0 and 2
// give 5. Processors from 64 up do not fit and are left out.
uint64_t maskOfCallingThread()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
	uint64_t mask = 0;
	for (int cpu = 0; cpu < 64; ++cpu)
	{
		if (CPU_ISSET(cpu, &set))
			mask |= uint64_t(1) << cpu;
	}
	return mask;
}

} // namespace

TEST(WinThread, MainThreadIsWrappedAtStartUp)
{
	ASSERT_NE(TLSThreadPointer, 0xffffffffu);
	CWinThread *main = dynamic_cast<CWinThread *>(currentThread());
	ASSERT_NE(main, nullptr);
	EXPECT_TRUE(main->isMainThread());
	EXPECT_TRUE(main->hasThread());
	EXPECT_EQ(main->body(), nullptr);
	EXPECT_EQ(main->threadId(), OS::threadId());
	// On Linux the initial thread's id equals the process id, so this ties threadId() to the
	// system's own numbering.
	EXPECT_EQ(main->threadId(), static_cast<uint32_t>(getpid()));
	EXPECT_EQ(main->getAffinity(), maskOfCallingThread());

	// A thread without an object of its own finds none.
	IThread *seen = main;
	// seen starts as the main object, so a null afterwards can only come from the lookup made in
	// the new thread.
	std::thread other([&seen] { seen = currentThread(); });
	other.join();
	EXPECT_EQ(seen, nullptr);
}

TEST(WinThread, StartedThreadRunsItsBodyAndFindsItself)
{
	IThread *found = nullptr;
	uint32_t idInside = 0, idSeenInside = 0;
	// Plain variables are enough here because the test reads them only after wait() has returned.
	int runs = 0;
	// Declared before the body so that the lambda can refer to it; it is filled in by reset()
	// below, before start() lets the lambda run.
	std::unique_ptr<CWinThread> thread;
	CFunctionBody body([&] {
		++runs;
		found = currentThread();
		idInside = OS::threadId();
		// The object is complete before the body runs.
		idSeenInside = thread->threadId();
	});
	thread.reset(new CWinThread(&body));
	EXPECT_FALSE(thread->isMainThread());
	EXPECT_EQ(thread->body(), &body);
	EXPECT_FALSE(thread->hasThread());

	thread->start();
	EXPECT_TRUE(thread->hasThread());
	thread->wait();
	EXPECT_FALSE(thread->hasThread());
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(found, thread.get());
	// The id outlives the thread: it can still be read after wait().
	EXPECT_EQ(idInside, thread->threadId());
	EXPECT_EQ(idSeenInside, idInside);
	EXPECT_NE(idInside, OS::threadId());
	// The main thread still finds its own object.
	EXPECT_TRUE(dynamic_cast<CWinThread *>(currentThread())->isMainThread());

	// A second wait does nothing; the object can be started again.
	thread->wait();
	EXPECT_FALSE(thread->hasThread());
	thread->start();
	thread->wait();
	EXPECT_EQ(runs, 2);
}

TEST(WinThread, EndingARunningThread)
{
#if defined(__SANITIZE_ADDRESS__)
	// This AddressSanitizer does not follow the unwinding of a cancelled
	// thread: it reports a false stack overflow once the unwinding is done.
	GTEST_SKIP() << "thread cancellation under AddressSanitizer";
#endif
	const struct
	{
		const char *Name;
		bool ByDestructor;
	} cases[] = {{"terminate", false}, {"destructor", true}};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.Name);
		CEndlessBody body;
		std::unique_ptr<CWinThread> thread(new CWinThread(&body));
		thread->start();
		// Without this the thread could be ended before run() has built its mark, and Unwound
		// would stay false.
		body.waitUntilRunning();
		if (c.ByDestructor)
		{
			// Destroying the object has to end the running thread first, since the body is still
			// in use by it. The body is declared earlier and so outlives both.
			thread.reset();
		}
		else
		{
			thread->terminate();
			EXPECT_FALSE(thread->hasThread());
			// With no thread attached, the mask reads as 1 and setting one fails; a further
			// terminate() or wait() simply returns.
			EXPECT_EQ(thread->getAffinity(), 1u);
			EXPECT_FALSE(thread->setAffinity(1));
			thread->terminate();
			thread->wait();
		}
		// The thread has ended when the call returns, its stack unwound.
		EXPECT_TRUE(body.Unwound);
		EXPECT_FALSE(body.Finished);
	}
}

TEST(WinThread, ThreadEndingItself)
{
	std::atomic<bool> after(false);
	std::unique_ptr<CWinThread> thread;
	CFunctionBody body([&] {
		// Called from the thread it ends, terminate() does not come back, so the next statement
		// never runs.
		thread->terminate();
		after = true;
	});
	thread.reset(new CWinThread(&body));
	thread->start();
	thread->wait();
	EXPECT_FALSE(after);
	EXPECT_FALSE(thread->hasThread());
}

TEST(WinThread, AffinityWithAndWithoutAHandle)
{
	const uint64_t processMask = currentProcess()->getAffinity();
	ASSERT_EQ(processMask, maskOfCallingThread());
	// Isolates the lowest set bit, a single processor the process may use: 12 (binary 1100) gives
	// 4.
	const uint64_t lowest = processMask & (~processMask + 1);

	CEndlessBody body;
	CWinThread thread(&body);
	EXPECT_EQ(thread.getAffinity(), 1u) << "never started";
	EXPECT_FALSE(thread.setAffinity(lowest));

	thread.start();
	body.waitUntilRunning();
	// On Linux a new thread inherits the mask of the thread that started it, here the process mask
	// asserted above.
	EXPECT_EQ(thread.getAffinity(), processMask);
	EXPECT_TRUE(thread.setAffinity(lowest));
	EXPECT_EQ(thread.getAffinity(), lowest);
	// A mask of no usable processor is refused and changes nothing.
	EXPECT_FALSE(thread.setAffinity(0));
	// When processor 63 belongs to the process its bit is a valid mask, so the refusal is tested
	// only without it.
	if ((processMask >> 63) == 0)
	{
		EXPECT_FALSE(thread.setAffinity(uint64_t(1) << 63));
	}
	EXPECT_EQ(thread.getAffinity(), lowest);
	EXPECT_TRUE(thread.setAffinity(processMask));
	EXPECT_EQ(thread.getAffinity(), processMask);

	body.Release = true;
	thread.wait();
	EXPECT_TRUE(body.Finished);
	EXPECT_EQ(thread.getAffinity(), 1u) << "waited for";
	EXPECT_FALSE(thread.setAffinity(lowest));


	// Nothing was reported along the way.
	EXPECT_FALSE(debugIsSetUp());
}

TEST(WinThread, FinishedThreadNotWaitedFor)
{
	const uint64_t processMask = currentProcess()->getAffinity();
	const uint64_t lowest = processMask & (~processMask + 1);
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	testing::internal::CaptureStdout();
	CEndlessBody body;
	// Released before it starts, so the body returns at once while the object still holds its
	// handle, as no wait() has been made.
	body.Release = true;
	CWinThread thread(&body);
	thread.start();
	// Until the thread is gone, the mask is accepted.
	for (int i = 0; i < 10000 && thread.setAffinity(processMask); ++i)
		KVMISC::sleep(1);

	// The system no longer knows the thread: nothing may reach the calling
	// thread in its place.
	EXPECT_FALSE(thread.setAffinity(lowest));
	// To the Linux affinity calls a thread id of 0 means the caller. Had the request landed here,
	// this mask would have shrunk to lowest wherever there is more than one processor.
	EXPECT_EQ(maskOfCallingThread(), processMask);
	EXPECT_EQ(thread.getAffinity(), 1u);
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(rec.messages(), std::vector<std::string>{"\"old != 0\" \n"});
	EXPECT_EQ(rec.Lines[0].File, "misc/win_thread.cpp");
	// hasThread() tells whether the object holds a handle, not whether the thread is alive; wait()
	// is what clears it.
	EXPECT_TRUE(thread.hasThread());
	thread.wait();
	EXPECT_TRUE(body.Finished);
}

TEST(WinThread, StartIsRefusedWithoutBodyOrWhileRunning)
{
	CWinThread empty(nullptr);
	try
	{
		empty.start();
		ADD_FAILURE() << "no exception";
	}
	catch (const EThread &e)
	{
		EXPECT_STREQ(e.what(), "Cannot start a thread without a body");
	}
	EXPECT_FALSE(empty.hasThread());

	CEndlessBody body;
	CWinThread thread(&body);
	thread.start();
	// Kept to show that the refused second start() leaves the running thread's id alone.
	const uint32_t id = thread.threadId();
	EXPECT_THROW(thread.start(), EThread);
	EXPECT_EQ(thread.threadId(), id);
	body.Release = true;
	thread.wait();
	EXPECT_TRUE(body.Finished);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// EXPECT_EXIT runs the block in a child process, so the lowered limit dies with it. The limit is
// the current address space plus 1 MiB: 50000 pages of 4096 bytes give 204800000 + 1048576. The
// exit code names the outcome: 0 for the expected exception, 2 when the page count cannot be read,
// 3 for a wrong message or a handle left behind, 4 when nothing was thrown.
TEST(WinThread, StartRaisesWhenTheSystemRefuses)
{
	// No room left for a new thread's stack: the system refuses the thread.
	EXPECT_EXIT(
		{
			setupDebug(nullptr, false);
			CEndlessBody body;
			CWinThread thread(&body);
			rlimit limit;
			getrlimit(RLIMIT_AS, &limit);
			long pages = 0;
			FILE *statm = fopen("/proc/self/statm", "r");
			if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1)
				_exit(2);
			fclose(statm);
			limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
			setrlimit(RLIMIT_AS, &limit);
			try
			{
				thread.start();
			}
			catch (const EThread &e)
			{
				_exit(std::string(e.what()) == "Cannot create new thread" && !thread.hasThread() ? 0 : 3);
			}
			_exit(4);
		},
		testing::ExitedWithCode(0), "");
}
#endif

TEST(WinThread, SlotFailuresAreReported)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	testing::internal::CaptureStdout();
	// Building another main-thread object below overwrites this global, so the working slot number
	// is kept for the end of the test.
	const uint32_t saved = TLSThreadPointer;
	std::vector<pthread_key_t> taken;
	pthread_key_t key;
	while (taken.size() < 100000 && pthread_key_create(&key, nullptr) == 0)
		taken.push_back(key);

	bool ran = false;
	// Looked up while the slot still works, so it is not null and the later null must come from
	// the body.
	IThread *found = currentThread();
	{
		// A second main-thread object, with no slot left to allocate.
		CWinThread again(OS::selfThread(), OS::threadId());
		EXPECT_EQ(TLSThreadPointer, 0xffffffffu);
		CFunctionBody body([&] {
			ran = true;
			found = currentThread();
		});
		CWinThread thread(&body);
		thread.start();
		thread.wait();
	}
	const std::string console = testing::internal::GetCapturedStdout();
	EXPECT_TRUE(ran) << "the body runs anyway";
	EXPECT_EQ(found, nullptr);
	// Compared in order of delivery. These failures are reported without stopping anything: the
	// thread still starts and runs its body.
	EXPECT_EQ(rec.messages(), (std::vector<std::string>{
		                          "\"TLSThreadPointer!=0xffffffff\" \n",
		                          "\"TlsSetValue (TLSThreadPointer, (void*)this)\" \n",
		                          "\"TLSThreadPointer != 0xffffffff\" \n",
		                          "\"TlsSetValue (TLSThreadPointer, (void*)parent)\" \n",
		                          "\"TLSThreadPointer!=0xffffffff\" \n",
	                          }));
	for (const KVTEST::RecordedLine &l : rec.Lines)
		EXPECT_EQ(l.File, "misc/win_thread.cpp");

	for (pthread_key_t k : taken)
		pthread_key_delete(k);
	// The old slot was never freed and still holds the main thread's object, so restoring its
	// number is enough for currentThread() to find it again.
	TLSThreadPointer = saved;
	EXPECT_TRUE(dynamic_cast<CWinThread *>(currentThread())->isMainThread());
}

TEST(WinThread, UserNameIsTheProcessAccount)
{
	const passwd *entry = getpwuid(geteuid());
	const std::string expected = entry != nullptr ? entry->pw_name : "";
	CEndlessBody body;
	CWinThread thread(&body);
	// This thread was never started: the name does not depend on a running thread.
	EXPECT_EQ(thread.userName(), expected);
	EXPECT_EQ(currentThread()->userName(), expected);
}

TEST(WinProcess, OneProcessObjectWithTheProcessMask)
{
	CWinProcess *process = currentProcess();
	ASSERT_NE(process, nullptr);
	EXPECT_EQ(currentProcess(), process);
	cpu_set_t set;
	CPU_ZERO(&set);
	ASSERT_EQ(sched_getaffinity(getpid(), sizeof(set), &set), 0);
	uint64_t expected = 0;
	for (int cpu = 0; cpu < 64; ++cpu)
	{
		if (CPU_ISSET(cpu, &set))
			expected |= uint64_t(1) << cpu;
	}
	// If the process may use only processors above 63, the 64-bit mask is empty and 1 is expected
	// in its place.
	EXPECT_EQ(process->getAffinity(), expected != 0 ? expected : 1u);
	IProcess *asInterface = process;
	EXPECT_EQ(asInterface->getAffinity(), process->getAffinity());
}
