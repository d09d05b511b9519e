// igkit: inspects, validates, converts and maps instance group files.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "misc/debug.h"
#include "misc/log.h"
#include "tools/igkit/commands.h"

#ifndef IGKIT_VERSION
#define IGKIT_VERSION "1.0"
#endif

using namespace IGKIT;

int main(int argc, char **argv)
{
	// The library announces every exception it builds on its warning log;
	// igkit reports load failures itself, on standard error, and writes no
	// log file.
	KVMISC::setupDebug(nullptr, false);
	if (KVMISC::WarningLog != nullptr)
		KVMISC::WarningLog->addNegativeFilter("Exception will be launched: ");

	CLI::App app{"igkit: inspect, validate, convert and map instance group (.ig) files", "igkit"};
	app.require_subcommand(1);
	app.set_version_flag("--version", std::string("igkit ") + IGKIT_VERSION);
	app.footer("Exit status: 0 success; 1 difference (diff), warnings with --werror (check) or missing shapes "
	           "(deps); 2 errors (check) or unreadable files (deps); 64 usage error; 65 bad input data; "
	           "66 input cannot be read; 73 output cannot be written.");
	const auto formats = [](std::initializer_list<std::string> list) { return CLI::IsMember(list); };

	CInfoOptions info;
	CLI::App *cInfo = app.add_subcommand("info", "version, counts and stored bytes per section, bounds");
	cInfo->add_option("file", info.File, "instance group file")->required();
	cInfo->add_option("--format", info.Format, "text, json, csv or md")->check(formats({"text", "json", "csv", "md"}));

	CDumpOptions dump;
	CLI::App *cDump = app.add_subcommand("dump", "every field of every record as JSON, lossless");
	cDump->add_option("file", dump.File, "instance group file")->required();
	cDump->add_option("-o,--output", dump.Output, "JSON file to write (default: standard output)");

	CBuildOptions build;
	CLI::App *cBuild = app.add_subcommand("build", "a group from its JSON form, written in any version");
	cBuild->add_option("file", build.File, "JSON file")->required();
	cBuild->add_option("-o,--output", build.Output, "instance group file to write")->required();
	cBuild->add_option("--version", build.Version, "group version to write, 0 to 5 (default: the JSON's \"version\", else 5)")
	    ->check(CLI::Range(0, 5));

	CUpgradeOptions upgrade;
	CLI::App *cUpgrade = app.add_subcommand("upgrade", "any version read, version 5 written");
	cUpgrade->add_option("file", upgrade.File, "instance group file")->required();
	cUpgrade->add_option("-o,--output", upgrade.Output, "instance group file to write")->required();

	CCheckOptions check;
	CLI::App *cCheck = app.add_subcommand("check", "load errors and semantic checks, with offsets and record paths");
	cCheck->add_option("files", check.Files, "instance group files")->required();
	cCheck->add_option("--format", check.Format, "text or json")->check(formats({"text", "json"}));
	cCheck->add_flag("--werror", check.Werror, "exit with status 1 when there are warnings");

	CDiffOptions diff;
	CLI::App *cDiff = app.add_subcommand("diff", "what changed, record by record");
	cDiff->add_option("a", diff.A, "first instance group file")->required();
	cDiff->add_option("b", diff.B, "second instance group file")->required();
	cDiff->add_option("--format", diff.Format, "text or json")->check(formats({"text", "json"}));

	CRenderOptions render;
	CLI::App *cRender = app.add_subcommand("render", "a top-down map as SVG");
	cRender->add_option("file", render.File, "instance group file")->required();
	cRender->add_option("-o,--output", render.Output, "SVG file to write")->required();
	cRender->add_option("--axes", render.Axes, "map plane: xy (z is the height; default) or xz (y is the height)")
	    ->check(formats({"xz", "xy"}));

	CDepsOptions deps;
	CLI::App *cDeps = app.add_subcommand("deps", "every shape the groups use, and those a shape folder lacks");
	cDeps->add_option("paths", deps.Paths, "folders (searched for .ig files) or files")->required();
	cDeps->add_option("--shapes", deps.Shapes, "folder of the shape files; lists the missing ones");
	cDeps->add_option("-j,--jobs", deps.Jobs, "threads (default: the processors)")->check(CLI::Range(1, 1024));
	cDeps->add_option("--format", deps.Format, "text, json or csv")->check(formats({"text", "json", "csv"}));

	try
	{
		app.parse(argc, argv);
	}
	catch (const CLI::CallForHelp &e)
	{
		return app.exit(e);
	}
	catch (const CLI::CallForAllHelp &e)
	{
		return app.exit(e);
	}
	catch (const CLI::CallForVersion &e)
	{
		return app.exit(e);
	}
	catch (const CLI::ParseError &e)
	{
		std::string where;
		for (const CLI::App *sub : app.get_subcommands())
			where = sub->get_name() + ": ";
		return fail(StatusUsage, where + e.what() + " (see igkit " + (where.empty() ? "" : where.substr(0, where.size() - 2) + " ") + "--help)");
	}

	try
	{
		if (*cInfo)
			return runInfo(info);
		if (*cDump)
			return runDump(dump);
		if (*cBuild)
			return runBuild(build);
		if (*cUpgrade)
			return runUpgrade(upgrade);
		if (*cCheck)
			return runCheck(check);
		if (*cDiff)
			return runDiff(diff);
		if (*cRender)
			return runRender(render);
		if (*cDeps)
			return runDeps(deps);
	}
	catch (const std::bad_alloc &)
	{
		return fail(StatusBadData, "out of memory");
	}
	catch (const std::exception &e)
	{
		return fail(StatusBadData, e.what());
	}
	return StatusUsage;
}
