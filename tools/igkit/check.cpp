// igkit check: the subcommand that reports the findings of several files as
// lines or JSON.
#include "ig/check.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/igkit/check_options.h"
#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_write.h"

namespace IGKIT {

namespace {

// The command line as parsed; gatherSettings turns the parts that concern findings into
// CCheckSettings.
struct CCheckOptions
{
	std::vector<std::string> Files;
	std::string Format = "text";
	bool Werror = false;
	std::string Config;
	std::vector<std::string> Ignore, Only, Severity;
	// Set from the option's count after parsing, so that a missing --only leaves the configuration
	// file's list in force.
	bool OnlyGiven = false;
	int64_t MaxIssues = INT64_MAX; // the findings listed, in all
	bool All = false;
	// Has to be at least 1, as checkFiles subtracts the calling thread; the option's range sees to
	// it.
	unsigned Jobs = 1;
};

json findingJson(const CFinding &f)
{
	// File names and messages come from the command line and the file:
	// any bytes, where the members are strings.
	return {{"file", jsonText(f.File)},
	        {"offset", f.Offset >= 0 ? json(f.Offset) : json(nullptr)},
	        {"path", jsonText(f.Path)},
	        {"pointer", f.Path.empty() ? json(nullptr) : json(jsonText(recordPointer(f.Path)))},
	        {"code", f.Code},
	        {"severity", severityName(f.Severity)},
	        {"message", jsonText(f.Message)},
	        {"count", f.Count}};
}

// The configuration file, then the command line over it; "" or the reason
// it fails, with status set.
std::string gatherSettings(const CCheckOptions &o, CCheckSettings &s, int &status)
{
	status = StatusOk;
	if (!o.Config.empty())
	{
		// A fault ends the gathering here, with the status that readCheckConfig set.
		const std::string fault = readCheckConfig(o.Config, s, status);
		if (!fault.empty())
			return fault;
	}
	// Adds to the file's codes, so the command line cannot bring back a code that the file
	// ignores.
	s.Ignore.insert(o.Ignore.begin(), o.Ignore.end());
	// --only replaces the file's list: it narrows to what the line names.
	if (o.OnlyGiven)
		s.Only = std::set<std::string>(o.Only.begin(), o.Only.end());
	for (const std::string &setting : o.Severity)
		applySeveritySetting(setting, s);
	s.All = o.All;
	return "";
}

// The findings of each file, in the order of files, checked on jobs threads
// (fewer when the system gives no more). What a check raises (memory that
// runs out) stops the others and goes on to the caller.
std::vector<std::vector<CFinding>> checkFiles(const std::vector<std::string> &files, const CCheckSettings &s,
                                              unsigned jobs)
{
	std::vector<std::vector<CFinding>> found(files.size());
	std::atomic<size_t> next{0};
	std::mutex lock;
	std::exception_ptr raised;
	auto work = [&] {
		try
		{
			for (size_t i = next++; i < files.size(); i = next++)
				found[i] = checkFile(files[i], s);
		}
		catch (...)
		{
			next = files.size();
			const std::lock_guard<std::mutex> hold(lock);
			if (!raised)
				raised = std::current_exception();
		}
	};
	std::vector<std::thread> threads;
	const size_t extra = std::min<size_t>(jobs, files.size()) - 1;
	for (size_t t = 0; t < extra; ++t)
	{
		try
		{
			threads.emplace_back(work);
		}
		catch (const std::exception &)
		{
			break;
		}
	}
	work();
	for (std::thread &t : threads)
		t.join();
	if (raised)
		std::rethrow_exception(raised);
	return found;
}

int runCheck(const CCheckOptions &o)
{
	CCheckSettings settings;
	int status = StatusOk;
	const std::string fault = gatherSettings(o, settings, status);
	if (!fault.empty())
		return fail(status, "check: " + fault);
	uint64_t counts[3] = {0, 0, 0}; // by ESeverity
	int64_t listed = 0;
	uint64_t left = 0;
	json list = json::array();
	for (const std::vector<CFinding> &file : checkFiles(o.Files, settings, o.Jobs))
	{
		for (const CFinding &f : file)
		{
			counts[static_cast<int>(f.Severity)] += f.Count;
			// A file that could not be checked is listed whatever the cap.
			if (listed >= o.MaxIssues && !isLoadErrorCode(f.Code))
			{
				++left;
				continue;
			}
			++listed;
			if (o.Format == "json")
				list.push_back(findingJson(f));
			else
				std::cout << printable(findingText(f)) << "\n";
		}
	}
	const uint64_t errors = counts[static_cast<int>(ESeverity::Error)];
	const uint64_t warnings = counts[static_cast<int>(ESeverity::Warning)];
	if (o.Format == "json")
		std::cout << prettyJson({{"tool", "igkit"},
		                         {"version", IGKIT_VERSION},
		                         {"counts",
		                          {{"error", errors},
		                           {"warning", warnings},
		                           {"note", counts[static_cast<int>(ESeverity::Note)]}}},
		                         {"truncated", left != 0},
		                         {"findings", list}});
	else if (left != 0)
		std::cout << left << (left == 1 ? " more finding" : " more findings") << " not listed (--max-issues "
		          << o.MaxIssues << ")\n";
	std::cout.flush();
	if (errors != 0)
		return StatusErrors;
	return warnings != 0 && o.Werror ? StatusDifferent : StatusOk;
}

} // namespace

void addCheck(CLI::App &app, int &status)
{
	// The options are bound to the fields by reference and filled in after this function has
	// returned; the callback's copy of the pointer keeps them alive until then.
	auto o = std::make_shared<CCheckOptions>();
	CLI::App *command = app.add_subcommand("check", "load errors and semantic checks, with offsets and record paths");
	command->add_option("files", o->Files, "instance group files")->required();
	command->add_option("--format", o->Format, "text or json")->check(oneOf({"text", "json"}));
	command->add_flag("--werror", o->Werror, "exit with status 1 when there are warnings");
	command->add_option("--config", o->Config, "JSON object of \"ignore\", \"only\", \"severity\", read first");
	// Each of these takes one value (a list with commas) and may repeat, so
	// that the files after it stay files.
	command->add_option("--ignore", o->Ignore, "leave out these codes (CODE,...)")
	    ->delimiter(',')
	    ->allow_extra_args(false)
	    ->check(checkCodeValidator());
	CLI::Option *only = command->add_option("--only", o->Only, "report only these codes (CODE,...)")
	                        ->delimiter(',')
	                        ->allow_extra_args(false)
	                        ->check(checkCodeValidator());
	command->add_option("--severity", o->Severity, "CODE=error|warning|note|off, for the output and the status")
	    ->allow_extra_args(false)
	    ->check(severitySettingValidator());
	// Read as a signed number, so that "-1" is refused rather than wrapped.
	command->add_option("--max-issues", o->MaxIssues, "list at most N findings in all")
	    ->check(CLI::Range(int64_t(0), INT64_MAX));
	command->add_flag("--all", o->All, "list every occurrence, not the first of each code in a file");
	command->add_option("-j,--jobs", o->Jobs, "threads checking files (default 1)")->check(CLI::Range(1, 1024));
	runWhenParsed(*command, status, [o, only] {
		// The count is known only once the line is parsed, hence the reading inside the callback.
		o->OnlyGiven = only->count() != 0;
		return runCheck(*o);
	});
}

} // namespace IGKIT
