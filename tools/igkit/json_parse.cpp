#include "tools/igkit/json_parse.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace IGKIT {

namespace {

class CQuickParser
{
public:
	CQuickParser(const char *p, const char *end) : _P(p), _End(end) {}

	// The text has to be exactly one value with optional space around it; empty text and anything
	// left over give false.
	bool document(json &out)
	{
		space();
		if (!value(out, 0))
			return false;
		space();
		return _P == _End;
	}

private:
	// Deeper documents go to the library's parser, which nests without
	// recursion.
	static const int MaxDepth = 256;
	// Objects larger than this go there too: their members are checked
	// against each other for repeats.
	static const size_t MaxMembers = 64;

	void space()
	{
		while (_P != _End && (*_P == ' ' || *_P == '\n' || *_P == '\r' || *_P == '\t'))
			++_P;
	}

	bool literal(const char *word, size_t n)
	{
		// The length is compared first, so the loop cannot run past _End on a cut-off word such as
		// "tru".
		if (static_cast<size_t>(_End - _P) < n)
			return false;
		for (size_t i = 0; i < n; ++i)
		{
			if (_P[i] != word[i])
				return false;
		}
		_P += n;
		return true;
	}

	bool string(std::string &out)
	{
		// At the opening quote.
		++_P;
		const char *start = _P;
		// Plain characters are skipped over and copied as one run. A control character or a byte
		// from 0x80 up ends the run without being a quote or backslash, so the test for the
		// closing quote below refuses it.
		while (_P != _End && *_P != '"' && *_P != '\\' && static_cast<unsigned char>(*_P) >= 0x20 &&
		       static_cast<unsigned char>(*_P) < 0x80)
			++_P;
		out.assign(start, static_cast<size_t>(_P - start));
		while (_P != _End && *_P == '\\')
		{
			if (_End - _P < 2)
				return false;
			switch (_P[1])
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
			_P += 2;
			start = _P;
			while (_P != _End && *_P != '"' && *_P != '\\' && static_cast<unsigned char>(*_P) >= 0x20 &&
			       static_cast<unsigned char>(*_P) < 0x80)
				++_P;
			out.append(start, static_cast<size_t>(_P - start));
		}
		if (_P == _End || *_P != '"')
			return false;
		++_P;
		return true;
	}

	static bool digit(char c) { return c >= '0' && c <= '9'; }

	// The JSON grammar is checked by hand before conversion, as std::from_chars by itself would
	// also take forms such as "1." or "inf".
	bool number(json &out)
	{
		const char *start = _P;
		bool negative = false;
		if (*_P == '-')
		{
			negative = true;
			++_P;
		}
		if (_P == _End || !digit(*_P))
			return false;
		// A leading 0 stands alone: for "01" the scan stops after the 0, and the caller then meets
		// a 1 where it needs a comma, a bracket or the end.
		if (*_P == '0')
			++_P;
		else
			while (_P != _End && digit(*_P))
				++_P;
		bool integral = true;
		if (_P != _End && *_P == '.')
		{
			integral = false;
			++_P;
			if (_P == _End || !digit(*_P))
				return false;
			while (_P != _End && digit(*_P))
				++_P;
		}
		if (_P != _End && (*_P == 'e' || *_P == 'E'))
		{
			integral = false;
			++_P;
			if (_P != _End && (*_P == '+' || *_P == '-'))
				++_P;
			if (_P == _End || !digit(*_P))
				return false;
			while (_P != _End && digit(*_P))
				++_P;
		}
		// Negative integers are stored as int64_t and the others as uint64_t. One that does not
		// fit, such as 18446744073709551616, is refused rather than rounded to a double.
		if (integral && negative)
		{
			int64_t v = 0;
			const auto r = std::from_chars(start, _P, v);
			if (r.ec != std::errc() || r.ptr != _P)
				return false;
			out = v;
			return true;
		}
		if (integral)
		{
			uint64_t v = 0;
			const auto r = std::from_chars(start, _P, v);
			if (r.ec != std::errc() || r.ptr != _P)
				return false;
			out = v;
			return true;
		}
		double d = 0;
		const auto r = std::from_chars(start, _P, d);
		// A number too large for a double, such as 1e400, is refused here.
		if (r.ec != std::errc() || r.ptr != _P || !std::isfinite(d))
			return false;
		out = d;
		return true;
	}

	bool value(json &out, int depth)
	{
		if (_P == _End)
			return false;
		switch (*_P)
		{
		case '{':
			// Just arrays and objects add to the depth, so the outermost one has depth 1 and one
			// at depth 257 is refused.
			return object(out, depth + 1);
		case '[':
			return array(out, depth + 1);
		case '"':
		{
			std::string s;
			if (!string(s))
				return false;
			out = std::move(s);
			return true;
		}
		case 't':
			// out is set before the word is checked; if the word is wrong, false tells the caller
			// to disregard it.
			out = true;
			return literal("true", 4);
		case 'f':
			out = false;
			return literal("false", 5);
		case 'n':
			out = nullptr;
			return literal("null", 4);
		default:
			return number(out);
		}
	}

	bool array(json &out, int depth)
	{
		if (depth > MaxDepth)
			return false;
		++_P;
		json::array_t items;
		space();
		if (_P != _End && *_P == ']')
		{
			++_P;
			out = json(std::move(items));
			return true;
		}
		for (;;)
		{
			space();
			// The element is parsed in place. items belongs to this call alone, so nested values
			// cannot move it.
			items.emplace_back();
			if (!value(items.back(), depth))
				return false;
			space();
			if (_P == _End)
				return false;
			if (*_P == ']')
			{
				++_P;
				break;
			}
			// After a comma the loop wants another value, so "[1,]" fails at the bracket.
			if (*_P++ != ',')
				return false;
		}
		out = json(std::move(items));
		return true;
	}

	// Nested objects push their members above this one's and cut the stack back to their own base
	// before they return. A failure leaves the stack as it is, since the whole parse ends with it.
	bool object(json &out, int depth)
	{
		if (depth > MaxDepth)
			return false;
		++_P;
		// The members of this object sit on the shared stack from base on,
		// and become one object of the right size at its end.
		const size_t base = _Members.size();
		space();
		if (_P != _End && *_P == '}')
		{
			++_P;
			out = json::object();
			return true;
		}
		for (;;)
		{
			space();
			if (_P == _End || *_P != '"')
				return false;
			_Members.emplace_back();
			if (!string(_Members.back().first))
				return false;
			// Compares the new name with this object's earlier ones, from base on. MaxMembers
			// keeps the cost small: the 65th member gives up.
			for (size_t i = base; i + 1 < _Members.size(); ++i)
			{
				if (_Members[i].first == _Members.back().first)
					return false;
			}
			if (_Members.size() - base > MaxMembers)
				return false;
			space();
			if (_P == _End || *_P++ != ':')
				return false;
			space();
			// The value is parsed into a local: the stack may grow meanwhile.
			json v;
			if (!value(v, depth))
				return false;
			// back() is this object's member again, as objects inside the value have removed
			// theirs.
			_Members.back().second = std::move(v);
			space();
			if (_P == _End)
				return false;
			if (*_P == '}')
			{
				++_P;
				break;
			}
			if (*_P++ != ',')
				return false;
		}
		// The final size is known by now, so one reservation is enough, and the members keep the
		// order of the text.
		json::object_t members;
		members.reserve(_Members.size() - base);
		for (size_t i = base; i < _Members.size(); ++i)
			members.emplace_back(std::move(_Members[i].first), std::move(_Members[i].second));
		_Members.resize(base);
		out = json(std::move(members));
		return true;
	}

	const char *_P;
	const char *_End;
	std::vector<std::pair<std::string, json>> _Members;
};

} // namespace

// The end is given by size, so text needs no terminating zero. out is to be used just when this
// returns true.
bool parseJsonQuickly(const char *text, size_t size, json &out)
{
	CQuickParser parser(text, text + size);
	return parser.document(out);
}

} // namespace IGKIT
