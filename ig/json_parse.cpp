#include "ig/json_parse.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ig/json_lex.h"

namespace KVIG {

namespace {

class CQuickParser
{
public:
	CQuickParser(const char *p, const char *end) : _P(p), _End(end) {}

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
	// Objects up to this size check their members against each other for
	// repeats; larger ones through a set.
	static const size_t MaxMembers = 64;

	void space() { _P = JSONLEX::space(_P, _End); }
	bool literal(const char *word, size_t n) { return JSONLEX::literal(_P, _End, word, n); }
	bool string(std::string &out) { return JSONLEX::string(_P, _End, out); }
	bool number(json &out) { return JSONLEX::number(_P, _End, out); }

	bool value(json &out, int depth)
	{
		if (_P == _End)
			return false;
		switch (*_P)
		{
		case '{':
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
			if (*_P++ != ',')
				return false;
		}
		out = json(std::move(items));
		return true;
	}

	bool object(json &out, int depth)
	{
		if (depth > MaxDepth)
			return false;
		++_P;
		// The members of this object sit on the shared stack from base on,
		// and become one object of the right size at its end.
		const size_t base = _Members.size();
		std::unique_ptr<std::unordered_set<std::string>> seen;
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
			// A repeated member goes to the library, which has its own rule
			// for it: small objects compare their names pair by pair, larger
			// ones keep them in a set.
			const std::string &name = _Members.back().first;
			if (_Members.size() - base <= MaxMembers)
			{
				for (size_t i = base; i + 1 < _Members.size(); ++i)
				{
					if (_Members[i].first == name)
						return false;
				}
			}
			else
			{
				if (!seen)
				{
					seen.reset(new std::unordered_set<std::string>());
					for (size_t i = base; i + 1 < _Members.size(); ++i)
						seen->insert(_Members[i].first);
				}
				if (!seen->insert(name).second)
					return false;
			}
			space();
			if (_P == _End || *_P++ != ':')
				return false;
			space();
			// The value is parsed into a local: the stack may grow meanwhile.
			json v;
			if (!value(v, depth))
				return false;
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

bool parseJsonQuickly(const char *text, size_t size, json &out)
{
	CQuickParser parser(text, text + size);
	return parser.document(out);
}

} // namespace KVIG
