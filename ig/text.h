// Text of the group's names and values for people and reports: control
// bytes and broken UTF-8 made visible, numbers as messages show them.
#pragma once

#include <cstddef>
#include <string>

#include "ig/group_load.h"

namespace KVIG {

// "CODE: message [path]" of a load failure, the path left out when there is
// none.
std::string loadErrorText(const CLoadNote &error);

// Text for a terminal: each control byte (below 0x20, and 0x7F) as \xNN,
// so that a stored name cannot drive the terminal.
std::string printable(const std::string &s);

// The length of the UTF-8 sequence at s[i]; 0 when none starts there.
size_t utf8Length(const std::string &s, size_t i);

// Text for a member of a JSON report that is documented as a string: each
// byte that is not part of a UTF-8 sequence as \xNN, as text output shows
// it; the rest unchanged (JSON escapes control bytes itself).
std::string jsonText(const std::string &s);

// A number in messages and reports: as a default std::ostream writes it
// (six significant digits, exponent form for the very large or small).
std::string number(double v);

} // namespace KVIG
