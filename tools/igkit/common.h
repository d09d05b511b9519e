// What the subcommands of igkit share: the exit statuses (docs/igkit.1 lists
// them), the error line, loading an input, writing an output, and formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/igkit/group_load.h"

namespace IGKIT {

enum EStatus
{
	StatusOk = 0,
	// diff: the groups differ; check: warnings only, with --werror; deps:
	// a shape no file provides.
	StatusDifferent = 1,
	// check: errors; deps: a file could not be read.
	StatusErrors = 2,
	StatusUsage = 64,
	// An input that is not a valid group or JSON group.
	StatusBadData = 65,
	// An input that cannot be opened or read.
	StatusNoInput = 66,
	// Memory ran out: the machine's failure, not the input's (the loader
	// bounds what a file can make it allocate by the file's size).
	StatusNoMemory = 71,
	// An output that cannot be written.
	StatusCannotWrite = 73,
};

// Writes "igkit: message" and a newline on standard error; answers status.
int fail(int status, const std::string &message);

// The line of memory that ran out.
constexpr const char *OutOfMemoryLine = "igkit: out of memory\n";

// Writes OutOfMemoryLine on standard error without allocating; answers
// StatusNoMemory.
int outOfMemory();

// Makes run the callback of command, which CLI11 calls once the whole command
// line has parsed; run's exit status lands in status. Out of memory is
// outOfMemory(); another exception run lets through is one error line and
// StatusBadData.
void runWhenParsed(CLI::App &command, int &status, std::function<int()> run);

// The validator of an option that takes one of words.
CLI::IsMember oneOf(std::initializer_list<std::string> words);

// Writes text to path (tools/igkit/files_posix.cpp): an open descriptor of
// the process (/dev/stdout, /dev/fd/N) through it; a regular file, or a
// missing one, through a temporary file in its folder renamed into place, or
// in place where that would not keep the file's links, owner, group or mode
// (through a symbolic link, the file it names); a character device or a FIFO
// that has a reader in place; "-" is standard output. Anything else is
// refused. False, with the reason, when it cannot.
bool writeOutput(const std::string &path, const std::string &text, std::string &reason);

// Receives text in pieces; false when it could not take one.
using TTextWriter = std::function<bool(const char *data, size_t size)>;
// Makes an output through the writer it is given, piece by piece; answers
// false when the writer refused a piece (it need not go on then).
using TOutputProducer = std::function<bool(const TTextWriter &write)>;
// writeOutput of the text produce makes, with the same rules, written as it
// comes: a regular target is replaced only once all of it is written, and a
// failed write leaves it as it was. An exception from produce goes on to
// the caller, with the temporary file removed.
bool writeOutput(const std::string &path, const TOutputProducer &produce, std::string &reason);

// Makes std::cout write through a buffer of igkit's own, which keeps the
// reason of a failed write; main calls it first.
void useStandardOutputBuffer();
// Flushes standard output; false, with the reason, when a write to it
// failed.
bool flushStandardOutput(std::string &reason);

// writeOutput for a command: StatusOk, else the error line and
// StatusCannotWrite.
int writeCommandOutput(const std::string &path, const std::string &text);
int writeCommandOutput(const std::string &path, const TOutputProducer &produce);

// Writes the one line of a group that did not load; answers StatusBadData.
int failedLoad(const std::string &path, const CLoadNote &error);
// Reads and loads an .ig file; on failure writes the one line and sets
// status (StatusNoInput or StatusBadData). bytes, when given, receives the
// file's bytes.
bool loadFileForCommand(const std::string &path, ELoadMode mode, CLoadResult &result, int &status,
                        std::vector<uint8_t> *bytes = nullptr);

// Loads the group file input (ELoadMode::Fast) and writes what convert makes
// of it to output; answers the status of the first step that fails.
int convertFile(const std::string &input, const std::string &output,
                const std::function<std::string(const CLoadResult &)> &convert);

// "CODE: message [path]" of a load failure, the path left out when there is
// none.
std::string loadErrorText(const CLoadNote &error);

// Bytes as the string that holds them.
std::string asText(const std::vector<uint8_t> &bytes);

// A CSV field: quoted, with doubled quotes, when it holds a comma, a quote
// or a line end.
std::string csvField(const std::string &s);

// Text for a terminal: each control byte (below 0x20, and 0x7F) as \xNN,
// so that a stored name cannot drive the terminal.
std::string printable(const std::string &s);

// The length of the UTF-8 sequence at s[i]; 0 when none starts there.
size_t utf8Length(const std::string &s, size_t i);

// Text for a member of a JSON report that is documented as a string: each
// byte that is not part of a UTF-8 sequence as \xNN, as text output shows
// it; the rest unchanged (JSON escapes control bytes itself).
std::string jsonText(const std::string &s);

// A number in messages and reports: as a default std::ostream writes it
// (six significant digits, exponent form for the very large or small).
std::string number(double v);

// True when standard error is a terminal (tools/igkit/terminal_posix.cpp).
bool stderrIsTerminal();

} // namespace IGKIT
