// The platform layer: every operating-system facility the libraries use, behind
// one small interface. misc/os_posix.cpp implements it for Linux; no other file
// of the libraries includes system headers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace KVMISC {
namespace OS {

// Operating-system id of the calling thread.
uint32_t threadId();

// Full path of the running executable, at most maxLength characters; empty
// when the system cannot tell.
std::string executablePath(size_t maxLength = 1023);

// Current working directory, empty when it cannot be read or is longer than
// bufferSize - 1 characters.
std::string currentDirectory(size_t bufferSize = 1024);

// True when a debugger (a tracer) is attached to the process.
bool debuggerPresent();

// Breakpoint trap: stops in an attached debugger; without one the platform's
// default action for the trap ends the process.
void breakpoint();

// Ends the process at once with status, running no exit handlers and
// flushing no stream: the way out of a signal handler.
[[noreturn]] void exitNow(int status);

// Converts a C time value to broken-down local time; false when it cannot.
bool localTime(std::time_t t, std::tm &out);

// Opens path for reading, only when it names a regular file, and without ever
// waiting: a FIFO, a socket, a device or a directory answers null at once, as
// does a path that cannot be opened.
std::FILE *openRegularFile(const std::string &path);
// The size of the regular file at path; false for anything else (a missing
// path, a directory, a FIFO, a device).
bool regularFileSize(const std::string &path, uint64_t &size);

// Writes text on the error output with plain writes, nothing buffered.
void writeErrorOutput(const std::string &text);

// What a path names, symbolic links followed.
enum TPathKind
{
	PathMissing,
	PathRegular,
	PathDirectory,
	PathFifo,
	PathDevice,
	PathSocket,
	PathOther
};
TPathKind pathKind(const std::string &path);
// "a directory", "a FIFO", "a device", "a socket", "not a file"; empty for a
// regular or missing file.
const char *pathKindText(TPathKind kind);

// Appends size bytes to the regular file at path, created when missing. It
// never opens anything but a regular file and never waits: a FIFO, a device,
// a socket or a directory is left alone. Answers what the path named
// (PathRegular when the file was created); written tells whether every byte
// went out.
TPathKind appendToRegularFile(const std::string &path, const char *data, size_t size, bool &written);
// Empties the regular file at path, created when missing, on the same rules;
// done tells whether it was.
TPathKind emptyRegularFile(const std::string &path, bool &done);

// Shared modules loaded at run time: the handle of the module at path, or
// null when it cannot be loaded (missing, or one of its own libraries
// missing). Modules stay loaded until the process ends.
void *loadModule(const std::string &path);
// The address of an exported name of a loaded module; null when absent.
void *moduleSymbol(void *module, const char *name);

// Starts a helper process that outlives the caller if need be: setUp(arg)
// runs in it first; when it answers true, serve(arg) runs until it returns,
// and the helper ends. The helper is detached from the caller's session,
// standard streams and other open files. Answers whether setUp succeeded
// within timeoutMs milliseconds.
bool startDetached(bool (*setUp)(void *), void (*serve)(void *), void *arg, unsigned timeoutMs);

// The controlling terminal, for interactive reports. A terminal is opened with
// echo and line buffering off, so that single keys can be read, and restored
// on close.
class CTerminal
{
public:
	CTerminal();
	~CTerminal();
	CTerminal(const CTerminal &) = delete;
	CTerminal &operator=(const CTerminal &) = delete;

	// Opens the controlling terminal; false when the process has none.
	bool open();
	bool isOpen() const { return _Fd >= 0; }
	void write(const std::string &text);
	// Next byte typed, or -1 at end of input or on error.
	int readKey();
	void close();

private:
	int _Fd;
	bool _Restore;
	unsigned char _Saved[128]; // the terminal's settings before open
};

} // namespace OS
} // namespace KVMISC
