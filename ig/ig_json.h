// The JSON form of an instance group (docs/ig-json.md): every stored field of
// every record, floats exact, strings byte for byte. An error names the JSON
// pointer of its value within the document being read (see CJsonRoot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "3d/instance_group.h"

namespace KVIG {

// Members keep the order they are written in.
using json = nlohmann::ordered_json;

struct CStoredForm;

// Receives text in pieces; false when it could not take one.
using TTextWriter = std::function<bool(const char *data, size_t size)>;

// A float: a number that reads back as the same float, or one of the
// strings "inf", "-inf", "nan", "-nan", "nan(0xXXXXXXXX)".
json floatToJson(float f);
// Raises a json exception (with the value's pointer) for anything else.
float floatFromJson(const json &j);
// The float a finite number d of the text reads as: the nearest one, or the
// largest for a number just past it; false for a number beyond that.
bool floatOfDouble(double d, float &f);
// The JSON text of floatToJson(f) into out (48 bytes); answers its length.
size_t floatJsonText(float f, char *out);
// The JSON text of a finite double, as the json library writes it.
size_t doubleJsonText(double d, char *out);
// Appends s as a quoted JSON string when its bytes are UTF-8; false, with
// nothing appended, when they are not (stringToJson gives it "bytes").
bool appendJsonString(std::string &out, const std::string &s);

// The document whose values the errors below name by their JSON pointer,
// while the object lives (one per thread; groupFromJson sets its own). A
// value outside it is named by no pointer.
class CJsonRoot
{
public:
	explicit CJsonRoot(const json &root);
	~CJsonRoot();
	CJsonRoot(const CJsonRoot &) = delete;
	CJsonRoot &operator=(const CJsonRoot &) = delete;

private:
	const json *_Previous;
};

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
// The same document as the text prettyJson makes of it, written to writer
// as the walk goes; with form, what the group's file stored that the
// records' defaults would not give back ("recordVersions", bool bytes).
// False when the writer refused a piece.
bool writeGroupJson(const KV3D::CInstanceGroup &group, uint32_t version, const CStoredForm *form,
                    const TTextWriter &writer);
// Fills a freshly constructed group through its serialize, which reads the
// newest form of every record from the document (see CJsonInputStream) and
// makes links, working copies and derived light values as any reader does.
// version receives the "version" member (5 when absent); form, when given,
// the stored form the document gives (its bool addresses are group's).
// Raises json exceptions that carry the pointer of the value at fault.
void groupFromJson(const json &j, KV3D::CInstanceGroup &group, uint32_t &version, CStoredForm *form = nullptr);

// The plain fields of a group that a reading of its JSON form found no
// member for, by address.
using TAbsentFields = std::unordered_set<const void *>;
// The defaults of the form where a constructed record's would make a group
// that is not valid: an instance without "parent" has none (-1), not
// instance 0; a grid without "width" or "height" takes the one its cells and
// the other give (both missing: one row). Both readers of the form end with
// it, so that a member left out gives the same group from either.
void applyFormDefaults(KV3D::CInstanceGroup &group, const TAbsentFields &absent);

// Indented text with arrays of plain values on one line; ends in a newline.
std::string prettyJson(const json &j);

// Parses text; false with a one-line reason ("byte N: ...") on a syntax
// error.
bool parseJson(const std::string &text, json &out, std::string &error);
bool parseJson(const char *text, size_t size, json &out, std::string &error);

// The message of a json exception as "POINTER: text" (or "text" when the
// exception names no value).
std::string jsonErrorText(const json::exception &e);

} // namespace KVIG
