// A log: a named channel of diagnostic text of one kind. Lines are assembled
// from printf-style parts, stamped with a CLineInfo and handed to the attached
// displayers, through substring filters for the ordinary ones. The displayer
// lists and the filters are kept under the log's lock, so that they may be
// changed while other threads write lines.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "misc/common.h"
#include "misc/mutex.h"

namespace KVMISC {

class IDisplayer;

// Kind of a log and of its lines.
enum TLogKind
{
	KindNone = 0,
	KindError = 1,
	KindWarning = 2,
	KindInformation = 3,
	KindDebug = 4,
	KindStatistic = 5,
	KindAssert = 6,
	KindUnknown = 7
};

// Short ("ERR") or long ("Error") name of a kind; "<NotDefined>" outside 0..7.
const char *logKindName(int kind, bool longName);

// What travels with every delivered line. Absent fields hold the defaults.
struct CLineInfo
{
	std::time_t Date = 0;          // when the line was started; 0 = none
	TLogKind Kind = KindNone;
	std::string ProcessName;       // file-name part of the executable path
	uint32_t ThreadId = 0;         // thread that started the line; 0 = none
	const char *FileName = nullptr; // call site's source file, not owned
	int32_t Line = -1;             // call site's source line; -1 = none
	std::string CallStackText;     // appended for error and assert lines
};

// Appends the calling thread's call stack to text, leaving out the skip
// innermost frames of the reporting machinery.
typedef void (*TCallStackCollector)(std::string &text, int skip);
// The collector that error and assert lines take their call stack from:
// misc/call_stack.cpp installs its own when it is linked, so that the log does
// not stand on the call stacks. Without one, lines carry no stack.
void setCallStackCollector(TCallStackCollector collector);

// The executable's file name, as shown on log lines; computed on first use.
const std::string &logProcessName();

class CLog
{
public:
	explicit CLog(TLogKind kind);
	CLog(const CLog &) = delete;
	CLog &operator=(const CLog &) = delete;

	// Records the call site for the next line and holds the log's lock until
	// that line has been delivered. Does nothing when no displayer is attached.
	void setSourcePosition(int32_t line, const char *file);
	// Forgets the position and releases the lock once.
	void clearSourcePosition();

	// Formats (at most 255 characters), ends the line and delivers it.
	void displayLine(const char *format, ...) KV_PRINTF(2, 3);
	void displayLineV(const char *format, va_list args);
	// Formats a part of a line; the line is delivered once a newline arrives.
	void displayPart(const char *format, ...) KV_PRINTF(2, 3);
	void displayPartV(const char *format, va_list args);
	// Formats and delivers to the filtered displayers with an empty header,
	// without filters or position.
	void displayUnfiltered(const char *format, ...) KV_PRINTF(2, 3);

	void attachDisplayer(IDisplayer *displayer, bool bypassFilters = false);
	bool noDisplayer() const { return !_HasDisplayer.load(std::memory_order_acquire); }

	void addPositiveFilter(const char *filter);
	void addNegativeFilter(const char *filter);
	// Removes every entry equal to filter from both lists; null empties both.
	void removeFilter(const char *filter = nullptr);
	void clearFilters();
	// Writes the filter lists on target.
	void displayFilters(CLog &target);
	bool passesFilters(const char *message) const;

	TLogKind kind() const { return _Kind; }
	// Copies, taken under the lock.
	std::vector<IDisplayer *> displayers() const;
	std::vector<IDisplayer *> bypassDisplayers() const;
	std::vector<std::string> positiveFilters() const;
	std::vector<std::string> negativeFilters() const;

	// Holds the lock of the log's displayer lists and filters for a scope.
	// It is held only to read or change them, never while a line is
	// delivered, so that a displayer may write on any log.
	class CGuard
	{
	public:
		explicit CGuard(const CLog &log) : _Lock(log._ListMutex) { _Lock.lock(); }
		~CGuard() { _Lock.unlock(); }
		CGuard(const CGuard &) = delete;
		CGuard &operator=(const CGuard &) = delete;

	private:
		std::mutex &_Lock;
	};

private:
	bool passesFiltersLocked(const char *message) const;

	// Line assembly and delivery of one formatted text.
	void processLine(const char *text);
	bool ownsPosition() const { return _PosOwner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

	TLogKind _Kind;
	int32_t _PosLine;
	const char *_PosFile;
	std::vector<IDisplayer *> _Displayers;
	std::vector<IDisplayer *> _BypassDisplayers;
	// Set once the first displayer is attached: lines before it cost nothing.
	std::atomic<bool> _HasDisplayer;
	// Held from setSourcePosition to the end of that line.
	CNamedLock _Mutex;
	mutable std::mutex _ListMutex;
	uint32_t _PosDepth;
	// The thread that holds the position; only it may release the lock.
	std::atomic<std::thread::id> _PosOwner;
	std::vector<std::string> _NegativeFilters;
	std::vector<std::string> _PositiveFilters;
};

} // namespace KVMISC
