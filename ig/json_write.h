// Writing the JSON form of a group (docs/ig-json.md): floats and strings as
// their JSON text, and the whole group as the walk of its records goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ig/files.h"
#include "ig/ig_json.h"

namespace KVIG {

// A float: the number of floatJsonText's text, or one of the strings "inf",
// "-inf", "nan", "-nan", "nan(0xXXXXXXXX)".
json floatToJson(float f);

// The JSON text of f into out (48 bytes); answers its length. A finite float
// is the shortest decimal that reads back as f, in the json library's shape
// of a double: "1.0", "0.1", "0.0001", "1e-05", "1.5e+20".
size_t floatJsonText(float f, char *out);
// The JSON text of a finite double, as the json library writes it.
size_t doubleJsonText(double d, char *out);
// Appends s as a quoted JSON string when its bytes are UTF-8; false, with
// nothing appended, when they are not (stringToJson gives it "bytes").
bool appendJsonString(std::string &out, const std::string &s);

// The whole group, as its serialize writes it (see CJsonOutputStream);
// version is the stored version it was read from. A cluster that lists a
// portal outside the group cannot be written: EInvalidDataStream, as on any
// stream (a loaded group has none).
json groupToJson(const KV3D::CInstanceGroup &group, uint32_t version);
// The same document as the text prettyJson makes of it, written to writer
// as the walk goes; with form, what the group's file stored that the
// records' defaults would not give back ("recordVersions", bool bytes).
// False when the writer refused a piece.
bool writeGroupJson(const KV3D::CInstanceGroup &group, uint32_t version, const CStoredForm *form,
                    const TTextWriter &writer);

// Indented text with arrays of plain values on one line; ends in a newline.
std::string prettyJson(const json &j);
// The same layout of j, with no newline, for a value whose line is indented
// by depth levels.
void appendPrettyJson(std::string &out, const json &j, int depth);

} // namespace KVIG
