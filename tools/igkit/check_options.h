// The settings of igkit check as a reviewer gives them: a small JSON file
// ({"ignore": [CODE...], "only": [CODE...], "severity": {CODE: LEVEL}}) and
// the command line's --ignore, --only and --severity CODE=LEVEL, LEVEL being
// error, warning, note or off.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ig/check.h"

namespace IGKIT {
using namespace KVIG;

// The severity a LEVEL word names, none for "off"; false for another word.
bool severityLevel(const std::string &word, std::optional<ESeverity> &level);

// Reads the configuration file path into settings. On failure answers the
// one-line reason ("FILE: /POINTER: what is wrong") and sets status
// (StatusUsage, or StatusNoInput for a file that cannot be read).
std::string readCheckConfig(const std::string &path, CCheckSettings &settings, int &status);

// The validators of --ignore/--only values and of --severity CODE=LEVEL.
CLI::Validator checkCodeValidator();
CLI::Validator severitySettingValidator();

// Puts a valid CODE=LEVEL in settings.
void applySeveritySetting(const std::string &setting, CCheckSettings &settings);

} // namespace IGKIT
