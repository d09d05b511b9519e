#include "misc/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "misc/displayer.h"
#include "misc/os.h"
#include "misc/report_forms.h"

namespace KVMISC {

namespace {

// Indexed by the TLogKind value, so the order of both tables must follow the enumeration.
const char *const KindShortNames[] = {"", "ERR", "WRN", "INF", "DBG", "STT", "AST", "UKN"};
const char *const KindLongNames[] = {"", "Error", "Warning", "Information", "Debug", "Statistic", "Assert", "Unknown"};

const size_t LineBufferSize = 256;

// The line under construction. Kept per thread, so that parts written by
// different threads never mix; on one thread it behaves as one shared line.
struct CPendingLine
{
	std::string Text;
	CLineInfo Info;
};

// Reached through a plain pointer, which no exit destroys: the main thread's
// thread-local objects are destroyed when exit begins, before the global
// destructors that may still write lines.
thread_local CPendingLine *PendingLine = nullptr;

// Gives the line back when its thread ends. At exit it runs before the global
// destructors: a line they write then makes a new one, kept until the end.
struct CPendingLineRelease
{
	~CPendingLineRelease()
	{
		delete PendingLine;
		PendingLine = nullptr;
	}
};
thread_local CPendingLineRelease PendingLineRelease;

CPendingLine &pendingLine()
{
	if (PendingLine == nullptr)
	{
		PendingLine = new CPendingLine;
		// The first use of the release registers its destructor; after it
		// ran, its thread keeps the line made last.
		(void)&PendingLineRelease;
	}
	return *PendingLine;
}

std::atomic<TCallStackCollector> CallStackCollector(nullptr);

// The process name is made on first use and never destroyed: lines written by
// global destructors show it too.
std::string &processNameValue()
{
	static std::string *const name = new std::string;
	return *name;
}
std::atomic<bool> ProcessNameKnown(false);
std::mutex ProcessNameMutex;

// A copy of a displayer list, kept on the stack for the usual few entries.
class CDisplayerList
{
public:
	void assign(const std::vector<IDisplayer *> &from)
	{
		// Up to 8 entries are copied without touching the heap; a ninth moves the whole list to
		// the vector. _Items may point into the object itself, so an instance must not be copied.
		_Count = from.size();
		if (_Count <= InlineCount)
		{
			std::copy(from.begin(), from.end(), _Inline);
			_Items = _Inline;
		}
		else
		{
			_More = from;
			_Items = _More.data();
		}
	}
	void clear() { _Count = 0; }
	IDisplayer *const *begin() const { return _Items; }
	IDisplayer *const *end() const { return _Items + _Count; }

private:
	static const size_t InlineCount = 8;
	IDisplayer *_Inline[InlineCount];
	std::vector<IDisplayer *> _More;
	IDisplayer *const *_Items = _Inline;
	size_t _Count = 0;
};

// Formats into the caller's 256-byte buffer, keeping at most 255 characters.
size_t formatLine(char (&buffer)[LineBufferSize], const char *format, va_list args)
{
	int n = std::vsnprintf(buffer, LineBufferSize, format, args);
	if (n < 0)
	{
		buffer[0] = '\0';
		return 0;
	}
	// vsnprintf returns the length the full text would need, so a text of 300 characters gives 300
	// here and is reported as the 255 that were kept.
	return std::min(static_cast<size_t>(n), LineBufferSize - 1);
}

} // namespace

void setCallStackCollector(TCallStackCollector collector)
{
	CallStackCollector.store(collector, std::memory_order_release);
}

const char *logKindName(int kind, bool longName)
{
	if (kind < KindNone || kind > KindUnknown)
		return "<NotDefined>";
	return longName ? KindLongNames[kind] : KindShortNames[kind];
}

const std::string &logProcessName()
{
	if (!ProcessNameKnown.load(std::memory_order_acquire))
	{
		std::lock_guard<std::mutex> guard(ProcessNameMutex);
		if (!ProcessNameKnown.load(std::memory_order_relaxed))
		{
			std::string &name = processNameValue();
			name = fileNameOf(OS::executablePath(1023));
			// An unknown path is asked again at the next line.
			if (!name.empty())
				ProcessNameKnown.store(true, std::memory_order_release);
		}
	}
	return processNameValue();
}

CLog::CLog(TLogKind kind)
	: _Kind(kind), _PosLine(-1), _PosFile(nullptr), _HasDisplayer(false),
	  _Mutex("LOG" + std::to_string(static_cast<int>(kind))), _PosDepth(0), _PosOwner(std::thread::id())
{
}

// Returns with the lock held, so a line must follow on the same thread, or clearSourcePosition
// must be called. The depth counts nested positions, as when a displayer writes on this log during
// delivery.
void CLog::setSourcePosition(int32_t line, const char *file)
{
	if (noDisplayer())
		return;
	_Mutex.enter();
	_PosOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
	++_PosDepth;
	_PosLine = line;
	_PosFile = file;
}

void CLog::clearSourcePosition()
{
	assertCheck(!noDisplayer());
	// Only the thread that set the position holds the lock; a line written
	// without a position by another thread must not release it.
	if (!ownsPosition() || _PosDepth == 0)
		return;
	_PosFile = nullptr;
	_PosLine = -1;
	// The owner is erased while the lock is still held; done after leave, it could wipe out the id
	// of the next thread to take the lock.
	if (--_PosDepth == 0)
		_PosOwner.store(std::thread::id(), std::memory_order_relaxed);
	_Mutex.leave();
}

void CLog::displayLine(const char *format, ...)
{
	if (noDisplayer())
		return;
	va_list args;
	va_start(args, format);
	displayLineV(format, args);
	va_end(args);
}

void CLog::displayLineV(const char *format, va_list args)
{
	if (noDisplayer())
		return;
	char buffer[LineBufferSize];
	size_t len = formatLine(buffer, format, args);
	// A full buffer gives up its last character for the newline: 300 characters become 254 plus
	// the newline. With 254 characters or fewer, the newline and the terminator still fit behind
	// the text.
	if (len == LineBufferSize - 1)
	{
		buffer[len - 1] = '\n';
	}
	else
	{
		buffer[len] = '\n';
		buffer[len + 1] = '\0';
	}
	processLine(buffer);
}

void CLog::displayPart(const char *format, ...)
{
	if (noDisplayer())
		return;
	va_list args;
	va_start(args, format);
	displayPartV(format, args);
	va_end(args);
}

void CLog::displayPartV(const char *format, va_list args)
{
	if (noDisplayer())
		return;
	char buffer[LineBufferSize];
	formatLine(buffer, format, args);
	processLine(buffer);
}

void CLog::displayUnfiltered(const char *format, ...)
{
	if (noDisplayer())
		return;
	char buffer[LineBufferSize];
	va_list args;
	va_start(args, format);
	formatLine(buffer, format, args);
	va_end(args);
	const CLineInfo empty;
	CDisplayerList list;
	{
		// Copied under the lock and used after it, because std::mutex must not be locked again by
		// a displayer that writes on this log.
		CGuard guard(*this);
		list.assign(_Displayers);
	}
	for (IDisplayer *d : list)
		d->deliver(empty, buffer);
}

void CLog::processLine(const char *text)
{
	const std::string &processName = logProcessName();
	const bool mine = ownsPosition();

	auto freshInfo = [&](CLineInfo &info) {
		info = CLineInfo();
		info.Date = std::time(nullptr);
		info.Kind = _Kind;
		info.ProcessName = processName;
		info.ThreadId = OS::threadId();
		info.FileName = mine ? _PosFile : nullptr;
		info.Line = mine ? _PosLine : -1;
	};

	CPendingLine &pending = pendingLine();
	if (std::strchr(text, '\n') == nullptr)
	{
		if (pending.Text.empty())
		{
			freshInfo(pending.Info);
			pending.Text = text;
		}
		else
		{
			pending.Text += text;
		}
		return;
	}

	// The position and its lock are given up however the line ends.
	struct CPositionRelease
	{
		CLog &Log;
		~CPositionRelease() { Log.clearSourcePosition(); }
	} release{*this};

	CLineInfo info;
	std::string message;
	if (pending.Text.empty())
	{
		freshInfo(info);
		message = text;
	}
	else
	{
		pending.Text += text;
		info = pending.Info;
		message.swap(pending.Text);
	}
	pending.Text.clear();

	// The lists and the filters' verdict are taken at once under their lock,
	// and the line delivered outside it: a displayer may write on this log
	// again.
	CDisplayerList bypass, filtered;
	{
		CGuard guard(*this);
		bypass.assign(_BypassDisplayers);
		if (!_Displayers.empty() && passesFiltersLocked(message.c_str()))
			filtered.assign(_Displayers);
	}
	for (IDisplayer *d : bypass)
		d->deliver(info, message.c_str());

	if (info.Kind == KindError || info.Kind == KindAssert)
	{
		if (TCallStackCollector collect = CallStackCollector.load(std::memory_order_acquire))
			collect(info.CallStackText, 4);
	}

	for (IDisplayer *d : filtered)
		d->deliver(info, message.c_str());
}

// Only the pointer is stored, so the displayer must outlive its use by the log. Duplicates are
// sought in the chosen list only: a displayer attached both ways receives a line twice if it
// passes the filters.
void CLog::attachDisplayer(IDisplayer *displayer, bool bypassFilters)
{
	if (displayer == nullptr)
	{
		logWarning("Trying to add a NULL displayer");
		return;
	}
	bool added = false;
	{
		CGuard guard(*this);
		std::vector<IDisplayer *> &list = bypassFilters ? _BypassDisplayers : _Displayers;
		if (std::find(list.begin(), list.end(), displayer) == list.end())
		{
			list.push_back(displayer);
			// Never cleared again, so a position taken while a displayer was attached can still be
			// released.
			_HasDisplayer.store(true, std::memory_order_release);
			added = true;
		}
	}
	// Warned once the lock is left: the warning may go to this very log.
	if (!added)
		logWarning("Couldn't add the displayer, it was already added");
}

std::vector<IDisplayer *> CLog::displayers() const
{
	CGuard guard(*this);
	return _Displayers;
}

std::vector<IDisplayer *> CLog::bypassDisplayers() const
{
	CGuard guard(*this);
	return _BypassDisplayers;
}

std::vector<std::string> CLog::positiveFilters() const
{
	CGuard guard(*this);
	return _PositiveFilters;
}

std::vector<std::string> CLog::negativeFilters() const
{
	CGuard guard(*this);
	return _NegativeFilters;
}

void CLog::addPositiveFilter(const char *filter)
{
	CGuard guard(*this);
	_PositiveFilters.push_back(filter != nullptr ? filter : "");
}

void CLog::addNegativeFilter(const char *filter)
{
	CGuard guard(*this);
	_NegativeFilters.push_back(filter != nullptr ? filter : "");
}

void CLog::removeFilter(const char *filter)
{
	if (filter == nullptr)
	{
		// Called before the guard is taken, because clearFilters locks the same non-recursive
		// mutex.
		clearFilters();
		return;
	}
	const std::string f(filter);
	CGuard guard(*this);
	// Whole entries are compared, so removing "net" leaves "network" in place.
	_PositiveFilters.erase(std::remove(_PositiveFilters.begin(), _PositiveFilters.end(), f), _PositiveFilters.end());
	_NegativeFilters.erase(std::remove(_NegativeFilters.begin(), _NegativeFilters.end(), f), _NegativeFilters.end());
}

void CLog::clearFilters()
{
	CGuard guard(*this);
	_PositiveFilters.clear();
	_NegativeFilters.clear();
}

// The two lists are copied under separate locks and may stem from different moments. The output
// passes through target's own filters, which can hide some of it.
void CLog::displayFilters(CLog &target)
{
	// Copied first: target may be another log, whose lock is not taken while
	// this one is held.
	const std::vector<std::string> positive = positiveFilters();
	const std::vector<std::string> negative = negativeFilters();
	target.displayLine("Positive Filter(s):");
	for (const std::string &f : positive)
		target.displayLine("'%s'", f.c_str());
	target.displayLine("Negative Filter(s):");
	for (const std::string &f : negative)
		target.displayLine("'%s'", f.c_str());
}

bool CLog::passesFilters(const char *message) const
{
	CGuard guard(*this);
	return passesFiltersLocked(message);
}

// The caller must hold the list lock. A message needs at least one positive match, if there are
// positive filters, and no negative one. With positive "net" and negative "ping", "net up" passes,
// while "disk" and "net ping" do not.
bool CLog::passesFiltersLocked(const char *message) const
{
	const char *m = message != nullptr ? message : "";
	if (!_PositiveFilters.empty())
	{
		bool found = false;
		for (const std::string &f : _PositiveFilters)
		{
			if (std::strstr(m, f.c_str()) != nullptr)
			{
				found = true;
				break;
			}
		}
		if (!found)
			return false;
	}
	for (const std::string &f : _NegativeFilters)
	{
		if (std::strstr(m, f.c_str()) != nullptr)
			return false;
	}
	return true;
}

} // namespace KVMISC
