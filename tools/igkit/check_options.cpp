// check's settings from a JSON file and from the command line.
#include "tools/igkit/check_options.h"

#include "tools/igkit/common.h"
#include "ig/ig_json.h"
#include "ig/json_read.h"

namespace IGKIT {

// Leaves level alone when word is unknown, so callers must test the answer before using it. The
// match is exact, case included: "Error" is refused.
bool severityLevel(const std::string &word, std::optional<ESeverity> &level)
{
	if (word == "error")
		level = ESeverity::Error;
	else if (word == "warning")
		level = ESeverity::Warning;
	else if (word == "note")
		level = ESeverity::Note;
	else if (word == "off")
		level.reset();
	else
		return false;
	return true;
}

namespace {

// The pointer of member name of the object at parent.
std::string memberPointer(const std::string &parent, const std::string &name)
{
	std::string escaped;
	// One pass over the characters, so the '~' of a new "~1" is not escaped again: under
	// /severity, "a/b~c" gives "/severity/a~1b~0c".
	for (char c : name)
		escaped += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
	return parent + "/" + escaped;
}

// The codes of a list member; the reason of the first fault, else "".
std::string codeList(const json &list, const std::string &pointer, std::set<std::string> &codes)
{
	if (!list.is_array())
		return pointer + ": not an array of check codes";
	for (size_t i = 0; i < list.size(); ++i)
	{
		const std::string at = pointer + "/" + std::to_string(i);
		if (!list[i].is_string())
			return at + ": not a check code";
		// get throws on a value that is not a string, hence the test before it.
		const std::string code = list[i].get<std::string>();
		if (!isCheckCode(code))
			return at + ": unknown check code \"" + printable(code) + "\"";
		// A repeated code collapses in the set. Codes ahead of a faulty element stay inserted,
		// although the list as a whole is refused.
		codes.insert(code);
	}
	return "";
}

std::string severityTable(const json &table, CCheckSettings &settings)
{
	if (!table.is_object())
		return "/severity: not an object of CODE: LEVEL";
	for (const auto &member : table.items())
	{
		const std::string at = memberPointer("/severity", member.key());
		if (!isCheckCode(member.key()))
			return at + ": unknown check code \"" + printable(member.key()) + "\"";
		std::optional<ESeverity> level;
		if (!member.value().is_string() || !severityLevel(member.value().get<std::string>(), level))
			return at + ": not one of \"error\", \"warning\", \"note\", \"off\"";
		// For "off" the entry is stored with an empty level, which is not the same as having no
		// entry for the code.
		settings.Severity[member.key()] = level;
	}
	return "";
}

// Stops at the first fault and returns its text; members handled before it have already changed
// settings. An empty object is valid and changes nothing.
std::string configMembers(const json &config, CCheckSettings &settings)
{
	if (!config.is_object())
		return "the configuration is not a JSON object";
	for (const auto &member : config.items())
	{
		std::string fault;
		if (member.key() == "ignore")
			fault = codeList(member.value(), "/ignore", settings.Ignore);
		else if (member.key() == "only")
			fault = codeList(member.value(), "/only", settings.Only);
		else if (member.key() == "severity")
			fault = severityTable(member.value(), settings);
		else
			fault = memberPointer("", member.key()) + ": unknown member (known: ignore, only, severity)";
		if (!fault.empty())
			return fault;
	}
	return "";
}

} // namespace

std::string readCheckConfig(const std::string &path, CCheckSettings &settings, int &status)
{
	std::vector<uint8_t> bytes;
	std::string reason;
	if (!readWholeFile(path, bytes, reason))
	{
		status = StatusNoInput;
		return path + ": cannot read the configuration: " + reason;
	}
	json config;
	// Set ahead of the parsing, so that both returns below answer StatusUsage; only the end of the
	// function turns it into StatusOk.
	status = StatusUsage;
	if (!parseJson(asText(bytes), config, reason))
		return path + ": " + reason;
	const std::string fault = configMembers(config, settings);
	if (!fault.empty())
		return path + ": " + fault;
	status = StatusOk;
	return "";
}

CLI::Validator checkCodeValidator()
{
	return CLI::Validator(
	    [](std::string &code) {
		    // CLI11 takes an empty string as acceptance and any other text as the error to show.
		    return isCheckCode(code) ? std::string() : "unknown check code \"" + printable(code) + "\"";
	    },
	    "CODE");
}

CLI::Validator severitySettingValidator()
{
	return CLI::Validator(
	    [](std::string &setting) {
		    // The first '=' splits the setting, so the level is all that follows it: "X=note=1"
		    // has the level "note=1" and is refused.
		    const size_t eq = setting.find('=');
		    std::optional<ESeverity> level;
		    if (eq == std::string::npos)
			    return "not CODE=LEVEL: \"" + printable(setting) + "\"";
		    if (!isCheckCode(setting.substr(0, eq)))
			    return "unknown check code \"" + printable(setting.substr(0, eq)) + "\"";
		    // The level read here is dropped, as a validator only accepts or refuses;
		    // applySeveritySetting reads the word again.
		    if (!severityLevel(setting.substr(eq + 1), level))
			    return "not one of error, warning, note, off: \"" + printable(setting.substr(eq + 1)) + "\"";
		    return std::string();
	    },
	    "CODE=LEVEL");
}

void applySeveritySetting(const std::string &setting, CCheckSettings &settings)
{
	const size_t eq = setting.find('=');
	std::optional<ESeverity> level;
	// A setting without '=' or with an unknown level is ignored silently, and the code is not
	// checked at all: severitySettingValidator has to run first. A later setting for the same code
	// replaces the earlier one.
	if (eq != std::string::npos && severityLevel(setting.substr(eq + 1), level))
		settings.Severity[setting.substr(0, eq)] = level;
}

} // namespace IGKIT
