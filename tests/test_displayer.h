// Displayers for tests: one records every delivered line with a copy of its
// info; one stands for the person who ticks a report's ignore box.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "misc/debug.h"
#include "misc/displayer.h"
#include "misc/mem_displayer.h"

namespace KVTEST {

struct RecordedLine
{
	KVMISC::CLineInfo Info;
	std::string File; // copy of Info.FileName, empty when absent
	bool HasFile = false;
	std::string Message;
};

class CRecordingDisplayer : public KVMISC::IDisplayer
{
public:
	explicit CRecordingDisplayer(const char *name = "TEST") : KVMISC::IDisplayer(name) {}

	std::vector<RecordedLine> Lines;

	std::vector<std::string> messages() const
	{
		std::vector<std::string> out;
		for (const RecordedLine &l : Lines)
			out.push_back(l.Message);
		return out;
	}

protected:
	void render(const KVMISC::CLineInfo &info, const char *message) override
	{
		RecordedLine line;
		line.Info = info;
		line.HasFile = info.FileName != nullptr;
		if (line.HasFile)
			line.File = info.FileName;
		line.Info.FileName = nullptr;
		line.Message = message;
		Lines.push_back(line);
	}
};

// The recorder attached (filtered) to one of the process-wide logs, made at
// the first call after the set-up; pass the log variable, e.g. recordLog(AssertLog).
inline CRecordingDisplayer &recordLog(KVMISC::CLog *const &log)
{
	static std::map<const void *, CRecordingDisplayer *> recorders;
	CRecordingDisplayer *&rec = recorders[&log];
	if (rec == nullptr)
	{
		KVMISC::setupDebug(nullptr, true);
		rec = new CRecordingDisplayer("RECORD");
		log->attachDisplayer(rec, false);
	}
	return *rec;
}

// Stands for the person at the report who ticks "Don't display this report
// again": sets the box while the line is delivered.
class CTickingDisplayer : public KVMISC::IDisplayer
{
public:
	CTickingDisplayer() : KVMISC::IDisplayer("TICK") {}

protected:
	void render(const KVMISC::CLineInfo &, const char *) override
	{
		if (KVMISC::TheMsgBoxDisplayer != nullptr)
			KVMISC::TheMsgBoxDisplayer->_IgnoreAgain = true;
	}
};

} // namespace KVTEST
