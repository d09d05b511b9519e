// The memory history: the most recent log lines kept in memory, written out
// on demand and inside fault reports.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "misc/displayer.h"

namespace KVMISC {

class CMemDisplayer : public IDisplayer
{
public:
	explicit CMemDisplayer(const char *displayerName = "");

	void setMaxLines(uint32_t maxLines) { _MaxLines = maxLines; }

	// Writes the history and the calling thread's call stack between banners
	// on log, or on InfoLog when log is null.
	void writeTo(CLog *log = nullptr);
	// Writes the calling thread's call stack on log for writeTo:
	// misc/call_stack.cpp installs its own when it is linked, so that the
	// displayers do not stand on the call stacks. Without one the stack part
	// stays empty.
	static void (*StackWriter)(CLog &log);
	// Appends every entry, oldest first.
	void appendHistoryTo(std::string &text) const;
	// The same when no thread holds the history's lock, the calling one
	// included; false, appending nothing, otherwise.
	bool tryAppendHistoryTo(std::string &text) const;

	const std::deque<std::string> &history() const { return _History; }

	// Cleared by the caller of writeTo so that the dump does not feed back
	// into the history.
	bool _Recording;

protected:
	void render(const CLineInfo &info, const char *message) override;

private:
	bool _NeedStartLine;
	std::deque<std::string> _History;
	uint32_t _MaxLines;
};

} // namespace KVMISC
