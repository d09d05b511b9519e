// The JSON form of an instance group (docs/ig-json.md): every stored field of
// every record, floats exact, strings byte for byte. An error names the JSON
// pointer of its value within the document being read (see CJsonRoot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "3d/instance_group.h"

namespace KVIG {

// Members keep the order they are written in.
using json = nlohmann::ordered_json;

struct CStoredForm;

// A float's bits, and the float of bits.
inline uint32_t floatBits(float f)
{
	uint32_t b;
	std::memcpy(&b, &f, 4);
	return b;
}
inline float bitsFloat(uint32_t b)
{
	float f;
	std::memcpy(&f, &b, 4);
	return f;
}

// The float of a number, or of one of the strings "inf", "-inf", "nan",
// "-nan", "nan(0xXXXXXXXX)"; raises a json exception (with the value's
// pointer) for anything else.
float floatFromJson(const json &j);
// The float a finite number d of the text reads as: the nearest one, or the
// largest for a number just past it; false for a number beyond that.
bool floatOfDouble(double d, float &f);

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
// Raises a json exception naming the first member of object j that is not
// one of names.
void members(const json &j, std::initializer_list<const char *> names);
// The member name of object j, or null.
const json *member(const json &j, const char *name);
// True when the bytes of s are UTF-8.
bool validUtf8(const std::string &s);
bool boolean(const json &j);

// An 8-bit string: a JSON string when its bytes are UTF-8, else
// {"bytes": "<hex>"}.
json stringToJson(const std::string &s);
std::string stringFromJson(const json &j);

// The message of a json exception as "POINTER: text" (or "text" when the
// exception names no value).
std::string jsonErrorText(const json::exception &e);

} // namespace KVIG
