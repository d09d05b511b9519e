// The JSON form of an instance group (docs/ig-json.md): every stored field of
// every record, floats exact, strings byte for byte. Built with
// JSON_DIAGNOSTICS, so that an error names the JSON pointer of its value.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "3d/instance_group.h"

namespace IGKIT {

// Members keep the order they are written in.
using json = nlohmann::ordered_json;

// A float: a number that reads back as the same float, or one of the
// strings "inf", "-inf", "nan", "-nan", "nan(0xXXXXXXXX)".
json floatToJson(float f);
// Raises a json exception (with the value's pointer) for anything else.
float floatFromJson(const json &j);

// Errors that name the JSON pointer of the value j.
[[noreturn]] void typeError(const json &j, const std::string &message);
[[noreturn]] void rangeError(const json &j, const std::string &message);
// An integer of j within low to high, or a json exception.
int64_t integer(const json &j, int64_t low, int64_t high);
bool boolean(const json &j);

// An 8-bit string: a JSON string when its bytes are UTF-8, else
// {"bytes": "<hex>"}.
json stringToJson(const std::string &s);
std::string stringFromJson(const json &j);

// The whole group, as its serialize writes it (see CJsonOutputStream);
// version is the stored version it was read from. A cluster that lists a
// portal outside the group cannot be written: EInvalidDataStream, as on any
// stream (a loaded group has none).
json groupToJson(const KV3D::CInstanceGroup &group, uint32_t version);
// Fills a freshly constructed group through its serialize, which reads the
// newest form of every record from the document (see CJsonInputStream) and
// makes links, working copies and derived light values as any reader does.
// version receives the "version" member (5 when absent). Raises json
// exceptions that carry the pointer of the value at fault.
void groupFromJson(const json &j, KV3D::CInstanceGroup &group, uint32_t &version);

// Indented text with arrays of plain values on one line; ends in a newline.
std::string prettyJson(const json &j);

// Parses text; false with a one-line reason ("byte N: ...") on a syntax
// error.
bool parseJson(const std::string &text, json &out, std::string &error);

// The message of a json exception as "POINTER: text" (or "text" when the
// exception names no value).
std::string jsonErrorText(const json::exception &e);

} // namespace IGKIT
