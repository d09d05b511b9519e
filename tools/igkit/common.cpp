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
	command.callback([&status, run = std::move(run)] {
		try
		{
			status = run();
		}
		catch (const std::bad_alloc &)
		{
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

std::string loadErrorText(const CLoadNote &error)
{
	std::string text = error.Code + ": " + error.Message;
	if (!error.Path.empty())
		text += " [" + error.Path + "]";
	return text;
}

std::string asText(const std::vector<uint8_t> &bytes)
{
	return std::string(bytes.begin(), bytes.end());
}

std::string csvField(const std::string &s)
{
	if (s.find_first_of(",\"\n\r") == std::string::npos)
		return s;
	std::string q = "\"";
	for (char c : s)
		q += c == '"' ? std::string("\"\"") : std::string(1, c);
	return q + "\"";
}

std::string printable(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(s.size());
	for (char c : s)
	{
		const unsigned char b = static_cast<unsigned char>(c);
		if (b < 0x20 || b == 0x7F)
		{
			out += "\\x";
			out += digits[b >> 4];
			out += digits[b & 15];
		}
		else
		{
			out += c;
		}
	}
	return out;
}

// The length of the UTF-8 sequence at s[i]; 0 when none starts there.
size_t utf8Length(const std::string &s, size_t i)
{
	const auto b = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
	const unsigned char c = b(i);
	if (c < 0x80)
		return 1;
	size_t length = 0;
	unsigned char low = 0x80, high = 0xBF; // the range of the second byte
	if (c >= 0xC2 && c <= 0xDF)
		length = 2;
	else if (c >= 0xE0 && c <= 0xEF)
	{
		length = 3;
		low = c == 0xE0 ? 0xA0 : 0x80; // no overlong form
		high = c == 0xED ? 0x9F : 0xBF; // no surrogate
	}
	else if (c >= 0xF0 && c <= 0xF4)
	{
		length = 4;
		low = c == 0xF0 ? 0x90 : 0x80;
		high = c == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
	}
	else
		return 0;
	if (i + length > s.size() || b(i + 1) < low || b(i + 1) > high)
		return 0;
	for (size_t k = 2; k < length; ++k)
		if (b(i + k) < 0x80 || b(i + k) > 0xBF)
			return 0;
	return length;
}

std::string jsonText(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();)
	{
		const size_t length = utf8Length(s, i);
		if (length != 0)
		{
			out.append(s, i, length);
			i += length;
			continue;
		}
		const unsigned char b = static_cast<unsigned char>(s[i++]);
		out += "\\x";
		out += digits[b >> 4];
		out += digits[b & 15];
	}
	return out;
}

std::string number(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

} // namespace IGKIT
