/*
 * Keeps recent log lines as formatted strings in a deque and replays them on demand. While
 * _Recording is set, render adds one entry per call; writeTo sends the entries and then the call
 * stack to a log, and the two append methods add the entries to a caller's string. Those three
 * readers hold _DisplayerMutex while they touch the deque, whereas render takes no lock of its
 * own.
 */
#include "misc/mem_displayer.h"

#include "misc/report_forms.h"

namespace KVMISC {

namespace {

const char *const Dashes78 = "------------------------------------------------------------------------------\n";

void banner(CLog &log, const char *title)
{
	log.displayUnfiltered("%s", Dashes78);
	log.displayUnfiltered("%s", title);
	log.displayUnfiltered("%s", Dashes78);
}

} // namespace

void (*CMemDisplayer::StackWriter)(CLog &log) = nullptr;

CMemDisplayer::CMemDisplayer(const char *displayerName)
	: IDisplayer(displayerName), _Recording(true), _NeedStartLine(true), _MaxLines(0)
{
	setMaxLines(50);
}

void CMemDisplayer::render(const CLineInfo &info, const char *message)
{
	if (!_Recording)
		return;
	std::string entry;
	if (_NeedStartLine)
	{
		// The starting text shares an entry with the first recorded line, so both are dropped
		// together.
		entry = logStartingText();
		_NeedStartLine = false;
	}
	entry += fileLineText(info, message);
	while (_History.size() > _MaxLines)
		_History.pop_front();
	_History.push_back(std::move(entry));
}

void CMemDisplayer::writeTo(CLog *log)
{
	if (log == nullptr)
	{
		setupDebug(nullptr, true);
		log = InfoLog;
	}
	banner(*log, "----------------------------------------- display MemDisplayer history -------\n");
	// Copy first: writing may come back into this displayer through the log.
	std::deque<std::string> entries;
	{
		std::lock_guard<CNamedLock> guard(*_DisplayerMutex);
		entries = _History;
	}
	for (const std::string &entry : entries)
		log->displayUnfiltered("%s", entry.c_str());
	banner(*log, "----------------------------------------- display MemDisplayer callstack -----\n");
	if (StackWriter != nullptr)
		StackWriter(*log);
	banner(*log, "----------------------------------------- end of MemDisplayer display --------\n");
}

void CMemDisplayer::appendHistoryTo(std::string &text) const
{
	std::lock_guard<CNamedLock> guard(*_DisplayerMutex);
	for (const std::string &entry : _History)
		text += entry;
}

bool CMemDisplayer::tryAppendHistoryTo(std::string &text) const
{
	if (!_DisplayerMutex->tryEnterUnheld())
		return false;
	// The successful try already holds the mutex; adopt_lock makes the guard only release it, even
	// when an append throws.
	std::lock_guard<CNamedLock> guard(*_DisplayerMutex, std::adopt_lock);
	for (const std::string &entry : _History)
		text += entry;
	return true;
}

} // namespace KVMISC
