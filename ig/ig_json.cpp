/*
 * Reads single JSON values as the numbers, booleans and strings of a group, and words the errors
 * for values that do not fit. The readers report through typeError and rangeError, which search
 * the current thread's document for the address of the offending value and put its JSON pointer
 * before the message. A reader must therefore be given a reference into that document: a copy has
 * another address, and its error names no place. jsonErrorText turns the finished exception into
 * the text shown to users.
 */
#include "ig/ig_json.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ig/json_stream.h"
#include "ig/stored_form.h"

namespace KVIG {

using KV3D::CInstanceGroup;

bool floatOfDouble(double d, float &f)
{
	// The largest float is 2^128 - 2^104 and the next step up would be 2^128; limit is their
	// midpoint, 2^128 - 2^103. A tie would round to the even neighbour, 2^128, which is no float,
	// so equality is refused too.
	const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
	if (std::fabs(d) >= limit)
		return false;
	// Below the limit but past FLT_MAX, the nearest float is FLT_MAX, set by hand rather than by
	// converting a value outside the range. A NaN fails both comparisons and goes through the
	// cast.
	if (std::fabs(d) > FLT_MAX)
		f = d < 0 ? -FLT_MAX : FLT_MAX;
	else
		f = static_cast<float>(d);
	return true;
}

namespace {


// A double as the nearest float, as a C++ conversion rounds; magnitudes that
// would round past the largest float are out of range.
float toFloat(const json &j, double d)
{
	float f = 0;
	if (!floatOfDouble(d, f))
		rangeError(j, "number " + j.dump() + " is out of the range of a float");
	return f;
}

} // namespace

// Checks that j is an object with no member outside names.
void members(const json &j, std::initializer_list<const char *> names)
{
	if (!j.is_object())
		typeError(j, std::string("must be an object, but is ") + j.type_name());
	for (auto it = j.begin(); it != j.end(); ++it)
	{
		bool known = false;
		for (const char *n : names)
			known = known || it.key() == n;
		if (!known)
			rangeError(it.value(), "unknown member \"" + it.key() + "\"");
	}
}

const json *member(const json &j, const char *name)
{
	auto it = j.find(name);
	return it == j.end() ? nullptr : &*it;
}


namespace {

// Borrowed, not owned: the document must outlive the CJsonRoot that set it. Null while none lives.
thread_local const json *documentRoot = nullptr;

// The JSON pointer of target below at, built into path; false when target
// is not there.
bool findPointer(const json &at, const json *target, std::string &path)
{
	// Compares addresses, not contents, so an equal value elsewhere is not taken for the target.
	if (&at == target)
		return true;
	const size_t length = path.size();
	if (at.is_object())
	{
		for (auto it = at.begin(); it != at.end(); ++it)
		{
			path += '/';
			// JSON pointer escapes: a member named "a/b~c" gives "/a~1b~0c".
			for (char c : it.key())
				path += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
			if (findPointer(it.value(), target, path))
				return true;
			path.resize(length);
		}
	}
	else if (at.is_array())
	{
		for (size_t i = 0; i < at.size(); ++i)
		{
			path += '/' + std::to_string(i);
			if (findPointer(at[i], target, path))
				return true;
			path.resize(length);
		}
	}
	return false;
}

// "(pointer) message", as the json library's diagnostics put it; the
// message alone for the root or a value outside the document.
std::string located(const json &j, const std::string &message)
{
	std::string path;
	if (documentRoot == nullptr || !findPointer(*documentRoot, &j, path) || path.empty())
		return message;
	return "(" + path + ") " + message;
}

} // namespace

// Roots nest: an inner one remembers the outer and its destructor puts that back, so they must end
// in the reverse order of their start.
CJsonRoot::CJsonRoot(const json &root) : _Previous(documentRoot) { documentRoot = &root; }

CJsonRoot::~CJsonRoot() { documentRoot = _Previous; }

void typeError(const json &j, const std::string &message)
{
	throw json::type_error::create(302, located(j, message), nullptr);
}

void rangeError(const json &j, const std::string &message)
{
	throw json::out_of_range::create(406, located(j, message), nullptr);
}

int64_t integer(const json &j, int64_t low, int64_t high)
{
	if (j.is_number_float())
	{
		// A number written with a fraction or an exponent that has an
		// integral value (3.0, 1e3) is that integer, when in range.
		const double d = j.get<double>();
		if (std::isfinite(d) && std::floor(d) == d)
		{
			// As a double, INT64_MAX rounds up to 2^63, so with that high the second test lets
			// 2^63 through. The third stops it before the cast, which would be undefined.
			if (d < static_cast<double>(low) || d > static_cast<double>(high) || d >= 9223372036854775808.0)
			{
				// The shortest text that reads back as the same double.
				char text[32] = "";
				// Seventeen digits identify any double, so a match comes by then at the latest;
				// 1000.0 matches at one digit, as "1e+03".
				for (int digits = 1; digits <= 17; ++digits)
				{
					std::snprintf(text, sizeof text, "%.*g", digits, d);
					if (std::strtod(text, nullptr) == d)
						break;
				}
				rangeError(j, std::string("number ") + text + " is out of range " + std::to_string(low) + " to " +
				                  std::to_string(high));
			}
			return static_cast<int64_t>(d);
		}
	}
	if (!j.is_number_integer())
		typeError(j, std::string("must be an integer, but is ") + (j.is_number() ? "a fraction" : j.type_name()));
	// Tested before the signed read, where 18446744073709551615 would turn into -1 and could pass
	// as in range.
	if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
		rangeError(j, "integer " + j.dump() + " is out of range " + std::to_string(low) + " to " + std::to_string(high));
	const int64_t v = j.get<int64_t>();
	if (v < low || v > high)
		rangeError(j, "integer " + j.dump() + " is out of range " + std::to_string(low) + " to " + std::to_string(high));
	return v;
}

bool boolean(const json &j)
{
	if (!j.is_boolean())
		typeError(j, std::string("must be true or false, but is ") + j.type_name());
	return j.get<bool>();
}

bool validUtf8(const std::string &s)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s.data());
	const size_t n = s.size();
	size_t i = 0;
	while (i < n)
	{
		const unsigned c = p[i];
		size_t len;
		uint32_t cp;
		if (c < 0x80)
		{
			++i;
			continue;
		}
		// 0xC0 and 0xC1 are left out because they could only begin overlong forms.
		if (c >= 0xC2 && c <= 0xDF)
		{
			len = 2;
			cp = c & 0x1F;
		}
		else if (c >= 0xE0 && c <= 0xEF)
		{
			len = 3;
			cp = c & 0x0F;
		}
		else if (c >= 0xF0 && c <= 0xF4)
		{
			len = 4;
			cp = c & 0x07;
		}
		else
			return false;
		if (i + len > n)
			return false;
		// Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
		for (size_t k = 1; k < len; ++k)
		{
			if ((p[i + k] & 0xC0) != 0x80)
				return false;
			cp = (cp << 6) | (p[i + k] & 0x3F);
		}
		// Overlong forms, surrogates and code points past U+10FFFF.
		if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
		    (cp >= 0xD800 && cp <= 0xDFFF))
			return false;
		i += len;
	}
	return true;
}


float floatFromJson(const json &j)
{
	if (j.is_number())
		return toFloat(j, j.get<double>());
	if (j.is_string())
	{
		const std::string &s = j.get_ref<const std::string &>();
		if (s == "inf")
			return INFINITY;
		if (s == "-inf")
			return -INFINITY;
		if (s == "nan")
			return bitsFloat(0x7FC00000u);
		if (s == "-nan")
			return bitsFloat(0xFFC00000u);
		unsigned bits = 0;
		char end = 0;
		// Six characters of prefix, eight hex digits and the parenthesis make 15. The NaN test
		// refuses bits such as 3F800000, which are 1.0 and must be written as a number.
		if (s.size() == 15 && std::sscanf(s.c_str(), "nan(0x%8x%c", &bits, &end) == 2 && end == ')' &&
		    std::isnan(bitsFloat(bits)))
			return bitsFloat(bits);
		rangeError(j, "\"" + s + "\" is not a float: use a number, \"inf\", \"-inf\", \"nan\", \"-nan\" or "
		                         "\"nan(0x7FC00001)\" with the bits of a NaN");
	}
	typeError(j, std::string("must be a number, but is ") + j.type_name());
}

json stringToJson(const std::string &s)
{
	// The library refuses to write strings that are not UTF-8, so others go as hex: bytes 41 FF
	// give {"bytes": "41ff"}.
	if (validUtf8(s))
		return s;
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	hex.reserve(s.size() * 2);
	for (unsigned char c : s)
	{
		hex += digits[c >> 4];
		hex += digits[c & 15];
	}
	return json{{"bytes", hex}};
}

std::string stringFromJson(const json &j)
{
	if (j.is_string())
		return j.get<std::string>();
	if (!j.is_object())
		typeError(j, std::string("must be a string, but is ") + j.type_name());
	members(j, {"bytes"});
	const json *bytes = member(j, "bytes");
	if (bytes == nullptr || !bytes->is_string())
		typeError(j, "must be a string or {\"bytes\": \"<hex>\"}");
	const std::string &hex = bytes->get_ref<const std::string &>();
	if (hex.size() % 2 != 0)
		rangeError(*bytes, "hex bytes must come in pairs of digits");
	std::string s;
	for (size_t i = 0; i < hex.size(); i += 2)
	{
		int value = 0;
		for (size_t k = i; k < i + 2; ++k)
		{
			const char c = hex[k];
			const int d = c >= '0' && c <= '9' ? c - '0'
			              : c >= 'a' && c <= 'f' ? c - 'a' + 10
			              : c >= 'A' && c <= 'F' ? c - 'A' + 10
			                                     : -1;
			if (d < 0)
				rangeError(*bytes, std::string("'") + c + "' is not a hex digit");
			value = value * 16 + d;
		}
		s += static_cast<char>(value);
	}
	return s;
}

std::string jsonErrorText(const json::exception &e)
{
	std::string text = e.what();
	// "[json.exception.type_error.302] (/a/0) message"
	if (!text.empty() && text[0] == '[')
	{
		const size_t close = text.find("] ");
		if (close != std::string::npos)
			text.erase(0, close + 2);
	}
	if (!text.empty() && text[0] == '(')
	{
		// "(/a/0) message" becomes "/a/0: message".
		const size_t close = text.find(") ");
		if (close != std::string::npos)
		{
			std::string pointer = text.substr(1, close - 1);
			text = (pointer.empty() ? "/" : pointer) + ": " + text.substr(close + 2);
		}
	}
	return text;
}

} // namespace KVIG
