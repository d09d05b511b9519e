/*
 * Turns the failures of a subcommand into an error line and an exit status, and does the loading
 * and writing that subcommands share. A command's work runs inside the callback set by
 * runWhenParsed, which stores the returned status and catches exceptions. Below it, the load and
 * write helpers report through fail as soon as a step goes wrong, so their callers only pass the
 * status on and print nothing more.
 */
#include "tools/igkit/common.h"

#include "misc/console_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <utility>

namespace IGKIT {

int fail(int status, const std::string &message)
{
	std::cerr << "igkit: " << message << std::endl;
	return status;
}

int outOfMemory()
{
	KVMISC::writeStandardError({OutOfMemoryLine});
	return StatusNoMemory;
}

void runWhenParsed(CLI::App &command, int &status, std::function<int()> run)
{
	// status is held by reference and written when the callback runs, so it must outlive the
	// parsing.
	command.callback([&status, run = std::move(run)] {
		try
		{
			status = run();
		}
		catch (const std::bad_alloc &)
		{
			// This handler has to stand before the one for std::exception, the base of bad_alloc,
			// or lack of memory would end as StatusBadData.
			status = outOfMemory();
		}
		catch (const std::exception &e)
		{
			status = fail(StatusBadData, e.what());
		}
	});
}

CLI::IsMember oneOf(std::initializer_list<std::string> words)
{
	return CLI::IsMember(words);
}

int writeCommandOutput(const std::string &path, const std::string &text)
{
	std::string reason;
	if (!writeOutput(path, text, reason))
		return fail(StatusCannotWrite, (path == "-" ? "standard output" : path) + ": cannot write: " + reason);
	return StatusOk;
}

int writeCommandOutput(const std::string &path, const TOutputProducer &produce)
{
	std::string reason;
	if (!writeOutput(path, produce, reason))
		return fail(StatusCannotWrite, (path == "-" ? "standard output" : path) + ": cannot write: " + reason);
	return StatusOk;
}

int failedLoad(const std::string &path, const CLoadNote &e)
{
	// A negative offset means no position is known: offset 12 gives "g.ig:12: not a readable...",
	// and -1 gives "g.ig: not a readable...".
	return fail(StatusBadData, path + ":" + (e.Offset >= 0 ? std::to_string(e.Offset) + ":" : "") +
	                               " not a readable instance group: " + loadErrorText(e));
}

bool loadFileForCommand(const std::string &path, ELoadMode mode, CLoadResult &result, int &status,
                        std::vector<uint8_t> *kept)
{
	std::vector<uint8_t> own;
	std::vector<uint8_t> &bytes = kept != nullptr ? *kept : own;
	std::string reason;
	if (!readWholeFile(path, bytes, reason))
	{
		status = fail(StatusNoInput, path + ": cannot read: " + reason);
		return false;
	}
	// own can be moved from, as nobody reads it afterwards; a caller's kept bytes must stay
	// intact.
	result = kept != nullptr ? loadGroupBytes(bytes, path, mode) : loadGroupBytes(std::move(own), path, mode);
	if (!result.ok())
	{
		status = failedLoad(path, result.Error);
		return false;
	}
	return true;
}

int convertFile(const std::string &input, const std::string &output,
                const std::function<std::string(const CLoadResult &)> &convert)
{
	CLoadResult r;
	int status = StatusOk;
	if (!loadFileForCommand(input, ELoadMode::Fast, r, status))
		return status;
	return writeCommandOutput(output, convert(r));
}

std::string asText(const std::vector<uint8_t> &bytes)
{
	return std::string(bytes.begin(), bytes.end());
}

std::string csvField(const std::string &s)
{
	// A field such as a"b becomes "a""b"; one without special characters is returned unchanged.
	if (s.find_first_of(",\"\n\r") == std::string::npos)
		return s;
	std::string q = "\"";
	for (char c : s)
		q += c == '"' ? std::string("\"\"") : std::string(1, c);
	return q + "\"";
}

} // namespace IGKIT
