/*
 * Keeps a process-wide table of named commands and runs text lines against it. Constructing a
 * command object enters it in the table and destroying it takes it out, so the static instances at
 * the end of the source make the built-in commands available. executeCommandLine splits a line
 * into words, looks up the first one and passes the rest to that object's invoke, whose false
 * result brings up a usage line. Most built-in commands work on the filters of the process logs,
 * and run the diagnostic set-up before they touch a log.
 */
#include "misc/command.h"

#include "misc/mem_displayer.h"
#include "misc/os.h"
#include "misc/report_forms.h"

namespace KVMISC {

// Constant-initialised, so that commands built by static initialisers of any
// module find it null or valid, never unset.
TCommandRegistry *CommandRegistry = nullptr;

// Registers the object under its name. The table holds a plain pointer and does not own the
// command, so the object has to stay alive until its destructor removes the entry.
ICommand::ICommand(const char *commandName, const char *commandHelp, const char *commandArgs) : _CommandKind(0)
{
	// Created by whichever command is constructed first, since the order of static initialisers
	// across modules is not fixed.
	if (CommandRegistry == nullptr)
		CommandRegistry = new TCommandRegistry;
	// A null name is turned into an empty string, because std::string cannot be built from a null
	// pointer.
	const std::string name(commandName != nullptr ? commandName : "");
	if (CommandRegistry->find(name) == CommandRegistry->end())
	{
		_HelpText = commandHelp != nullptr ? commandHelp : "";
		_ArgsText = commandArgs != nullptr ? commandArgs : "";
		// The kind stays 0 for a command refused as a duplicate and becomes 1 once the name is
		// accepted.
		_CommandKind = 1;
		_CommandName = name;
		(*CommandRegistry)[name] = this;
	}
	else
	{
		// The first holder of the name keeps its entry; this object stays out of the table, with
		// its name and texts not filled in.
		stopCheckMsg("There are 2 commands that have the same name in the project (command name '%s'), skip the "
		             "second definition",
		             name.c_str());
	}
}

ICommand::~ICommand()
{
	if (CommandRegistry == nullptr)
	{
		stopCheck();
		return;
	}
	// By value: a command refused as a duplicate has no name of its own.
	for (TCommandRegistry::iterator it = CommandRegistry->begin(); it != CommandRegistry->end(); ++it)
	{
		if (it->second == this)
		{
			// The erase invalidates the iterator, and the table itself may go next, so the loop
			// must be left by the return below rather than continued.
			CommandRegistry->erase(it);
			if (CommandRegistry->empty())
			{
				// The last command to go takes the table with it. Resetting the pointer lets
				// findCommand answer null and a later constructor start a new table.
				delete CommandRegistry;
				CommandRegistry = nullptr;
			}
			return;
		}
	}
	// Reached when no entry points to this object, as for a command refused as a duplicate.
	stopCheck();
}

// Null when the name is unknown or when no table exists. The result still belongs to whoever
// created the command.
ICommand *findCommand(const std::string &name)
{
	if (CommandRegistry == nullptr)
		return nullptr;
	TCommandRegistry::const_iterator it = CommandRegistry->find(name);
	return it != CommandRegistry->end() ? it->second : nullptr;
}

// Splits at blanks and tabs outside quotes. Quotes are dropped and do not end a word: the line a
// "b c"d "" gives three words, a, then b cd, then an empty one.
bool splitCommandLine(const std::string &line, std::vector<std::string> &words, CLog &log)
{
	words.clear();
	std::string word;
	// Kept apart from the word's text so that a pair of quotes with nothing between them still
	// counts as a word, while a run of blanks adds none.
	bool inWord = false;
	bool quoted = false;
	for (char c : line)
	{
		if (c == '"')
		{
			quoted = !quoted;
			inWord = true;
		}
		else if (!quoted && (c == ' ' || c == '\t'))
		{
			if (inWord)
				words.push_back(word);
			word.clear();
			inWord = false;
		}
		else
		{
			word += c;
			inWord = true;
		}
	}
	if (quoted)
	{
		log.displayLine("unterminated quote in command line");
		// The words found before the open quote are discarded, so the caller never sees part of a
		// line.
		words.clear();
		return false;
	}
	// The last word has no blank after it to trigger the push in the loop.
	if (inWord)
		words.push_back(word);
	return true;
}

// True only when a command was found and accepted its arguments. A blank line gives false without
// a message; a quote left open has already been reported by splitCommandLine.
bool executeCommandLine(const std::string &line, CLog &log)
{
	std::vector<std::string> words;
	if (!splitCommandLine(line, words, log) || words.empty())
		return false;
	// Copied before the erase, which shifts the arguments to the front; invoke then sees args[0]
	// as the first real argument.
	const std::string name = words.front();
	words.erase(words.begin());
	ICommand *command = findCommand(name);
	if (command == nullptr)
	{
		log.displayLine("command '%s' not found", name.c_str());
		return false;
	}
	if (!command->invoke(words, log))
	{
		log.displayLine("usage: %s %s", command->_CommandName.c_str(), command->_ArgsText.c_str());
		return false;
	}
	return true;
}

namespace {

// The filter commands work on the process-wide logs, which exist only once the
// diagnostic set-up has run: they run it first.
CLog &processLog(CLog *const &log)
{
	// The log pointer arrives by reference and is read after the set-up, so a value it gets during
	// the set-up is the one used.
	setupDebug(nullptr, true);
	return *log;
}

class displayMemlogClass : public ICommand
{
public:
	displayMemlogClass()
		: ICommand("displayMemlog", "displays the last N line of the log in memory", "[<NbLines>]")
	{
	}

	// The line count is accepted and not used: the whole history is written.
	bool invoke(const std::vector<std::string> &args, CLog &log) override
	{
		if (args.size() > 1)
			return false;
		if (TheMemDisplayer == nullptr)
			return false;
		// The flag is down while the history is written out, and ends up true whatever it was
		// before.
		TheMemDisplayer->_Recording = false;
		TheMemDisplayer->writeTo(&log);
		TheMemDisplayer->_Recording = true;
		return true;
	}
};

class resetFiltersClass : public ICommand
{
public:
	resetFiltersClass() : ICommand("resetFilters", "disable all filters on Kivo loggers", "[debug|info|warning|error|assert]")
	{
	}

	bool invoke(const std::vector<std::string> &args, CLog &) override
	{
		if (args.size() > 1)
			return false;
		// Called directly rather than through processLog, since several log pointers are used
		// below.
		setupDebug(nullptr, true);
		if (args.empty())
		{
			DebugLog->clearFilters();
			InfoLog->clearFilters();
			WarningLog->clearFilters();
			ErrorLog->clearFilters();
			AssertLog->clearFilters();
			return true;
		}
		const std::string &which = args[0];
		if (which == "debug")
			DebugLog->clearFilters();
		else if (which == "info")
			InfoLog->clearFilters();
		else if (which == "warning")
			WarningLog->clearFilters();
		else if (which == "error")
			ErrorLog->clearFilters();
		else if (which == "assert")
			AssertLog->clearFilters();
		return true;
	}
};

// The filter commands of one log, given by the address of its pointer. Adding
// a positive or a negative filter differs only in the operation called.
class CAddFilterCommand : public ICommand
{
public:
	// The signature shared by the two add operations, which lets one invoke serve both kinds of
	// filter.
	typedef void (CLog::*TAddFilter)(const char *);

	CAddFilterCommand(const char *name, const char *help, CLog *const &log, TAddFilter add)
		: ICommand(name, help, "<filterstr>"), _Log(log), _Add(add)
	{
	}

	bool invoke(const std::vector<std::string> &args, CLog &) override
	{
		if (args.size() != 1)
			return false;
		(processLog(_Log).*_Add)(args[0].c_str());
		return true;
	}

private:
	// A reference to the global pointer, not a copy of it: the commands are built during static
	// initialisation, when the logs may not exist yet.
	CLog *const &_Log;
	TAddFilter _Add;
};

class CAddPositiveFilterCommand : public CAddFilterCommand
{
public:
	CAddPositiveFilterCommand(const char *name, const char *help, CLog *const &log)
		: CAddFilterCommand(name, help, log, &CLog::addPositiveFilter)
	{
	}
};

class CAddNegativeFilterCommand : public CAddFilterCommand
{
public:
	CAddNegativeFilterCommand(const char *name, const char *help, CLog *const &log)
		: CAddFilterCommand(name, help, log, &CLog::addNegativeFilter)
	{
	}
};

class CRemoveFilterCommand : public ICommand
{
public:
	CRemoveFilterCommand(const char *name, const char *help, CLog *const &log)
		: ICommand(name, help, "[<filterstr>]"), _Log(log)
	{
	}

	bool invoke(const std::vector<std::string> &args, CLog &) override
	{
		if (args.size() > 1)
			return false;
		// Without an argument removeFilter receives a null pointer, which differs from an empty
		// string typed as a pair of quotes.
		processLog(_Log).removeFilter(args.empty() ? nullptr : args[0].c_str());
		return true;
	}

private:
	CLog *const &_Log;
};

class CDisplayFilterCommand : public ICommand
{
public:
	CDisplayFilterCommand(const char *name, const char *help, CLog *const &log)
		: ICommand(name, help, ""), _Log(log)
	{
	}

	// The filters of the log bound at construction are written to the caller's log, which is the
	// parameter here.
	bool invoke(const std::vector<std::string> &args, CLog &log) override
	{
		if (!args.empty())
			return false;
		processLog(_Log).displayFilters(log);
		return true;
	}

private:
	CLog *const &_Log;
};

class addPositiveFilterDebugClass : public CAddPositiveFilterCommand
{
public:
	addPositiveFilterDebugClass()
		: CAddPositiveFilterCommand("addPositiveFilterDebug", "add a positive filter on DebugLog", DebugLog)
	{
	}
};

class addNegativeFilterDebugClass : public CAddNegativeFilterCommand
{
public:
	addNegativeFilterDebugClass()
		: CAddNegativeFilterCommand("addNegativeFilterDebug", "add a negative filter on DebugLog", DebugLog)
	{
	}
};

class removeFilterDebugClass : public CRemoveFilterCommand
{
public:
	removeFilterDebugClass() : CRemoveFilterCommand("removeFilterDebug", "remove a filter on DebugLog", DebugLog) {}
};

class displayFilterDebugClass : public CDisplayFilterCommand
{
public:
	displayFilterDebugClass() : CDisplayFilterCommand("displayFilterDebug", "display filter on DebugLog", DebugLog) {}
};

class addPositiveFilterInfoClass : public CAddPositiveFilterCommand
{
public:
	addPositiveFilterInfoClass()
		: CAddPositiveFilterCommand("addPositiveFilterInfo", "add a positive filter on InfoLog", InfoLog)
	{
	}
};

class addNegativeFilterInfoClass : public CAddNegativeFilterCommand
{
public:
	addNegativeFilterInfoClass()
		: CAddNegativeFilterCommand("addNegativeFilterInfo", "add a negative filter on InfoLog", InfoLog)
	{
	}
};

class removeFilterInfoClass : public CRemoveFilterCommand
{
public:
	removeFilterInfoClass() : CRemoveFilterCommand("removeFilterInfo", "remove a filter on InfoLog", InfoLog) {}
};

// Without an argument the filters go to the caller's log; with one, to the
// process log it names.
class displayFilterInfoClass : public ICommand
{
public:
	displayFilterInfoClass() : ICommand("displayFilterInfo", "display filter on InfoLog", "[d|i|w|e]") {}

	bool invoke(const std::vector<std::string> &args, CLog &log) override
	{
		if (args.size() > 1)
			return false;
		// Has to come before the target is chosen: it runs the set-up, and the other log pointers
		// are read afterwards.
		CLog &info = processLog(InfoLog);
		if (args.empty())
		{
			info.displayFilters(log);
			return true;
		}
		const std::string &which = args[0];
		CLog *target = nullptr;
		if (which == "d")
			target = DebugLog;
		else if (which == "i")
			target = InfoLog;
		else if (which == "w")
			target = WarningLog;
		else if (which == "e")
			target = ErrorLog;
		// An unknown letter ends here and brings up the usage line. With w, for example, InfoLog's
		// filters are written to WarningLog.
		if (target == nullptr)
			return false;
		info.displayFilters(*target);
		return true;
	}
};

class addPositiveFilterWarningClass : public CAddPositiveFilterCommand
{
public:
	addPositiveFilterWarningClass()
		: CAddPositiveFilterCommand("addPositiveFilterWarning", "add a positive filter on WarningLog", WarningLog)
	{
	}
};

class addNegativeFilterWarningClass : public CAddNegativeFilterCommand
{
public:
	addNegativeFilterWarningClass()
		: CAddNegativeFilterCommand("addNegativeFilterWarning", "add a negative filter on WarningLog", WarningLog)
	{
	}
};

class removeFilterWarningClass : public CRemoveFilterCommand
{
public:
	removeFilterWarningClass()
		: CRemoveFilterCommand("removeFilterWarning", "remove a filter on WarningLog", WarningLog)
	{
	}
};

class displayFilterWarningClass : public CDisplayFilterCommand
{
public:
	displayFilterWarningClass()
		: CDisplayFilterCommand("displayFilterWarning", "display filter on WarningLog", WarningLog)
	{
	}
};

// The test assertion and the test stop: each call site of its own, with its
// own ignore flag, so that the report's "Don't display this report again"
// silences the command.
class assertClass : public ICommand
{
public:
	assertClass() : ICommand("assert", "generate a failed assert", "") {}

	bool invoke(const std::vector<std::string> &args, CLog &) override
	{
		if (!args.empty())
			return false;
		// Static, so the flag lasts from one invocation to the next; once it is true the command
		// succeeds without a report.
		static bool ignoreNextTime = false;
		if (ignoreNextTime)
			return true;
		// The break is made here, in the command's own code, when the report function returns
		// true.
		if (assertFailedMsg(ignoreNextTime, __FILE__, __LINE__, "false", "Assert generated by the assert command"))
			OS::breakpoint();
		return true;
	}
};

class stopClass : public ICommand
{
public:
	stopClass() : ICommand("stop", "generate a stop", "") {}

	bool invoke(const std::vector<std::string> &args, CLog &) override
	{
		if (!args.empty())
			return false;
		static bool ignoreNextTime = false;
		if (ignoreNextTime)
			return true;
		if (stopFailedMsg(ignoreNextTime, __FILE__, __LINE__, "Stop generated by the stop command"))
			OS::breakpoint();
		return true;
	}
};

class helpClass : public ICommand
{
public:
	helpClass()
		: ICommand("help", "display help on a specific variable/commands or on all variables and commands",
		           "[<variable>|<command>]")
	{
	}

	bool invoke(const std::vector<std::string> &args, CLog &log) override
	{
		if (args.size() > 1)
			return false;
		if (args.empty())
		{
			// The table exists at this point, because executeCommandLine found this command in it.
			// Names are padded to 15 columns, so stop is followed by 11 blanks; longer names are
			// not cut.
			for (const TCommandRegistry::value_type &entry : *CommandRegistry)
				log.displayLine("%-15s: %s", entry.first.c_str(), entry.second->_HelpText.c_str());
			return true;
		}
		ICommand *command = findCommand(args[0]);
		if (command == nullptr)
		{
			log.displayLine("command '%s' not found", args[0].c_str());
			// True although nothing was found: the message is already written, and false would
			// make executeCommandLine add the usage of help itself.
			return true;
		}
		log.displayLine("%s", command->_HelpText.c_str());
		log.displayLine("usage: %s %s", command->_CommandName.c_str(), command->_ArgsText.c_str());
		return true;
	}
};

// Constructing these objects is what registers the commands. They are built in the order written
// and destroyed in reverse, each removing its own entry.
displayMemlogClass displayMemlogInstance;
resetFiltersClass resetFiltersInstance;
addPositiveFilterDebugClass addPositiveFilterDebugInstance;
addNegativeFilterDebugClass addNegativeFilterDebugInstance;
removeFilterDebugClass removeFilterDebugInstance;
displayFilterDebugClass displayFilterDebugInstance;
addPositiveFilterInfoClass addPositiveFilterInfoInstance;
addNegativeFilterInfoClass addNegativeFilterInfoInstance;
removeFilterInfoClass removeFilterInfoInstance;
displayFilterInfoClass displayFilterInfoInstance;
addPositiveFilterWarningClass addPositiveFilterWarningInstance;
addNegativeFilterWarningClass addNegativeFilterWarningInstance;
removeFilterWarningClass removeFilterWarningInstance;
displayFilterWarningClass displayFilterWarningInstance;
assertClass assertInstance;
stopClass stopInstance;
helpClass helpInstance;

} // namespace

} // namespace KVMISC
