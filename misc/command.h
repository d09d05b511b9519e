// Console commands: objects registered by name in a process-wide registry
// when they are built, and run with a list of arguments and a log to answer on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "misc/log.h"

namespace KVMISC {

class ICommand
{
public:
	// Registers the command under name. A name already taken keeps its first
	// command; this one stays unregistered, with empty texts, and a stop
	// reports the clash.
	ICommand(const char *commandName, const char *commandHelp, const char *commandArgs);
	// Unregisters the command; a stop reports a command that is not
	// registered.
	virtual ~ICommand();
	ICommand(const ICommand &) = delete;
	ICommand &operator=(const ICommand &) = delete;

	// Runs the command with its arguments (the name not included), writing
	// its answers on log. False means wrong usage: the arguments do not fit.
	virtual bool invoke(const std::vector<std::string> &args, CLog &log) = 0;

	const std::string &commandName() const { return _CommandName; }

	std::string _HelpText;
	std::string _ArgsText;
	int32_t _CommandKind;
	std::string _CommandName;
};

// Name to command, in byte order of the names. Null until the first command is
// built, and deleted again with the last one.
typedef std::map<std::string, ICommand *> TCommandRegistry;
extern TCommandRegistry *CommandRegistry;

// The registered command of that name, or null.
ICommand *findCommand(const std::string &name);

// Splits a command line into words at blanks (spaces and tabs); a pair of
// double quotes groups the blanks between them into one word and is itself
// dropped, so "" is an empty word. False, with a line on log, when a quote is
// left open.
bool splitCommandLine(const std::string &line, std::vector<std::string> &words, CLog &log);

// Runs a command line for a host console: the first word names the command,
// the others are its arguments. Writes "usage: <name> <arguments text>" on
// log when the command refuses its arguments, and "command '<name>' not
// found" when no command has that name. True when the command ran; a blank
// line runs nothing and answers false without writing.
bool executeCommandLine(const std::string &line, CLog &log);

} // namespace KVMISC
