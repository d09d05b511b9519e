#include "misc/win_thread.h"

#include "misc/common.h"
#include "misc/os.h"
#include "misc/report_forms.h"

namespace KVMISC {

uint32_t TLSThreadPointer = 0xffffffff;

CWinThread::CWinThread(OS::TThreadHandle threadHandle, uint32_t threadId)
	: _Body(nullptr), _ThreadHandle(threadHandle), _ThreadId(threadId), _MainThread(true)
{
	TLSThreadPointer = OS::allocThreadSlot();
	assertCheck(TLSThreadPointer!=0xffffffff);
	// Evaluated before the check: the slot must be set even at a silenced site.
	const bool slotSet = OS::setThreadSlot(TLSThreadPointer, this);
	assertCheckAt(__FILE__, __LINE__, slotSet, "TlsSetValue (TLSThreadPointer, (void*)this)");
}

CWinThread::CWinThread(IThreadBody *body) : _Body(body), _ThreadHandle(nullptr), _ThreadId(0), _MainThread(false) {}

CWinThread::~CWinThread()
{
	if (_MainThread)
	{
		assertCheck(TLSThreadPointer!=0xffffffff);
		OS::freeThreadSlot(TLSThreadPointer);
		TLSThreadPointer = 0xffffffff;
		OS::closeThread(_ThreadHandle);
		_ThreadHandle = nullptr;
	}
	else if (_ThreadHandle != nullptr)
	{
		// A thread destroying its own object cannot end itself from here: it
		// is left to finish its body.
		if (OS::isCallingThread(_ThreadHandle))
		{
			OS::closeThread(_ThreadHandle);
			_ThreadHandle = nullptr;
		}
		else
		{
			terminate();
		}
	}
}

void CWinThread::threadEntry(void *argument)
{
	CWinThread *parent = static_cast<CWinThread *>(argument);
	assertCheck(TLSThreadPointer != 0xffffffff);
	const bool slotSet = OS::setThreadSlot(TLSThreadPointer, parent);
	assertCheckAt(__FILE__, __LINE__, slotSet, "TlsSetValue (TLSThreadPointer, (void*)parent)");
	parent->_Body->run();
}

void CWinThread::start()
{
	if (_Body == nullptr)
		throw EThread("Cannot start a thread without a body");
	if (_ThreadHandle != nullptr)
		throw EThread("Cannot start a thread that is already started");
	// The handle and the id are stored before the body runs, so that the body
	// may use them.
	if (!OS::createThread(threadEntry, this, _ThreadHandle, _ThreadId))
		throw EThread("Cannot create new thread");
}

void CWinThread::terminate()
{
	if (_ThreadHandle == nullptr)
		return;
	// The handle stays with a thread that ends itself, so that wait can still
	// collect it.
	if (OS::isCallingThread(_ThreadHandle))
		OS::exitThread();
	OS::terminateThread(_ThreadHandle);
	_ThreadHandle = nullptr;
}

void CWinThread::wait()
{
	if (_ThreadHandle == nullptr)
		return;
	OS::waitThread(_ThreadHandle);
	_ThreadHandle = nullptr;
}

bool CWinThread::setAffinity(uint64_t mask)
{
	if (_ThreadHandle == nullptr)
		return false;
	return OS::setThreadAffinity(_ThreadHandle, mask);
}

uint64_t CWinThread::getAffinity()
{
	if (_ThreadHandle == nullptr)
		return 1;
	// The system reads the mask directly: it need not be set and restored.
	uint64_t old = OS::threadAffinity(_ThreadHandle);
	assertCheck(old != 0);
	return old != 0 ? old : 1;
}

std::string CWinThread::userName()
{
	return OS::userName();
}

IThread *currentThread()
{
	return static_cast<CWinThread *>(OS::threadSlot(TLSThreadPointer));
}

uint64_t CWinProcess::getAffinity()
{
	uint64_t mask = OS::processAffinity(_ProcessHandle);
	return mask != 0 ? mask : 1;
}

CWinProcess *currentProcess()
{
	// Built on first use, so that static initialisers of other modules may
	// already ask for it.
	static CWinProcess process(OS::currentProcessId());
	return &process;
}

namespace {

CWinThread MainThreadObject(OS::selfThread(), OS::threadId());
[[maybe_unused]] CWinProcess *const ProcessObject = currentProcess();

} // namespace

} // namespace KVMISC
