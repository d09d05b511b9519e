// Standard output and error without the C stream in between: one block goes to
// the system in one call, for programs that hand over every line before the
// next and for the last words of a process whose memory has run out.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace KVMISC {

// Writes the size bytes of data to the process's standard output, retrying
// partial and interrupted writes. 0 once everything is written, else the
// errno of the refused write (nothing more is tried then). Flush stdout (and
// so std::cout) before the first call when both are used.
int writeStandardOutput(const char *data, size_t size);

// Whether standard output is a pipe or socket whose reader has gone away,
// found without writing: for a refusal whose errno was not kept.
bool standardOutputReaderGone();

// Writes the zero-terminated texts one after the other to standard error, in
// one system call when the system takes them whole, retrying partial and
// interrupted writes. Allocates nothing, so it serves when memory has run out;
// at most 8 texts, further ones are dropped. Errors are ignored: there is
// nowhere left to report them.
void writeStandardError(std::initializer_list<const char *> texts);

// Ends the process the way a writer to a pipe without a reader ends by
// default, by SIGPIPE, also when the signal was ignored or blocked (so the
// write gave EPIPE instead).
[[noreturn]] void endByBrokenPipe();

// Ends the process at once with the exit status, without exit handlers or
// static destructors, which may need memory that is not there.
[[noreturn]] void endProcessNow(int status);

// Makes std::terminate, when a std::bad_alloc is what ended the program (out
// of memory where nothing catches it: a start-up object, a worker thread, a
// static destructor), write line on standard error and end the process at
// once with status; any other cause goes on to the handler that was there.
// For a program's first start-up object, before the libraries' own are made.
// line must live until the process ends.
void endOnOutOfMemory(const char *line, int status);

} // namespace KVMISC
