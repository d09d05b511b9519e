// Text of the group's names and values for people and reports: control
// bytes and broken UTF-8 made visible, numbers as messages show them.
#include "ig/text.h"

#include <sstream>

namespace KVIG {

std::string loadErrorText(const CLoadNote &error)
{
	std::string text = error.Code + ": " + error.Message;
	if (!error.Path.empty())
		text += " [" + error.Path + "]";
	return text;
}

std::string printable(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(s.size());
	for (char c : s)
	{
		const unsigned char b = static_cast<unsigned char>(c);
		if (b < 0x20 || b == 0x7F)
		{
			out += "\\x";
			out += digits[b >> 4];
			out += digits[b & 15];
		}
		else
		{
			out += c;
		}
	}
	return out;
}

// The length of the UTF-8 sequence at s[i]; 0 when none starts there.
size_t utf8Length(const std::string &s, size_t i)
{
	const auto b = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
	const unsigned char c = b(i);
	if (c < 0x80)
		return 1;
	size_t length = 0;
	unsigned char low = 0x80, high = 0xBF; // the range of the second byte
	if (c >= 0xC2 && c <= 0xDF)
		length = 2;
	else if (c >= 0xE0 && c <= 0xEF)
	{
		length = 3;
		low = c == 0xE0 ? 0xA0 : 0x80; // no overlong form
		high = c == 0xED ? 0x9F : 0xBF; // no surrogate
	}
	else if (c >= 0xF0 && c <= 0xF4)
	{
		length = 4;
		low = c == 0xF0 ? 0x90 : 0x80;
		high = c == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
	}
	else
		return 0;
	if (i + length > s.size() || b(i + 1) < low || b(i + 1) > high)
		return 0;
	for (size_t k = 2; k < length; ++k)
		if (b(i + k) < 0x80 || b(i + k) > 0xBF)
			return 0;
	return length;
}

std::string jsonText(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(s.size());
	for (size_t i = 0; i < s.size();)
	{
		const size_t length = utf8Length(s, i);
		if (length != 0)
		{
			out.append(s, i, length);
			i += length;
			continue;
		}
		const unsigned char b = static_cast<unsigned char>(s[i++]);
		out += "\\x";
		out += digits[b >> 4];
		out += digits[b & 15];
	}
	return out;
}

std::string number(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

} // namespace KVIG
