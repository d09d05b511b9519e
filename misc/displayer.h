// Displayers: the output sinks of the logs. Each turns a delivered line and
// its CLineInfo into its own layout: the console, an appended log file with
// size-based rotation, and the report shown for failed checks.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "misc/log.h"
#include "misc/mutex.h"
#include "misc/os.h"

namespace KVMISC {

// Base of every displayer. Logs reach it only through deliver, which renders
// one line at a time under the displayer's own lock.
class IDisplayer
{
public:
	explicit IDisplayer(const char *displayerName);
	virtual ~IDisplayer();
	IDisplayer(const IDisplayer &) = delete;
	IDisplayer &operator=(const IDisplayer &) = delete;

	// Renders the line; an exception raised while rendering is dropped.
	void deliver(const CLineInfo &info, const char *message);

	const std::string &displayerName() const { return _DisplayerName; }

	// The date in local time as "%Y/%m/%d %H:%M:%S", in a buffer of the
	// calling thread that the next call overwrites.
	static const char *dateText(std::time_t date);
	// "\nLog Starting [<now>]\n", in a buffer of the calling thread.
	static const char *logStartingText();
	// The layout shared by the log file and the memory history.
	static std::string fileLineText(const CLineInfo &info, const char *message);

protected:
	virtual void render(const CLineInfo &info, const char *message) = 0;

	std::string _DisplayerName;
	std::unique_ptr<CNamedLock> _DisplayerMutex;
};

// Writes lines on standard output.
class CStdDisplayer : virtual public IDisplayer
{
public:
	explicit CStdDisplayer(const char *displayerName = "") : IDisplayer(displayerName) {}

	static std::string consoleLineText(const CLineInfo &info, const char *message);

protected:
	void render(const CLineInfo &info, const char *message) override;
};

// Appends lines to a text file, opened and closed for every line, and moves a
// file past 5000000 bytes aside to the first free numbered name. Only a
// regular file is written, never waited on: a name that is a FIFO, a device
// or a directory is said once on the error output and left alone.
class CFileDisplayer : virtual public IDisplayer
{
public:
	CFileDisplayer(const std::string &fileName, bool eraseLastLog, const char *displayerName);

	// Sets the file; with eraseLastLog, empties it first.
	void setParam(const std::string &fileName, bool eraseLastLog = false);
	const std::string &fileName() const { return _LogFileName; }

	static const uint32_t MaxLogFileSize = 5000000;

	// Called whenever a file displayer's file is set, so that the set-up can
	// follow the default log file's name; none by default.
	static void (*FileNameSet)(const CFileDisplayer &displayer);

protected:
	void render(const CLineInfo &info, const char *message) override;

private:
	void sayNotWritten(OS::TPathKind kind);

	std::string _LogFileName;
	bool _NeedStartLine;
	std::string _NotWrittenName; // the name last said not to be written
};

// Shows failed checks and fatal errors to the person at the screen: a copy of
// the line for the clipboard and the interactive report.
class CMsgBoxDisplayer : virtual public IDisplayer
{
public:
	explicit CMsgBoxDisplayer(const char *displayerName = "") : IDisplayer(displayerName), _IgnoreAgain(false) {}

	// The state of the "Don't display this report again" box.
	bool _IgnoreAgain;

	static std::string clipboardText(const CLineInfo &info, const char *message);
	static std::string reportBody(const CLineInfo &info, const char *message);
	static std::string reportSubject(const CLineInfo &info);
	static std::string reportTitle(const CLineInfo &info);

protected:
	void render(const CLineInfo &info, const char *message) override;
};

} // namespace KVMISC
