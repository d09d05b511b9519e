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

#include "ig/files.h"
#include "ig/group_load.h"
#include "ig/text.h"

// The command line is built on the format library.
namespace IGKIT {
using namespace KVIG;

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


// Bytes as the string that holds them.
std::string asText(const std::vector<uint8_t> &bytes);

// A CSV field: quoted, with doubled quotes, when it holds a comma, a quote
// or a line end.
std::string csvField(const std::string &s);


// True when standard error is a terminal (tools/igkit/terminal_posix.cpp).
bool stderrIsTerminal();

} // namespace IGKIT
