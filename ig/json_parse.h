// A quick reader of the JSON text igkit writes: strings, numbers, nesting of
// modest depth. It declines anything else (a syntax error, a string that is
// no UTF-8, a repeated member), and the json library's parser then reads the
// text, with its own messages.
#pragma once

#include <cstddef>

#include "ig/ig_json.h"

namespace KVIG {

// The document of text into out, as the json library's parser makes it;
// false, with out unspecified, when the text is declined.
bool parseJsonQuickly(const char *text, size_t size, json &out);

} // namespace KVIG
