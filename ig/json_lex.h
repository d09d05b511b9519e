// The tokens of the JSON text igkit reads quickly: strings (UTF-8, every
// escape) and numbers as the json library's parser keeps them. Each answers
// false for anything else, and the text then goes to that parser, with its
// own messages.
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

// The length of the UTF-8 sequence at p, as RFC 3629 has them (no overlong
// forms, no surrogates, nothing past U+10FFFF); 0 for any other bytes.
inline size_t utf8Sequence(const char *p, const char *end)
{
	const auto b = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
	const unsigned char c = b(0);
	const size_t left = static_cast<size_t>(end - p);
	auto tail = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
	if (c >= 0xC2 && c <= 0xDF)
		return tail(1) ? 2 : 0;
	if (c >= 0xE0 && c <= 0xEF)
	{
		if (!tail(1) || !tail(2) || (c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))
			return 0;
		return 3;
	}
	if (c >= 0xF0 && c <= 0xF4)
	{
		if (!tail(1) || !tail(2) || !tail(3) || (c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))
			return 0;
		return 4;
	}
	return 0;
}

// Four hex digits at p, as a code unit; -1 when they are not.
inline long hex4(const char *p, const char *end)
{
	if (end - p < 4)
		return -1;
	long v = 0;
	for (int i = 0; i < 4; ++i)
	{
		const char c = p[i];
		const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
		if (d < 0)
			return -1;
		v = v * 16 + d;
	}
	return v;
}

// A code point as UTF-8.
inline void appendUtf8(std::string &out, unsigned long cp)
{
	if (cp < 0x80)
		out += static_cast<char>(cp);
	else if (cp < 0x800)
	{
		out += static_cast<char>(0xC0 | (cp >> 6));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	}
	else if (cp < 0x10000)
	{
		out += static_cast<char>(0xE0 | (cp >> 12));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	}
	else
	{
		out += static_cast<char>(0xF0 | (cp >> 18));
		out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	}
}

// At the opening quote; p ends past the closing one. The string's bytes are
// UTF-8 and its escapes those of JSON, a surrogate pair as one code point:
// anything else (a control byte, broken UTF-8, a lone surrogate) is false,
// as the json library's parser refuses it.
inline bool string(const char *&p, const char *end, std::string &out)
{
	++p;
	out.clear();
	for (;;)
	{
		const char *start = p;
		while (p != end && plainByte(*p))
			++p;
		out.append(start, static_cast<size_t>(p - start));
		if (p == end)
			return false;
		if (*p == '"')
			break;
		if (static_cast<unsigned char>(*p) >= 0x80)
		{
			const size_t n = utf8Sequence(p, end);
			if (n == 0)
				return false;
			out.append(p, n);
			p += n;
			continue;
		}
		if (*p != '\\' || end - p < 2)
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
		case 'u':
		{
			long cp = hex4(p + 2, end);
			if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF))
				return false;
			if (cp >= 0xD800 && cp <= 0xDBFF)
			{
				// The high half of a pair: the low half must follow.
				const long low = end - p >= 12 && p[6] == '\\' && p[7] == 'u' ? hex4(p + 8, end) : -1;
				if (low < 0xDC00 || low > 0xDFFF)
					return false;
				cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
				p += 6;
			}
			appendUtf8(out, static_cast<unsigned long>(cp));
			p += 4;
			break;
		}
		default:
			return false;
		}
		p += 2;
	}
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
