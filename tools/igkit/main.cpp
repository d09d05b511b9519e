// igkit: inspects, validates, converts and maps instance group files.
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "misc/console_output.h"
#include "misc/debug.h"
#include "misc/log.h"
#include "tools/igkit/commands.h"

#ifndef IGKIT_VERSION
#define IGKIT_VERSION "1.0"
#endif

using namespace IGKIT;

namespace {

// Memory that runs out where no subcommand catches it (a worker thread, a
// start-up object, a static destructor) ends in std::terminate: a
// std::bad_alloc there is the tool's out-of-memory line and status.
// Installed before the libraries' start-up objects, which have the default
// priority.
struct CTerminateOnOutOfMemory
{
	CTerminateOnOutOfMemory() { KVMISC::endOnOutOfMemory(OutOfMemoryLine, StatusNoMemory); }
};
__attribute__((init_priority(101))) CTerminateOnOutOfMemory TerminateOnOutOfMemory;

// The library announces every exception it builds on its warning log;
// igkit reports load failures itself, on standard error, and writes no log
// file.
void quietLibraryLogs()
{
	KVMISC::setupDebug(nullptr, false);
	if (KVMISC::WarningLog != nullptr)
		KVMISC::WarningLog->addNegativeFilter("Exception will be launched: ");
}

void describeProgram(CLI::App &app)
{
	app.require_subcommand(1);
	app.set_version_flag("--version", std::string("igkit ") + IGKIT_VERSION);
	app.footer("Exit status: 0 success; 1 difference (diff), warnings with --werror (check) or missing shapes "
	           "(deps); 2 errors (check) or unreadable files (deps); 64 usage error; 65 bad input data; "
	           "66 input cannot be read; 71 out of memory; 73 output cannot be written.");
}

// The one line of a usage error, naming the subcommand it arose in.
int usageError(const CLI::App &app, const CLI::ParseError &e)
{
	std::string where;
	for (const CLI::App *sub : app.get_subcommands())
		where = sub->get_name() + ": ";
	const std::string see = where.empty() ? "" : where.substr(0, where.size() - 2) + " ";
	return fail(StatusUsage, where + e.what() + " (see igkit " + see + "--help)");
}

} // namespace

int main(int argc, char **argv)
{
	quietLibraryLogs();
	useStandardOutputBuffer();

	CLI::App app{"igkit: inspect, validate, convert and map instance group (.ig) files", "igkit"};
	describeProgram(app);
	// Parsing runs the subcommand given, which sets the status.
	int status = StatusUsage;
	addInfo(app, status);
	addDump(app, status);
	addBuild(app, status);
	addUpgrade(app, status);
	addCheck(app, status);
	addDiff(app, status);
	addRender(app, status);
	addDeps(app, status);

	try
	{
		app.parse(argc, argv);
	}
	catch (const CLI::CallForHelp &e)
	{
		status = app.exit(e);
	}
	catch (const CLI::CallForAllHelp &e)
	{
		status = app.exit(e);
	}
	catch (const CLI::CallForVersion &e)
	{
		status = app.exit(e);
	}
	catch (const CLI::ParseError &e)
	{
		return usageError(app, e);
	}
	catch (const std::bad_alloc &)
	{
		return outOfMemory();
	}
	// What a subcommand printed must all have gone out; one that wrote its
	// output there has said so already.
	std::string reason;
	if (!flushStandardOutput(reason) && status != StatusCannotWrite)
		return fail(StatusCannotWrite, "standard output: cannot write: " + reason);
	return status;
}
