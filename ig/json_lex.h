// The tokens of the JSON text igkit reads quickly: plain ASCII strings with
// the short escapes, and numbers as the json library's parser keeps them.
// Each answers false for anything else, and the text then goes to that
// parser, with its own messages.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "ig/ig_json.h"

namespace KVIG {
namespace JSONLEX {

inline const char *space(const char *p, const char *end)
{
	while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
		++p;
	return p;
}

inline bool plainByte(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80; }

// At the opening quote; p ends past the closing one.
inline bool string(const char *&p, const char *end, std::string &out)
{
	++p;
	const char *start = p;
	while (p != end && plainByte(*p))
		++p;
	out.assign(start, static_cast<size_t>(p - start));
	while (p != end && *p == '\\')
	{
		if (end - p < 2)
			return false;
		switch (p[1])
		{
		case '"':
			out += '"';
			break;
		case '\\':
			out += '\\';
			break;
		case '/':
			out += '/';
			break;
		case 'b':
			out += '\b';
			break;
		case 'f':
			out += '\f';
			break;
		case 'n':
			out += '\n';
			break;
		case 'r':
			out += '\r';
			break;
		case 't':
			out += '\t';
			break;
		default:
			return false;
		}
		p += 2;
		start = p;
		while (p != end && plainByte(*p))
			++p;
		out.append(start, static_cast<size_t>(p - start));
	}
	if (p == end || *p != '"')
		return false;
	++p;
	return true;
}

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// A number of the text, as the json library's parser keeps it: a negative
// integer as int64_t, another as uint64_t, a number with a fraction or an
// exponent as a finite double.
struct CNumber
{
	enum EType : uint8_t
	{
		Negative,
		Unsigned,
		Float,
	};
	EType Type = Unsigned;
	int64_t Signed = 0;
	uint64_t Natural = 0;
	double Real = 0;
	double real() const
	{
		return Type == Float ? Real : Type == Negative ? static_cast<double>(Signed) : static_cast<double>(Natural);
	}
};

inline bool number(const char *&p, const char *end, CNumber &out)
{
	const char *start = p;
	bool negative = false;
	if (p != end && *p == '-')
	{
		negative = true;
		++p;
	}
	if (p == end || !digit(*p))
		return false;
	if (*p == '0')
		++p;
	else
		while (p != end && digit(*p))
			++p;
	bool integral = true;
	if (p != end && *p == '.')
	{
		integral = false;
		++p;
		if (p == end || !digit(*p))
			return false;
		while (p != end && digit(*p))
			++p;
	}
	if (p != end && (*p == 'e' || *p == 'E'))
	{
		integral = false;
		++p;
		if (p != end && (*p == '+' || *p == '-'))
			++p;
		if (p == end || !digit(*p))
			return false;
		while (p != end && digit(*p))
			++p;
	}
	if (integral && negative)
	{
		out.Type = CNumber::Negative;
		const auto r = std::from_chars(start, p, out.Signed);
		return r.ec == std::errc() && r.ptr == p;
	}
	if (integral)
	{
		out.Type = CNumber::Unsigned;
		const auto r = std::from_chars(start, p, out.Natural);
		return r.ec == std::errc() && r.ptr == p;
	}
	out.Type = CNumber::Float;
	const auto r = std::from_chars(start, p, out.Real);
	return r.ec == std::errc() && r.ptr == p && std::isfinite(out.Real);
}

inline bool number(const char *&p, const char *end, json &out)
{
	CNumber n;
	if (!number(p, end, n))
		return false;
	if (n.Type == CNumber::Negative)
		out = n.Signed;
	else if (n.Type == CNumber::Unsigned)
		out = n.Natural;
	else
		out = n.Real;
	return true;
}

inline bool literal(const char *&p, const char *end, const char *word, size_t n)
{
	if (static_cast<size_t>(end - p) < n)
		return false;
	for (size_t i = 0; i < n; ++i)
	{
		if (p[i] != word[i])
			return false;
	}
	p += n;
	return true;
}

} // namespace JSONLEX
} // namespace KVIG
