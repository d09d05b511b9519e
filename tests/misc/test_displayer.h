// A displayer for tests: records every delivered line with a copy of its info.
#pragma once

#include <string>
#include <vector>

#include "misc/displayer.h"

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

} // namespace KVTEST
