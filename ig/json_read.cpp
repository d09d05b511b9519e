// Reading the JSON form: the one reader (CJsonReader) over simdjson's
// On-Demand parser, the group read through it, and the small documents of
// the tools parsed whole.
#include "ig/json_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ig/json_input_stream.h"
#include "ig/json_reader.h"
#include "ig/stored_form.h"

namespace KVIG {

using KV3D::CInstanceGroup;

// A caller that leaves JsonPadding bytes after its text is spared the copy in readGroupJson, which
// compares the padding with simdjson's own constant. If the two values drifted apart, that promise
// would fail, so the build stops instead.
static_assert(JsonPadding == simdjson::SIMDJSON_PADDING, "the padding readGroupJson asks of its callers");

namespace {

using simdjson::error_code;

// Carries the bare error code, without a place in the text. The callers that catch CSyntax run
// syntaxError over the text again to find the byte, line and column, so the reading path keeps no
// track of positions.
[[noreturn]] void syntax(error_code e) { throw CJsonReader::CSyntax{e}; }

// Unwraps a simdjson result or leaves the walk through syntax(). On-Demand parsing reports a fault
// at the point where a value is touched, so nearly each step of this reader goes through here.
template <class T>
T take(simdjson::simdjson_result<T> r)
{
	T v;
	const error_code e = std::move(r).get(v);
	if (e)
		syntax(e);
	return v;
}

const char *typeName(CJsonScalar::EType t)
{
	// Indexed by the value of CJsonScalar::EType, so the order here must follow that enum. The
	// three numeric kinds share one word because a message has no use for how a number is held.
	static const char *const names[] = {"null", "boolean", "number", "number", "number", "string", "array", "object"};
	return names[t];
}

// Escapes a key for a JSON Pointer, so that a slash within a name is not taken for a separator.
// One pass over the characters keeps the new tildes from being escaped again: "a/b~c" becomes
// "a~1b~0c".
std::string escapeKey(std::string_view key)
{
	std::string s;
	for (char c : key)
		s += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
	return s;
}

// A double as the json library writes it: shortest digits, fixed between
// 1e-5 and 1e15 (with ".0" when integral), else d.ddde+XX.
std::string documentDouble(double d)
{
	// The scientific form is split into its digits and the place of the decimal point: k counts
	// the digits, n those before the point. 1500 gives "1.5e+03", so digits "15", k = 2, n = 4 and
	// the first branch writes "1500.0". 1234.5 has k = 5 and n = 4, and the second writes
	// "1234.5". 0.00012 has n = -3, and the third puts three zeros after the point.
	char buf[64];
	auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
	std::string s(buf, r.ptr);
	std::string sign;
	if (s[0] == '-')
	{
		sign = "-";
		s.erase(0, 1);
	}
	const size_t e = s.find('e');
	std::string digits = s.substr(0, e);
	digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
	const int k = static_cast<int>(digits.size()), n = std::atoi(s.c_str() + e + 1) + 1;
	if (k <= n && n <= 15)
		return sign + digits + std::string(static_cast<size_t>(n - k), '0') + ".0";
	if (0 < n && n <= 15)
		return sign + digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
	if (-4 < n && n <= 0)
		return sign + "0." + std::string(static_cast<size_t>(-n), '0') + digits;
	char exp[16];
	// The exponent has a sign and at least two digits, so 1e-7 is written as "1e-07" and 1e100 as
	// "1e+100".
	std::snprintf(exp, sizeof exp, "e%c%02d", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
	return sign + digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + exp;
}

std::string numberText(const CJsonScalar &s)
{
	return s.Type == CJsonScalar::Signed     ? std::to_string(s.I)
	       : s.Type == CJsonScalar::Unsigned ? std::to_string(s.U)
	                                         : documentDouble(s.D);
}

// Whatever is neither Double nor Signed is read from U, so the caller must have asked isNumber
// first. Integers beyond 53 bits may be rounded by the conversion.
double realOf(const CJsonScalar &s)
{
	return s.Type == CJsonScalar::Double ? s.D : s.Type == CJsonScalar::Signed ? static_cast<double>(s.I) : static_cast<double>(s.U);
}

bool isNumber(const CJsonScalar &s)
{
	return s.Type == CJsonScalar::Signed || s.Type == CJsonScalar::Unsigned || s.Type == CJsonScalar::Double;
}

// "nameTable" as "name table"; an entry of it, and its key.
std::string words(std::string_view name)
{
	std::string w;
	for (char c : name)
	{
		if (c >= 'A' && c <= 'Z')
			(w += ' ') += static_cast<char>(c - 'A' + 'a');
		else
			w += c;
	}
	return w;
}
std::string entryNoun(std::string_view map)
{
	// A plural loses its last letter, and another name gets a noun added: "portals" gives
	// "portal", "nameTable" gives "name table entry". keyNoun works alike, with " key" at the end
	// of both forms.
	const std::string w = words(map);
	return !w.empty() && w.back() == 's' ? w.substr(0, w.size() - 1) : w + " entry";
}
std::string keyNoun(std::string_view map)
{
	const std::string w = words(map);
	return (!w.empty() && w.back() == 's' ? w.substr(0, w.size() - 1) : w) + " key";
}

// The JSON grammar of a number, for those simdjson does not take (integers
// past 64 bits, magnitudes past a double).
bool numberGrammar(std::string_view t)
{
	// Each part moves i forward, and the text is a number only if i ends at its length. A leading
	// zero takes no more digits, so "01" stops at 1 and is refused, as are "1." and "1e", where
	// digits() finds nothing. "-1.5e+400" passes: size is not judged here.
	size_t i = 0;
	auto digits = [&]() {
		const size_t from = i;
		while (i < t.size() && t[i] >= '0' && t[i] <= '9')
			++i;
		return i > from;
	};
	if (i < t.size() && t[i] == '-')
		++i;
	if (i < t.size() && t[i] == '0')
		++i;
	else if (!digits())
		return false;
	if (i < t.size() && t[i] == '.' && (++i, !digits()))
		return false;
	if (i < t.size() && (t[i] == 'e' || t[i] == 'E'))
	{
		++i;
		if (i < t.size() && (t[i] == '+' || t[i] == '-'))
			++i;
		if (!digits())
			return false;
	}
	return i == t.size();
}

} // namespace

// The text is not copied, and kept keys may be views into it, so it must outlive the reader. It
// must also have SIMDJSON_PADDING readable bytes after its size, which begin() promises to the
// parser. Parsing starts in begin(), not here.
CJsonReader::CJsonReader(const char *text, size_t size, bool lastWins)
	: CStructuredStream(true), _Text(text), _Size(size), _LastWins(lastWins)
{
	// The walk nests no deeper than the records do: the frames never move,
	// and what one keeps for its children stays where it is.
	_Frames.resize(64);
}

void CJsonReader::begin()
{
	_Doc = take(_Parser.iterate(_Text, _Size, _Size + simdjson::SIMDJSON_PADDING));
	const SJ::json_type t = take(_Doc.type());
	CFrame &root = _Frames[0];
	root = CFrame();
	if (t != SJ::json_type::object)
	{
		// Indexed by simdjson's json_type, whose first kind, array, has the value 1; hence the
		// empty name in front.
		static const char *const names[] = {"", "array", "object", "number", "string", "boolean", "null"};
		fail("", std::string("must be an object, but is ") + names[static_cast<int>(t)], true);
	}
	root.Back = EBack::Object;
	// Frame 0 stands for the document's own object and is set by hand, since a document is not a
	// value that setFrom could take. It stays open until finish(), and xmlCloseNode refuses to
	// close it.
	root.Obj = take(_Doc.get_object());
	root.It = take(root.Obj.begin());
}

CJsonReader::CFrame &CJsonReader::push(EKind kind)
{
	// Running out of frames is an error and not a reason to grow: callers hold a reference to the
	// parent frame while they push its child, and a resize would leave that reference dangling.
	if (++_Top == _Frames.size())
		throw std::logic_error("JSON form: the walk nests too deep");
	CFrame &f = _Frames[_Top];
	f.Kind = kind;
	f.Back = EBack::Absent;
	f.HeaderEnded = f.AtEnd = f.Pending = f.InKey = f.KeepLeft = f.FromLeft = f.HasPath = false;
	f.Position = f.Scanned = f.Passed = f.Count = f.Next = f.KeptCount = 0;
	f.Highest = -1;
	f.Members.clear();
	f.Pool.clear();
	f.Keys.clear();
	f.Name = {};
	return f;
}

// With a Reader the path is put together at this call, from the frames open now. That keeps
// successful reads free of string building, but such a place must be turned into text before the
// walk moves on to other nodes.
std::string CWhere::str() const { return Reader != nullptr ? Reader->pointer(nullptr, Key, Index) : Text; }

// Joins the path parts of the open frames from the root down to upTo, or down to the top one when
// upTo is null, then adds the key and the index if given. Frames of the parts "a" and 2 with the
// key "b" give "/a/2/b"; the root alone gives an empty string.
std::string CJsonReader::pointer(const void *upTo, std::string_view key, int64_t index) const
{
	std::string p;
	for (size_t i = 0; i <= _Top; ++i)
	{
		const CFrame &f = _Frames[i];
		if (f.HasPath)
			p += f.PathIsIndex ? "/" + std::to_string(f.PathIndex) : "/" + escapeKey(f.PathKey);
		if (&f == upTo)
			break;
	}
	if (!key.empty())
		p += "/" + escapeKey(key);
	if (index >= 0)
		p += "/" + std::to_string(index);
	return p;
}

void CJsonReader::fail(const CWhere &place, const std::string &message, bool type)
{
	// A wrong JSON type becomes type_error, a bad value of the right type out_of_range. Both
	// derive from json::exception, which is what readGroupJson catches. At the root the path is
	// empty, and the message then has no parentheses.
	const std::string where = place.str();
	const std::string text = where.empty() ? message : "(" + where + ") " + message;
	if (type)
		throw json::type_error::create(302, text, nullptr);
	throw json::out_of_range::create(406, text, nullptr);
}

CJsonScalar CJsonReader::scalar(SJ::value v)
{
	// An On-Demand value can be consumed once, so its content is moved here into a small record
	// that can be looked at repeatedly. For an array or an object the type alone is noted and the
	// value stays unconsumed, which lets the caller still open it. S is a view of the parser's
	// string buffer, not a copy.
	CJsonScalar s;
	switch (take(v.type()))
	{
	case SJ::json_type::array:
		s.Type = CJsonScalar::Array;
		break;
	case SJ::json_type::object:
		s.Type = CJsonScalar::Object;
		break;
	case SJ::json_type::string:
		s.Type = CJsonScalar::String;
		s.S = take(v.get_string());
		break;
	case SJ::json_type::boolean:
		s.Type = CJsonScalar::Bool;
		s.B = take(v.get_bool());
		break;
	case SJ::json_type::null:
		if (!take(v.is_null()))
			syntax(simdjson::N_ATOM_ERROR);
		break;
	case SJ::json_type::number:
	{
		SJ::number n;
		if (v.get_number().get(n) == simdjson::SUCCESS)
		{
			// simdjson calls a number unsigned only when it does not fit int64_t, so Unsigned here
			// means 2^63 or more. integerOf depends on that.
			if (n.is_int64())
				s.Type = CJsonScalar::Signed, s.I = n.get_int64();
			else if (n.is_uint64())
				s.Type = CJsonScalar::Unsigned, s.U = n.get_uint64();
			else
				s.Type = CJsonScalar::Double, s.D = n.get_double();
			break;
		}
		// Integers past 64 bits read as doubles, as the json library reads
		// them; a magnitude past a double is refused.
		std::string_view t = v.raw_json_token();
		// The raw token can carry the white space that follows it, which numberGrammar would
		// refuse.
		while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t'))
			t.remove_suffix(1);
		// Tells a bad number from one that is merely large. "1.2.3" fails the grammar and is a
		// syntax error; 18446744073709551616, one past uint64_t, passes and is read by strtod as a
		// double; "1e400" passes too, but becomes infinite and is refused below.
		if (!numberGrammar(t))
			syntax(simdjson::NUMBER_ERROR);
		s.Type = CJsonScalar::Double;
		s.D = std::strtod(std::string(t).c_str(), nullptr);
		if (!std::isfinite(s.D))
			throw json::out_of_range::create(406, "number overflow parsing '" + std::string(t) + "'", nullptr);
		break;
	}
	}
	return s;
}

// The key of the field at f.It; its value goes to v.
static std::string_view keyOf(SJ::field &field)
{
	const char *p = field.key().raw();
	const char *q = p;
	while (*q != '"' && *q != '\\')
		++q;
	if (*q == '"')
		return std::string_view(p, static_cast<size_t>(q - p));
	return take(field.unescaped_key());
}

void CJsonReader::keep(CFrame &f, SJ::value v, CMember &m)
{
	// Members come in the order of the text, but the records ask for them in their own order, so
	// what is passed on the way is stored in the frame's Pool. First is an offset and not a
	// pointer because the Pool may move as it grows.
	m.State = CMember::Kept;
	m.First = static_cast<uint32_t>(f.Pool.size());
	const SJ::json_type t = take(v.type());
	if (t == SJ::json_type::object)
	{
		// An object is not stored. Its place among the members is enough, as rewind() can go back
		// for it when it is asked for.
		m.State = CMember::Passed;
		return;
	}
	if (t != SJ::json_type::array)
	{
		f.Pool.push_back(scalar(v));
		m.Count = 1;
		return;
	}
	m.IsArray = true;
	SJ::array a = take(v.get_array());
	for (auto e : a)
	{
		const CJsonScalar s = scalar(take(std::move(e)));
		// Of an array or object within the array, the Pool gets the type alone. Nested tells
		// openNode that the stored elements do not suffice and that the array must be read from
		// the text again.
		m.Nested = m.Nested || s.Type == CJsonScalar::Array || s.Type == CJsonScalar::Object;
		f.Pool.push_back(s);
	}
	m.Count = static_cast<uint32_t>(f.Pool.size() - m.First);
}

bool CJsonReader::scanOne(CFrame &f, std::string_view stop)
{
	// Reads one further member. It returns true when the key is stop, with the value unread in
	// f.Value for the caller to open; another member's value goes through keep(). At the object's
	// end it sets AtEnd and adds nothing.
	SJ::field field;
	for (;;)
	{
		// The step past a member is put off until the next call. Stepping at once would skip a
		// value that the caller has yet to consume. Position counts the steps and so is the
		// ordinal of the member under the iterator.
		if (f.Pending)
		{
			++f.It;
			++f.Position;
			f.Pending = false;
		}
		if (!(f.It != take(f.Obj.end())))
		{
			f.AtEnd = true;
			return false;
		}
		// The key is read before the iterator moves past the value.
		field = take(*f.It);
		f.Pending = true;
		// Past those scanned before a rewind.
		if (f.Position >= f.Scanned)
			break;
	}
	// Scanned is the count of members recorded so far. With four scanned and a rewind to ordinal
	// 1, the loop above passes ordinals 2 and 3 without recording them twice, and goes on at
	// ordinal 4.
	f.Scanned = f.Position + 1;
	CMember m;
	m.Key = keyOf(field);
	m.Ordinal = f.Position;
	size_t at = f.Members.size();
	for (size_t i = 0; i < f.Members.size(); ++i)
	{
		if (f.Members[i].Key == m.Key)
		{
			// The json library keeps the value given last.
			if (f.Members[i].Asked)
				throw CRepeated();
			// An earlier value that was not yet asked for can simply be replaced. One that was
			// asked for may already be in a record, which is why CRepeated ends the whole reading
			// and readGroupJson starts it again with lastWins.
			at = i;
		}
	}
	const bool stopped = !stop.empty() && m.Key == stop;
	if (stopped)
	{
		m.State = CMember::Passed;
		f.Value = field.value();
	}
	else
		keep(f, field.value(), m);
	if (at == f.Members.size())
		f.Members.push_back(m);
	else
	{
		// Kept in order of the last ordinal: the rewinds' skip depends on it.
		f.Members.erase(f.Members.begin() + static_cast<ptrdiff_t>(at));
		f.Members.push_back(m);
	}
	return stopped;
}

int CJsonReader::find(CFrame &f, std::string_view name, bool live)
{
	_Stopped = false;
	// With lastWins the object is read to its end before a member is handed out, so that a later
	// repeat can still replace an earlier value. A frame filled from _Left has no text behind it,
	// and its member list is all there is.
	if (_LastWins && !f.FromLeft)
	{
		while (!f.AtEnd)
			scanOne(f, {});
	}
	for (size_t i = 0; i < f.Members.size(); ++i)
	{
		if (f.Members[i].Key == name)
			return static_cast<int>(i);
	}
	while (!f.AtEnd && !f.FromLeft)
	{
		const bool stopped = scanOne(f, live ? name : std::string_view());
		// AtEnd is tested first: a call that reached the end added no member, and back() would
		// then be an older one, or missing in an empty object.
		if (!f.AtEnd && f.Members.back().Key == name)
		{
			_Stopped = stopped;
			return static_cast<int>(f.Members.size() - 1);
		}
	}
	return -1;
}

SJ::value CJsonReader::rewind(CFrame &f, CMember &m)
{
	// Goes back to the object's start and walks to the member's ordinal. Each field on the way is
	// taken before the step past it, as the iterator needs its key read. Pending is left set and
	// Position at the ordinal, so that scanOne can go on from there. The cost grows with the
	// ordinal.
	take(f.Obj.reset());
	f.It = take(f.Obj.begin());
	f.Position = 0;
	for (;;)
	{
		SJ::field field = take(*f.It);
		if (f.Position == m.Ordinal)
		{
			f.Pending = true;
			return field.value();
		}
		++f.It;
		++f.Position;
	}
}

void CJsonReader::setFrom(CFrame &child, SJ::value v)
{
	// A container is opened live, with its iterator at the first item, and nothing in it is read
	// yet. Another value is consumed at once into Own, since it has no parts to come back for.
	const SJ::json_type t = take(v.type());
	if (t == SJ::json_type::object)
	{
		child.Back = EBack::Object;
		child.Obj = take(v.get_object());
		child.It = take(child.Obj.begin());
	}
	else if (t == SJ::json_type::array)
	{
		child.Back = EBack::Array;
		child.Arr = take(v.get_array());
		child.AIt = take(child.Arr.begin());
		child.ArrEnd = false;
	}
	else
	{
		child.Back = EBack::Scalar;
		child.Own = scalar(v);
	}
}

void CJsonReader::setFromKept(CFrame &child, const CJsonScalar *at, uint32_t count, const CJsonScalar &self)
{
	if (self.Type == CJsonScalar::Array)
	{
		// The child points into the Pool of its parent, so the parent must not scan further while
		// the child is open: a growing Pool would move the values. A self of type Object is held
		// as a Scalar, which checkType then refuses by its type.
		child.Back = EBack::Kept;
		child.KeptAt = at;
		child.KeptCount = count;
	}
	else
	{
		child.Back = EBack::Scalar;
		child.Own = self;
	}
}

const CJsonScalar *CJsonReader::element(CFrame &f, uint32_t k)
{
	if (f.Back == EBack::Kept)
		return k < f.KeptCount ? &f.KeptAt[k] : nullptr;
	// Elements are read up to k and stay in the Pool, so an index may be asked for in any order:
	// asking for 2 first also reads 0 and 1, which are then answered from the Pool. Past the
	// array's end the answer is null, and the field counts as absent.
	while (f.Pool.size() <= k && !f.ArrEnd)
	{
		if (f.Pending)
		{
			++f.AIt;
			f.Pending = false;
		}
		if (!(f.AIt != take(f.Arr.end())))
		{
			f.ArrEnd = true;
			break;
		}
		f.Pool.push_back(scalar(take(*f.AIt)));
		f.Pending = true;
	}
	return k < f.Pool.size() ? &f.Pool[k] : nullptr;
}

uint32_t CJsonReader::arrayCount(CFrame &f)
{
	if (f.Back == EBack::Kept)
		return f.KeptCount;
	if (f.Back != EBack::Array)
		return 0;
	// count_elements needs an array that has not been read from, and it goes back to the start
	// afterwards. Once elements were taken, the rest is read into the Pool and counted there.
	if (f.Pool.empty() && !f.Pending)
	{
		const size_t n = take(f.Arr.count_elements());
		// The count can be handed to an int32_t in value(), so a larger one is refused here.
		if (n > size_t(INT32_MAX))
			fail(pointer(), "holds more values than a stored count can give");
		return static_cast<uint32_t>(n);
	}
	// An index no array reaches, which makes element() read on until the end.
	element(f, UINT32_MAX - 1);
	return static_cast<uint32_t>(f.Pool.size());
}

void CJsonReader::checkType(const CFrame &f, bool named)
{
	// An Absent frame passes: a missing record or array is no error, and the fields read from it
	// count as absent. named tells whether a member is wanted, which needs an object, or an index,
	// which needs an array.
	const char *want = named ? "must be an object, but is " : "must be an array, but is ";
	if (f.Back == EBack::Scalar)
		fail(pointer(&f), want + std::string(typeName(f.Own.Type)), true);
	if (named && (f.Back == EBack::Array || f.Back == EBack::Kept))
		fail(pointer(&f), std::string(want) + "array", true);
	if (!named && f.Back == EBack::Object)
		fail(pointer(&f), std::string(want) + "object", true);
}

namespace {

// "member", "member[i]" or "[i]".
void splitName(const char *name, std::string_view &member, int64_t &index)
{
	// "cells[12]" gives "cells" and 12, "[3]" gives an empty member and 3, "name" gives "name" and
	// -1. The member is a view of the caller's characters and lasts as long as they do.
	const char *p = name;
	while (*p != '\0' && *p != '[')
		++p;
	member = std::string_view(name, static_cast<size_t>(p - name));
	index = -1;
	if (*p == '[')
	{
		index = 0;
		for (++p; *p >= '0' && *p <= '9'; ++p)
			index = index * 10 + (*p - '0');
	}
}

} // namespace

void CJsonReader::openNode(CFrame &parent, CFrame &child, const char *name)
{
	// Gives the child its place in the path and ties it to the value called name in the parent.
	// When there is no such value the child stays Absent, and the reads within it leave their
	// fields as they were.
	std::string_view member;
	int64_t index = -1;
	splitName(name, member, index);
	child.HasPath = true;
	if (member.empty())
	{
		child.PathIsIndex = true;
		child.PathIndex = static_cast<uint32_t>(index);
		checkType(parent, false);
		if (parent.Back == EBack::Absent)
			return;
		parent.Highest = std::max<int32_t>(parent.Highest, static_cast<int32_t>(index));
		const uint32_t k = static_cast<uint32_t>(index);
		// An element asked for in turn is opened straight from the iterator. That is the way to an
		// array or object within an array, since the Pool holds no content for those.
		if (parent.Back == EBack::Array && k == parent.Pool.size() && !parent.ArrEnd)
		{
			// The element live, at the iterator.
			if (parent.Pending)
				++parent.AIt;
			parent.Pending = false;
			if (!(parent.AIt != take(parent.Arr.end())))
			{
				parent.ArrEnd = true;
				return;
			}
			SJ::value v = take(*parent.AIt);
			parent.Pending = true;
			CJsonScalar placeholder;
			placeholder.Type = take(v.type()) == SJ::json_type::object ? CJsonScalar::Object : CJsonScalar::Array;
			setFrom(child, v);
			if (child.Back == EBack::Scalar)
				placeholder = child.Own;
			// The placeholder takes the element's slot, so that Pool.size() stays the number of
			// elements read. Without it the next index would not match the iterator, and
			// closeArray would count too few.
			parent.Pool.push_back(placeholder);
			return;
		}
		const CJsonScalar *s = element(parent, k);
		// The content of a nested element was consumed when it was live, and the Pool has its type
		// alone. Asking again is a mistake in the walk, not in the document, hence logic_error.
		if (s != nullptr && (s->Type == CJsonScalar::Array || s->Type == CJsonScalar::Object))
			throw std::logic_error("JSON form: an element read again");
		if (s != nullptr)
			setFromKept(child, nullptr, 0, *s);
		return;
	}
	child.PathKey = member;
	checkType(parent, true);
	if (parent.Back == EBack::Absent)
		return;
	const int i = find(parent, member, true);
	if (i < 0)
		return;
	CMember &m = parent.Members[static_cast<size_t>(i)];
	// Asked has two uses: closeObject refuses the members that lack it as unknown, and scanOne
	// raises CRepeated when a member that has it turns up again.
	m.Asked = true;
	// The value comes from the nearest source: still live where the scan stopped, else the Pool if
	// that holds it whole, else the text again through rewind(). For a frame from _Left there is
	// no text, so the Pool must do even for a nested array.
	if (_Stopped)
		setFrom(child, parent.Value);
	else if (m.State == CMember::Kept && (!m.Nested || parent.FromLeft))
	{
		CJsonScalar self;
		self.Type = CJsonScalar::Array;
		if (!m.IsArray)
			self = parent.Pool[m.First];
		setFromKept(child, parent.Pool.data() + m.First, m.Count, self);
	}
	else if (parent.FromLeft)
	{
		child.Back = EBack::Scalar;
		child.Own.Type = CJsonScalar::Object;
	}
	else
		setFrom(child, rewind(parent, m));
}

std::string CJsonReader::stringOf(const CJsonScalar *s, SJ::object *obj, const CWhere &where)
{
	// Text that is valid UTF-8 is a plain string; other bytes are given as an object with a hex
	// member. obj is null where no live object is at hand, as for an element stored in a Pool, and
	// an object is then refused like another wrong type.
	if (s->Type == CJsonScalar::String)
		return std::string(s->S);
	if (s->Type != CJsonScalar::Object || obj == nullptr)
		fail(where, std::string("must be a string, but is ") + typeName(s->Type), true);
	CJsonScalar bytes;
	bool found = false;
	for (auto e : *obj)
	{
		SJ::field field = take(std::move(e));
		const std::string_view key = keyOf(field);
		if (key != "bytes")
			fail(where + "/" + escapeKey(key), "unknown member \"" + std::string(key) + "\"");
		bytes = scalar(field.value());
		found = true;
	}
	if (!found || bytes.Type != CJsonScalar::String)
		fail(where, "must be a string or {\"bytes\": \"<hex>\"}", true);
	if (bytes.S.size() % 2 != 0)
		fail(where + "/bytes", "hex bytes must come in pairs of digits");
	std::string out;
	for (size_t i = 0; i < bytes.S.size(); i += 2)
	{
		// Two digits make a byte, the high half first: "c3a9" gives the bytes 0xC3 and 0xA9. Empty
		// hex gives an empty string.
		int value = 0;
		for (size_t k = i; k < i + 2; ++k)
		{
			const char c = bytes.S[k];
			const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
			if (d < 0)
				fail(where + "/bytes", std::string("'") + c + "' is not a hex digit");
			value = value * 16 + d;
		}
		out += static_cast<char>(value);
	}
	return out;
}

const CJsonScalar *CJsonReader::item(CWhere &where, SJ::object *&obj)
{
	// Finds the value for the name set before, and uses that name up, so that it cannot serve the
	// next value by mistake. Null means absent. The pointer returned leads into a Pool, to the
	// frame or to _Tmp, and holds until the next call or scan. An array's elements are given
	// through _ArrAt and _ArrCount.
	CFrame &f = top();
	const char *name = _Name;
	_Name = nullptr;
	obj = nullptr;
	_ArrAt = nullptr;
	_ArrCount = 0;
	if (name == nullptr || *name == '\0')
	{
		// The two halves of a map entry are read without a name, and InKey tells which half is
		// meant.
		if (f.Kind == EKind::Entry)
			name = f.InKey ? "key" : "value";
		else if (f.Kind == EKind::Element)
		{
			// An element's own value.
			where = CWhere(this, {}, -1);
			if (f.Back == EBack::Absent)
				return nullptr;
			if (f.Back == EBack::Scalar)
				return &f.Own;
			_Tmp = CJsonScalar();
			_Tmp.Type = f.Back == EBack::Object ? CJsonScalar::Object : CJsonScalar::Array;
			if (f.Back == EBack::Object && !f.FromLeft)
				obj = &f.Obj;
			if (f.Back == EBack::Kept)
				_ArrAt = f.KeptAt, _ArrCount = f.KeptCount;
			return &_Tmp;
		}
		else
			throw std::logic_error("JSON form: a value without a name");
	}
	std::string_view member;
	int64_t index = -1;
	splitName(name, member, index);
	where = CWhere(this, member, index);
	if (member.empty())
	{
		checkType(f, false);
		if (f.Back == EBack::Absent)
			return nullptr;
		// The highest index asked for is how the reader learns the length a record expects;
		// closeArray compares it with the array's real length.
		f.Highest = std::max<int32_t>(f.Highest, static_cast<int32_t>(index));
		return element(f, static_cast<uint32_t>(index));
	}
	checkType(f, true);
	if (f.Back == EBack::Absent)
		return nullptr;
	const int i = find(f, member, false);
	if (i < 0)
		return nullptr;
	CMember &m = f.Members[static_cast<size_t>(i)];
	m.Asked = true;
	if (index >= 0)
	{
		if (m.State != CMember::Kept || !m.IsArray)
			fail(pointer(nullptr, member), std::string("must be an array, but is ") +
			                                   (m.State == CMember::Kept ? typeName(f.Pool[m.First].Type) : "object"),
			     true);
		m.Highest = std::max<int32_t>(m.Highest, static_cast<int32_t>(index));
		// A short array yields null for the missing index instead of failing here. Highest is
		// already raised, so closeObject reports both lengths when the object ends.
		return index < m.Count ? &f.Pool[m.First + static_cast<uint32_t>(index)] : nullptr;
	}
	if (m.State == CMember::Kept && !m.IsArray)
		return &f.Pool[m.First];
	_Tmp = CJsonScalar();
	_Tmp.Type = m.IsArray ? CJsonScalar::Array : CJsonScalar::Object;
	if (m.IsArray)
		_ArrAt = f.Pool.data() + m.First, _ArrCount = m.Count;
	if (m.State == CMember::Passed && !f.FromLeft)
	{
		// An object passed during the scan was not stored. It is fetched again, for stringOf to
		// read the hex form from it.
		_TmpObj = take(rewind(f, m).get_object());
		obj = &_TmpObj;
	}
	return &_Tmp;
}

int64_t CJsonReader::integerOf(const CJsonScalar &s, int64_t low, int64_t high, const CWhere &where) const
{
	auto range = [&]() { return " is out of range " + std::to_string(low) + " to " + std::to_string(high); };
	if (s.Type == CJsonScalar::Double)
	{
		// A number written with a fraction or an exponent that has an
		// integral value (3.0, 1e3) is that integer, when in range.
		const double d = s.D;
		if (!std::isfinite(d) || std::floor(d) != d)
			fail(where, "must be an integer, but is a fraction", true);
		// The last test is needed because INT64_MAX as a double rounds up to 2^63. For high =
		// INT64_MAX the value 2^63 is therefore not greater than high, and the cast below would
		// overflow.
		if (d < static_cast<double>(low) || d > static_cast<double>(high) || d >= 9223372036854775808.0)
		{
			// The shortest text that reads back as the same double.
			char text[32] = "";
			for (int digits = 1; digits <= 17; ++digits)
			{
				std::snprintf(text, sizeof text, "%.*g", digits, d);
				if (std::strtod(text, nullptr) == d)
					break;
			}
			fail(where, std::string("number ") + text + range());
		}
		return static_cast<int64_t>(d);
	}
	// Unsigned starts at 2^63, above the largest value high can have, so no comparison is needed.
	if (s.Type == CJsonScalar::Unsigned)
		fail(where, "integer " + std::to_string(s.U) + range());
	if (s.Type != CJsonScalar::Signed)
		fail(where, std::string("must be an integer, but is ") + typeName(s.Type), true);
	if (s.I < low || s.I > high)
		fail(where, "integer " + std::to_string(s.I) + range());
	return s.I;
}

namespace {

template <class T>
void setInteger(const CValue &v, int64_t i)
{
	// The cast is exact only because the caller passes the range of T to integerOf first.
	v.as<T>() = static_cast<T>(i);
}

float floatOf(const CJsonScalar &s, const CWhere &where)
{
	// JSON has no infinities or NaNs, so those come as strings, while a number must fit a float. A
	// NaN with a special bit pattern is spelled with its bits, so that the pattern survives.
	if (isNumber(s))
	{
		float f = 0;
		if (!floatOfDouble(realOf(s), f))
			CJsonReader::fail(where, "number " + numberText(s) + " is out of the range of a float");
		return f;
	}
	if (s.Type != CJsonScalar::String)
		CJsonReader::fail(where, std::string("must be a number, but is ") + typeName(s.Type), true);
	const std::string t(s.S);
	if (t == "inf")
		return INFINITY;
	if (t == "-inf")
		return -INFINITY;
	if (t == "nan")
		return bitsFloat(0x7FC00000u);
	if (t == "-nan")
		return bitsFloat(0xFFC00000u);
	unsigned bits = 0;
	char end = 0;
	// The form has 15 characters: four for "nan(", two for "0x", eight digits and the bracket. The
	// length test refuses fewer digits and trailing text, and isnan refuses the bits of an
	// ordinary number, such as 3F800000, which is 1.0.
	if (t.size() == 15 && std::sscanf(t.c_str(), "nan(0x%8x%c", &bits, &end) == 2 && end == ')' &&
	    std::isnan(bitsFloat(bits)))
		return bitsFloat(bits);
	CJsonReader::fail(where, "\"" + t + "\" is not a float: use a number, \"inf\", \"-inf\", \"nan\", \"-nan\" or "
	                                    "\"nan(0x7FC00001)\" with the bits of a NaN");
}

double doubleOf(const CJsonScalar &s, const CWhere &where)
{
	if (isNumber(s))
		return realOf(s);
	if (s.Type != CJsonScalar::String)
		CJsonReader::fail(where, std::string("must be a number, but is ") + typeName(s.Type), true);
	const std::string t(s.S);
	if (t == "inf" || t == "-inf")
		return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
	if (t == "nan" || t == "-nan")
		return t[0] == '-' ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
	CJsonReader::fail(where, "\"" + t + "\" is not a number: use a number, \"inf\", \"-inf\", \"nan\" or \"-nan\"");
}

} // namespace

void CJsonReader::value(const CValue &v)
{
	// What a value means depends on the open frame. A Check frame ignores it, a Version frame
	// answers from xmlRecordVersion, a container's header answers with its count, and the other
	// frames look it up in the document through item().
	CFrame &f = top();
	if (f.Kind == EKind::Check)
		return;
	if (f.Kind == EKind::Version)
	{
		// A version kept in one byte is capped and does not wrap: 300 is given as 255.
		if (v.Type == CValue::UInt8)
			v.as<uint8_t>() = static_cast<uint8_t>(std::min<uint32_t>(f.Version, 255));
		else
			v.as<uint32_t>() = f.Version;
		return;
	}
	if (f.Kind == EKind::Vector || f.Kind == EKind::Map || f.Kind == EKind::Links)
	{
		// Before the header ends, a container can give its count and nothing else. Its elements
		// have frames of their own.
		if (f.HeaderEnded || (v.Type != CValue::Int32 && v.Type != CValue::UInt32))
			throw std::logic_error("JSON form: a value outside the elements of a container");
		_Name = nullptr;
		if (v.Type == CValue::Int32)
			v.as<int32_t>() = static_cast<int32_t>(f.Count);
		else
			v.as<uint32_t>() = f.Count;
		return;
	}
	CWhere where;
	SJ::object *obj = nullptr;
	const CJsonScalar *s = item(where, obj);
	if (s == nullptr)
	{
		// The field keeps what it held. Its address is noted so that applyFormDefaults can later
		// tell a missing field from one given with the same value.
		if (_Absent != nullptr)
			_Absent->insert(v.Data);
		return;
	}
	_LastWasInteger = false;
	// Besides the range check this remembers the number and its place. When a record later refuses
	// the number, readGroup uses them to say which one it was.
	auto integer = [&](int64_t low, int64_t high) {
		const int64_t i = integerOf(*s, low, high, where);
		_LastWasInteger = true;
		_LastInteger = i;
		_LastWhere = where;
		return i;
	};
	auto array = [&]() {
		if (s->Type != CJsonScalar::Array || _ArrAt == nullptr)
			fail(where, std::string("must be an array, but is ") + typeName(s->Type), true);
		return _ArrAt;
	};
	switch (v.Type)
	{
	case CValue::String:
		v.as<std::string>() = stringOf(s, obj, where);
		if (f.Kind == EKind::Entry && f.InKey)
			f.LastKey = v.as<std::string>();
		break;
	case CValue::Bool:
		if (isNumber(*s))
		{
			// A stored byte other than 0 and 1, which reads as true.
			const int64_t byte = integer(0, 255);
			v.as<bool>() = byte != 0;
			// The bool can hold true or false only, so the stored byte is noted beside it. The key
			// is the field's address, which means the entry is of use only while the record stays
			// where it is.
			if (byte > 1 && _BoolBytes != nullptr)
				(*_BoolBytes)[&v.as<bool>()] = static_cast<uint8_t>(byte);
		}
		else if (s->Type == CJsonScalar::Bool)
			v.as<bool>() = s->B;
		else
			fail(where, std::string("must be true or false, but is ") + typeName(s->Type), true);
		break;
	case CValue::Float:
		v.as<float>() = floatOf(*s, where);
		break;
	case CValue::Double:
		v.as<double>() = doubleOf(*s, where);
		break;
	case CValue::Char:
		setInteger<char>(v, integer(-128, 127));
		break;
	case CValue::Int64:
		setInteger<int64_t>(v, integer(INT64_MIN, INT64_MAX));
		break;
	case CValue::UInt64:
		setInteger<uint64_t>(v, integer(0, INT64_MAX));
		break;
	case CValue::Int32:
		setInteger<int32_t>(v, integer(INT32_MIN, INT32_MAX));
		break;
	case CValue::UInt32:
		setInteger<uint32_t>(v, integer(0, UINT32_MAX));
		break;
	case CValue::Int16:
		setInteger<int16_t>(v, integer(INT16_MIN, INT16_MAX));
		break;
	case CValue::UInt16:
		setInteger<uint16_t>(v, integer(0, UINT16_MAX));
		break;
	case CValue::Int8:
		setInteger<int8_t>(v, integer(INT8_MIN, INT8_MAX));
		break;
	case CValue::UInt8:
		setInteger<uint8_t>(v, integer(0, UINT8_MAX));
		break;
	case CValue::String16:
	case CValue::Bools:
	case CValue::Int8s:
	case CValue::UInt8s:
	case CValue::Buffer:
	{
		const CJsonScalar *at = array();
		const uint32_t n = _ArrCount;
		const CWhere base = where;
		// A Buffer is a fixed block of v.Length bytes, so the length must match exactly; this
		// check also keeps the memcpy below within the block. The other kinds take the length of
		// the array.
		if (v.Type == CValue::Buffer && n != v.Length)
			fail(where, "must hold " + std::to_string(v.Length) + " values, not " + std::to_string(n));
		// The elements are gathered in locals and stored once the last one has passed, so a bad
		// element throws with the target still untouched.
		KVMISC::string16 units;
		std::vector<bool> bools;
		std::vector<int8_t> signedBytes;
		std::vector<uint8_t> bytes;
		for (uint32_t i = 0; i < n; ++i)
		{
			// integer() reads s and where by reference, so setting both here is what makes it
			// check this element and name its index in a message.
			s = &at[i];
			where = base;
			where.Index = i;
			if (v.Type == CValue::String16)
				units += static_cast<char16_t>(integer(0, 0xFFFF));
			else if (v.Type == CValue::Bools)
			{
				if (s->Type != CJsonScalar::Bool)
					fail(where, std::string("must be true or false, but is ") + typeName(s->Type), true);
				bools.push_back(s->B);
			}
			else if (v.Type == CValue::Int8s)
				signedBytes.push_back(static_cast<int8_t>(integer(INT8_MIN, INT8_MAX)));
			else
				bytes.push_back(static_cast<uint8_t>(integer(0, 255)));
		}
		if (v.Type == CValue::String16)
			v.as<KVMISC::string16>() = std::move(units);
		else if (v.Type == CValue::Bools)
			v.as<std::vector<bool>>() = std::move(bools);
		else if (v.Type == CValue::Int8s)
			v.as<std::vector<int8_t>>() = std::move(signedBytes);
		else if (v.Type == CValue::UInt8s)
			v.as<std::vector<uint8_t>>() = std::move(bytes);
		else if (n != 0)
			std::memcpy(v.Data, bytes.data(), n);
		break;
	}
	}
}

void CJsonReader::xmlRecordVersion(const char *kind, uint32_t currentVersion)
{
	// Must be called just before the Version node is opened: that node takes _NextVersion and
	// clears the flag, and without the flag it throws.
	_VersionGiven = true;
	_NextVersion = currentVersion;
	// The form's one shorthand: a cell of three values is the cell of
	// version 0, without its fourth value.
	CFrame &f = top();
	if (std::strcmp(kind, "surface cell") != 0 || f.Back == EBack::Absent)
		return;
	checkType(f, false);
	// Asking for index 4 reads five elements at most, enough to tell 3 and 4 from too many. The
	// full count is made for the message alone.
	const uint32_t n = f.Back == EBack::Kept ? f.KeptCount : (element(f, 4), static_cast<uint32_t>(f.Pool.size()));
	if (n != 3 && n != 4)
		fail(pointer(), "a cell holds 3 or 4 values, not " + std::to_string(n == 5 ? arrayCount(f) : n));
	if (n == 3)
		_NextVersion = 0;
}

bool CJsonReader::xmlBeginTypedNode(TXmlNode node)
{
	const char *name = nullptr;
	switch (node)
	{
	case TXmlNode::Check:
		push(EKind::Check);
		return true;
	case TXmlNode::Version:
	{
		// Consuming the flag makes sure that a version belongs to the record announced last and is
		// not one left over from an earlier record.
		if (!_VersionGiven)
			throw std::logic_error("JSON form: a version record without the kind of its record");
		_VersionGiven = false;
		push(EKind::Version).Version = _NextVersion;
		return true;
	}
	case TXmlNode::Record:
	{
		name = _Name;
		_Name = nullptr;
		if (name == nullptr)
			throw std::logic_error("JSON form: a record without a name");
		CFrame &parent = top();
		openNode(parent, push(EKind::Record), name);
		return true;
	}
	case TXmlNode::Vector:
	case TXmlNode::Map:
	case TXmlNode::Links:
	{
		name = _Name;
		_Name = nullptr;
		if (name == nullptr)
			throw std::logic_error("JSON form: a container without a name");
		CFrame &parent = top();
		CFrame &c = push(node == TXmlNode::Vector ? EKind::Vector : node == TXmlNode::Map ? EKind::Map : EKind::Links);
		c.Name = name;
		if (node == TXmlNode::Links)
		{
			// The elements of the vector read before, with the members its
			// first walk left.
			c.HasPath = true;
			c.PathKey = c.Name;
			// The links are a second pass over elements already read. The count comes from what
			// closeObject put into _Left, not from the document, so the vector must have been read
			// first.
			c.Count = static_cast<uint32_t>(_Left.size());
			return true;
		}
		openNode(parent, c, name);
		if (c.Back == EBack::Scalar)
			fail(pointer(), std::string("must be an array, but is ") + typeName(c.Own.Type), true);
		if (c.Back == EBack::Object)
			fail(pointer(), "must be an array, but is object", true);
		c.Count = arrayCount(c);
		if (c.Back == EBack::Array)
		{
			// arrayCount() has walked the array and gone back to its start, so the iterator taken
			// by setFrom is stale and a new one is needed.
			c.AIt = take(c.Arr.begin());
			c.Pending = false;
		}
		// _Top is 1 for a direct child of the root. Members of these elements that are not asked
		// for are not yet errors: they are put aside for the links.
		if (node == TXmlNode::Vector && _Top == 1 && c.Name == "clusters")
		{
			c.KeepLeft = true;
			_Left.clear();
		}
		return true;
	}
	case TXmlNode::Key:
	{
		CFrame &map = top();
		if (map.Kind != EKind::Map || map.Next >= map.Count)
			throw std::logic_error("JSON form: a key outside the entries of a map");
		CFrame &e = push(EKind::Entry);
		e.HasPath = e.PathIsIndex = true;
		e.PathIndex = map.Next;
		if (map.Back == EBack::Array)
		{
			if (map.Pending)
				++map.AIt;
			map.Pending = true;
			setFrom(e, take(*map.AIt));
		}
		else
			setFromKept(e, nullptr, 0, map.KeptAt[map.Next]);
		++map.Next;
		if (e.Back != EBack::Object)
			fail(pointer(), std::string("must be an object, but is ") + typeName(e.Own.Type), true);
		e.InKey = true;
		// The key is looked for before the entry is read, so an entry without one is refused here
		// and not taken as having an absent key.
		if (find(e, "key", false) < 0)
			fail(pointer(), "a " + entryNoun(map.Name) + " needs its \"key\"");
		return true;
	}
	case TXmlNode::Element:
	{
		CFrame &parent = top();
		// An entry serves two nodes with one frame. Key pushes it, and the first close merely ends
		// the key; this Element node goes on in the same frame, and the second close pops it.
		if (parent.Kind == EKind::Entry)
			return true;
		if (parent.Kind != EKind::Vector && parent.Kind != EKind::Links)
			throw std::logic_error("JSON form: an element outside a container");
		CFrame &e = push(EKind::Element);
		e.HasPath = e.PathIsIndex = true;
		e.PathIndex = parent.Next;
		if (parent.Kind == EKind::Links)
		{
			if (parent.Next < _Left.size())
			{
				e.Back = EBack::Object;
				// AtEnd together with FromLeft keeps the scans away from the document, as this
				// frame has no iterator. The swap hands over the stored members, and their offsets
				// still fit because the Pool moves with them.
				e.FromLeft = e.AtEnd = true;
				e.Members.swap(_Left[parent.Next].Members);
				e.Pool.swap(_Left[parent.Next].Pool);
			}
		}
		else if (parent.Next < parent.Count && parent.Back == EBack::Array)
		{
			if (parent.Pending)
				++parent.AIt;
			parent.Pending = true;
			setFrom(e, take(*parent.AIt));
		}
		else if (parent.Next < parent.Count && parent.Back == EBack::Kept)
			setFromKept(e, nullptr, 0, parent.KeptAt[parent.Next]);
		e.KeepLeft = parent.KeepLeft;
		++parent.Next;
		return true;
	}
	}
	return true;
}

bool CJsonReader::xmlEndNodeHeader()
{
	top().HeaderEnded = true;
	return true;
}

void CJsonReader::closeArray(CFrame &f)
{
	// Nothing was asked for by index, so no length is expected. Otherwise the length must be
	// Highest + 1: after reading [0] to [2], an array of four values is refused as "must hold 3
	// values, not 4".
	if (f.Highest < 0)
		return;
	const uint32_t n = f.Back == EBack::Kept ? f.KeptCount : (element(f, UINT32_MAX - 1), static_cast<uint32_t>(f.Pool.size()));
	if (n != static_cast<uint32_t>(f.Highest) + 1)
		fail(pointer(), "must hold " + std::to_string(f.Highest + 1) + " values, not " + std::to_string(n));
}

void CJsonReader::closeObject(CFrame &f)
{
	// The rest of the object is read first, since an unknown member may come after the last one
	// the record asked for.
	if (!f.FromLeft)
	{
		while (!f.AtEnd)
			scanOne(f, {});
	}
	for (const CMember &m : f.Members)
	{
		if (m.Highest >= 0 && m.Count != static_cast<uint32_t>(m.Highest) + 1)
			fail(pointer(&f, m.Key), "must hold " + std::to_string(m.Highest + 1) + " values, not " + std::to_string(m.Count));
	}
	if (f.KeepLeft)
	{
		// What the links read later: the members no one asked for yet.
		CLeft left;
		for (const CMember &m : f.Members)
		{
			if (m.Asked)
				continue;
			// The copy gets a new First, because its values move from this frame's Pool to a
			// smaller one. A member that was passed over has no stored values, and keeps its name
			// and state alone.
			CMember c = m;
			c.First = static_cast<uint32_t>(left.Pool.size());
			if (m.State == CMember::Kept)
				left.Pool.insert(left.Pool.end(), f.Pool.begin() + m.First, f.Pool.begin() + m.First + m.Count);
			left.Members.push_back(c);
		}
		// Added even when nothing is left over, so that the position in _Left stays that of the
		// element.
		_Left.push_back(std::move(left));
		return;
	}
	for (const CMember &m : f.Members)
	{
		if (!m.Asked)
			fail(pointer(&f, m.Key), "unknown member \"" + std::string(m.Key) + "\"");
	}
}

bool CJsonReader::xmlCloseNode()
{
	if (_Top == 0)
		throw std::logic_error("JSON form: a node closed that was not open");
	CFrame &f = top();
	if (f.Kind == EKind::Entry && f.InKey)
	{
		// This close ends the key half only, and the frame stays open for the value. The key is
		// checked against those read before it in the same map, so a second use is refused with
		// the place of the repeat.
		f.InKey = false;
		CFrame &map = _Frames[_Top - 1];
		if (!map.Keys.insert(f.LastKey).second)
			fail(pointer(&f, "key"), keyNoun(map.Name) + " \"" + f.LastKey + "\" given twice");
		return true;
	}
	if ((f.Kind == EKind::Vector || f.Kind == EKind::Map) && f.Back == EBack::Array)
	{
		// Past the last element, through the closing bracket, which is
		// checked.
		if (f.Pending)
			++f.AIt;
		// The elements were counted beforehand, so stepping past the last one must reach the end.
		// Anything else is a fault of the text.
		if (f.AIt != take(f.Arr.end()))
			syntax(simdjson::TAPE_ERROR);
	}
	if (f.Back == EBack::Object && (f.Kind == EKind::Record || f.Kind == EKind::Element || f.Kind == EKind::Entry))
		closeObject(f);
	else if ((f.Back == EBack::Array || f.Back == EBack::Kept) && (f.Kind == EKind::Record || f.Kind == EKind::Element))
		closeArray(f);
	--_Top;
	return true;
}

bool CJsonReader::readingLinks() const
{
	for (size_t i = 0; i <= _Top; ++i)
	{
		if (_Frames[i].Kind == EKind::Links)
			return true;
	}
	return false;
}

bool CJsonReader::lastInteger(int64_t &value, CWhere &where) const
{
	// Both outputs are written in either case; they mean something only when the result is true,
	// that is, when the last value read was an integer.
	value = _LastInteger;
	where = _LastWhere;
	return _LastWasInteger;
}

void CJsonReader::finish()
{
	if (_Top != 0)
		throw std::logic_error("JSON form: the walk ended inside a node");
	CFrame &root = _Frames[0];
	// Scans the rest of the root and refuses the members no one asked for. The root's own readers,
	// such as readGroupMembers, must therefore have run before.
	closeObject(root);
	// After a rewind, on to the root's end.
	if (root.Pending)
		++root.It;
	while (root.It != take(root.Obj.end()))
	{
		// The field is taken before the step past it, which also lets the parser check its key.
		// This loop has work when a rewind left the iterator in the middle although the scan had
		// reached the end.
		take(*root.It);
		++root.It;
	}
	// The root's closing brace is the last token.
	const char *more = nullptr;
	if (_Doc.current_location().get(more) == simdjson::SUCCESS)
		syntax(simdjson::TRAILING_CONTENT);
}

void CJsonReader::readGroupMembers(uint32_t &version, CStoredForm &form)
{
	CFrame &root = _Frames[0];
	version = CInstanceGroup::CurrentVersion;
	// Goes the same way as a record's field: a name is set, then item() consumes it. A group
	// without the member keeps the current version, and a newer version than that is refused.
	_Name = "version";
	CWhere at;
	SJ::object *obj = nullptr;
	if (const CJsonScalar *s = item(at, obj))
		version = static_cast<uint32_t>(integerOf(*s, 0, CInstanceGroup::CurrentVersion, at));
	std::string where;
	const int i = find(root, "recordVersions", false);
	if (i < 0)
		return;
	CMember &m = root.Members[static_cast<size_t>(i)];
	m.Asked = true;
	where = "/recordVersions";
	if (m.State != CMember::Kept || !m.IsArray)
		fail(where, std::string("must be an array, but is ") + (m.State == CMember::Kept ? typeName(root.Pool[m.First].Type) : "object"), true);
	if (m.Count == 0)
		return;
	// Without a nested element the list holds plain values only, and the first one is reported.
	// Past this check it has at least one array or object, and the loop below tests each element.
	if (!m.Nested)
		fail(where + "/0", std::string("must be an object, but is ") + typeName(root.Pool[m.First].Type), true);
	// {"kind", "index", "version", "escaped"} each.
	SJ::array list = take(rewind(root, m).get_array());
	uint32_t k = 0;
	for (auto e : list)
	{
		const std::string at = where + "/" + std::to_string(k++);
		SJ::value ev = take(std::move(e));
		const CJsonScalar self = scalar(ev);
		if (self.Type != CJsonScalar::Object)
			fail(at, std::string("must be an object, but is ") + typeName(self.Type), true);
		CJsonScalar fields[4];
		bool given[4] = {false, false, false, false};
		static const char *const names[] = {"kind", "index", "version", "escaped"};
		SJ::object fieldsOf = take(ev.get_object());
		for (auto fe : fieldsOf)
		{
			SJ::field field = take(std::move(fe));
			const std::string_view key = keyOf(field);
			int n = 0;
			// The position in names is also the index into fields and given, so the order of the
			// four names must not change by itself. n ends at 4 for an unknown name.
			while (n < 4 && key != names[n])
				++n;
			if (n == 4)
				fail(at + "/" + escapeKey(key), "unknown member \"" + std::string(key) + "\"");
			fields[n] = scalar(field.value());
			given[n] = true;
		}
		// "escaped" may be left out, and v.Escaped then keeps its initial value.
		if (!given[0] || !given[1] || !given[2])
			fail(at, "a record version needs its \"kind\", \"index\" and \"version\"");
		CStoredForm::CVersion v;
		if (fields[0].Type != CJsonScalar::String)
			fail(at + "/kind", std::string("must be a string, but is ") + typeName(fields[0].Type), true);
		v.Kind = std::string(fields[0].S);
		v.Index = static_cast<uint32_t>(integerOf(fields[1], 0, UINT32_MAX, at + "/index"));
		v.Version = static_cast<uint32_t>(integerOf(fields[2], 0, UINT32_MAX, at + "/version"));
		if (given[3])
		{
			if (fields[3].Type != CJsonScalar::Bool)
				fail(at + "/escaped", std::string("must be true or false, but is ") + typeName(fields[3].Type), true);
			v.Escaped = fields[3].B;
		}
		form.Versions.push_back(std::move(v));
	}
}

namespace {

// Where a fault that the first stage finds lies: the first byte that is not
// UTF-8, the first control byte within a string, or the end.
size_t stageOnePlace(const char *text, size_t size, error_code e)
{
	// Tries one to four bytes at each place and steps over the shortest valid sequence. For the
	// bytes 41 FF the first is valid alone, and at index 1 no length works, so 1 is returned.
	if (e == simdjson::UTF8_ERROR)
	{
		for (size_t i = 0; i < size;)
		{
			size_t n = 1;
			while (n <= 4 && i + n <= size && !validUtf8(std::string(text + i, n)))
				++n;
			if (n > 4 || i + n > size)
				return i;
			i += n;
		}
	}
	if (e == simdjson::UNESCAPED_CHARS)
	{
		bool inString = false;
		for (size_t i = 0; i < size; ++i)
		{
			const unsigned char c = static_cast<unsigned char>(text[i]);
			if (inString && c < 0x20)
				return i;
			// The byte after a backslash is skipped, so an escaped quote does not end the string
			// and turn the rest of the text inside out.
			if (c == '\\' && inString)
				++i;
			else if (c == '"')
				inString = !inString;
		}
	}
	return size;
}

const char *faultText(error_code e)
{
	switch (e)
	{
	case simdjson::TAPE_ERROR:
	case simdjson::INCORRECT_TYPE:
		return "syntax error: a misplaced or missing comma, colon, bracket or brace";
	case simdjson::NUMBER_ERROR:
		return "invalid number";
	case simdjson::STRING_ERROR:
		return "invalid string: a bad escape or a lone surrogate";
	case simdjson::UTF8_ERROR:
		return "invalid UTF-8";
	case simdjson::UNESCAPED_CHARS:
		return "invalid string: control character must be escaped";
	case simdjson::UNCLOSED_STRING:
		return "invalid string: missing closing quote";
	case simdjson::T_ATOM_ERROR:
	case simdjson::F_ATOM_ERROR:
	case simdjson::N_ATOM_ERROR:
		return "invalid literal";
	case simdjson::TRAILING_CONTENT:
		return "unexpected content after the document";
	case simdjson::EMPTY:
	case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
		return "unexpected end of input";
	case simdjson::DEPTH_ERROR:
		return "nesting too deep";
	default:
		return simdjson::error_message(e);
	}
}

error_code validate(SJ::value v)
{
	// On-Demand parsing checks what is touched, so a fault can hide in a part that was not read.
	// This walk consumes each value in the order of the text and stops at the first fault.
	SJ::json_type t;
	error_code e = v.type().get(t);
	if (e)
		return e;
	switch (t)
	{
	case SJ::json_type::object:
	{
		SJ::object o;
		if ((e = v.get_object().get(o)))
			return e;
		for (auto f : o)
		{
			SJ::field field;
			std::string_view key;
			if ((e = std::move(f).get(field)) || (e = field.unescaped_key().get(key)) || (e = validate(field.value())))
				return e;
		}
		return simdjson::SUCCESS;
	}
	case SJ::json_type::array:
	{
		SJ::array a;
		if ((e = v.get_array().get(a)))
			return e;
		for (auto x : a)
		{
			SJ::value element;
			if ((e = std::move(x).get(element)) || (e = validate(element)))
				return e;
		}
		return simdjson::SUCCESS;
	}
	case SJ::json_type::number:
	{
		SJ::number n;
		if (v.get_number().get(n) == simdjson::SUCCESS)
			return simdjson::SUCCESS;
		std::string_view tok = v.raw_json_token();
		while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' || tok.back() == '\t'))
			tok.remove_suffix(1);
		// simdjson refuses some numbers for their size alone. Those keep to the grammar and are no
		// syntax error here; scalar() decides about their value.
		return numberGrammar(tok) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
	}
	case SJ::json_type::string:
	{
		std::string_view s;
		return v.get_string().get(s);
	}
	case SJ::json_type::boolean:
	{
		bool b;
		return v.get_bool().get(b);
	}
	case SJ::json_type::null:
	{
		bool null = false;
		if ((e = v.is_null().get(null)))
			return e;
		return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
	}
	}
	return simdjson::SUCCESS;
}

} // namespace

std::string CJsonReader::syntaxError(const char *text, size_t size, error_code hint)
{
	// Parses the text afresh, since the reader that failed is somewhere in the middle. This costs
	// a whole pass and runs on the error path only. The result is empty when the text has no fault
	// and no hint was given.
	SJ::parser parser;
	SJ::document doc;
	error_code e = parser.iterate(text, size, size + simdjson::SIMDJSON_PADDING).get(doc);
	size_t at = size;
	if (e)
		at = stageOnePlace(text, size, e);
	else
	{
		bool scalarDocument = false;
		// A document that is a lone scalar cannot be had as a value in simdjson, so it is checked
		// through the document's own getters.
		e = doc.is_scalar().get(scalarDocument);
		if (!e && !scalarDocument)
		{
			SJ::value root;
			e = doc.get_value().get(root);
			if (!e)
				e = validate(root);
		}
		else if (!e)
		{
			SJ::json_type t;
			e = doc.type().get(t);
			std::string_view s;
			double d;
			bool b;
			if (!e && t == SJ::json_type::string)
				e = doc.get_string().get(s);
			else if (!e && t == SJ::json_type::number)
				e = doc.get_double().get(d);
			else if (!e && t == SJ::json_type::boolean)
				e = doc.get_bool().get(b);
			else if (!e && t == SJ::json_type::null)
				e = doc.is_null().get(b) ? simdjson::N_ATOM_ERROR : b ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
		}
		const char *where = nullptr;
		// At the end, the location is out of bounds: a token left is content
		// after the document.
		if (!e && doc.current_location().get(where) == simdjson::SUCCESS)
			e = simdjson::TRAILING_CONTENT;
		if (e && doc.current_location().get(where) == simdjson::SUCCESS && where >= text && where <= text + size)
			at = static_cast<size_t>(where - text);
	}
	if (!e)
	{
		if (hint == simdjson::SUCCESS)
			return "";
		// This pass found no fault but the reader had met one: its code is reported, at the first
		// byte for want of a place.
		e = hint;
		at = 0;
	}
	size_t line = 1, column = at + 1;
	for (size_t i = 0; i < at && i < size; ++i)
	{
		if (text[i] == '\n')
			++line, column = at - i;
	}
	return "byte " + std::to_string(at + 1) + ": parse error at line " + std::to_string(line) + ", column " +
	       std::to_string(column) + ": " + faultText(e);
}

// ---------------------------------------------------------------------------

void applyFormDefaults(CInstanceGroup &g, const TAbsentFields &absent)
{
	// The set holds addresses of fields, so this must run while the records are still where they
	// were read.
	if (absent.empty())
		return;
	for (KV3D::CInstance &in : g._Instances)
	{
		if (absent.count(&in.ParentIndex) != 0)
			in.ParentIndex = -1;
	}
	for (auto &set : g._SurfaceLighting._GridSets)
	{
		for (uint32_t k = 0; k < set.second.Grids.size(); ++k)
		{
			KV3D::CSurfaceGrid &grid = set.second.Grids[k];
			// The two flags mean that the side was given. Twelve cells with a width of 4 get the
			// height 3; with neither side they become a row of 12 by 1; with a width of 5 the
			// division leaves a rest, and the grid stays as it is.
			const bool width = absent.count(&grid.Width) == 0, height = absent.count(&grid.Height) == 0;
			const uint64_t cells = grid.Cells.size();
			if (!width && !height)
			{
				grid.Width = static_cast<uint32_t>(cells);
				grid.Height = cells != 0 ? 1 : 0;
			}
			else if (!height && grid.Width != 0 && cells % grid.Width == 0)
				grid.Height = static_cast<uint32_t>(cells / grid.Width);
			else if (!width && grid.Height != 0 && cells % grid.Height == 0)
				grid.Width = static_cast<uint32_t>(cells / grid.Height);
		}
	}
}

namespace {

// The group from a padded text; json exceptions for bad values, the
// reader's own for syntax and repeated members.
void readGroup(const char *text, size_t size, bool lastWins, CInstanceGroup &g, uint32_t &version, CStoredForm &form)
{
	CJsonReader reader(text, size, lastWins);
	reader.begin();
	// Both notes must be set before serialize(), which is where the fields are read and the
	// entries made.
	reader.noteBoolBytes(&form.Bools);
	TAbsentFields absent;
	reader.noteAbsentFields(&absent);
	try
	{
		g.serialize(reader);
	}
	catch (const KVMISC::EInvalidDataStream &)
	{
		// A value of the right type that a record refuses once read: in a
		// group, only a cluster's link to a portal outside the table.
		int64_t k = 0;
		CWhere where;
		if (!reader.lastInteger(k, where) || !reader.readingLinks())
			throw;
		const std::string portals = " (" + std::to_string(g._Portals.size()) + " portals)";
		CJsonReader::fail(where, "portal " + std::to_string(k) +
		                             (k < 0 ? " is not a portal index" : " is past the last portal") + portals);
	}
	// The order matters: these members have to be asked for before finish(), or it would refuse
	// them as unknown.
	reader.readGroupMembers(version, form);
	reader.finish();
	applyFormDefaults(g, absent);
}

} // namespace

void groupFromJson(const json &j, CInstanceGroup &g, uint32_t &version, CStoredForm *form)
{
	// The parsed document is written out and read again as text, so that it meets the same rules
	// and messages as a file. It can hold no repeated member, so lastWins stays false.
	const simdjson::padded_string text(j.dump());
	CStoredForm stored;
	try
	{
		readGroup(text.data(), text.size(), false, g, version, stored);
	}
	catch (const CJsonReader::CSyntax &s)
	{
		throw json::parse_error::create(101, 0, CJsonReader::syntaxError(text.data(), text.size(), s.Code), nullptr);
	}
	if (form != nullptr)
		*form = std::move(stored);
}

bool parseJson(const std::string &text, json &out, std::string &error)
{
	return parseJson(text.data(), text.size(), out, error);
}

bool parseJson(const char *text, size_t size, json &out, std::string &error)
{
	try
	{
		// If the parse throws, the assignment does not happen and out keeps its former value.
		out = json::parse(text, text + size);
		return true;
	}
	catch (const json::parse_error &e)
	{
		error = "byte " + std::to_string(e.byte) + ": " + jsonErrorText(e);
		return false;
	}
	catch (const json::exception &e)
	{
		// A number too large for a double ("1e400") is refused while parsing.
		error = jsonErrorText(e);
		return false;
	}
}

std::unique_ptr<CInstanceGroup> readGroupJson(const char *text, size_t size, uint32_t &version, CStoredForm *form,
                                              std::string &error, size_t padding)
{
	// The parser reads a little past the text: a copy only when the caller
	// left no room for it.
	simdjson::padded_string copy;
	// The copy is declared outside the block because text points into it for the rest of the
	// function, error reports included.
	if (padding < simdjson::SIMDJSON_PADDING)
	{
		copy = simdjson::padded_string(text, size);
		text = copy.data();
	}
	for (const bool lastWins : {false, true})
	{
		// A new group and stored form for each attempt, so that values from an abandoned first
		// reading do not mix with the second. The caller's form is filled only on success.
		std::unique_ptr<CInstanceGroup> group(new CInstanceGroup());
		CStoredForm stored;
		try
		{
			readGroup(text, size, lastWins, *group, version, stored);
			if (form != nullptr)
				*form = std::move(stored);
			return group;
		}
		catch (const CJsonReader::CRepeated &)
		{
			// A member given twice, whose first value was read: read again,
			// each member's last value taken, as a document keeps it.
		}
		catch (const CJsonReader::CSyntax &s)
		{
			error = CJsonReader::syntaxError(text, size, s.Code);
			return nullptr;
		}
		catch (const json::exception &e)
		{
			// A fault of the syntax anywhere comes first, as when the whole
			// text is parsed before it is read.
			const std::string syntax = CJsonReader::syntaxError(text, size, simdjson::SUCCESS);
			error = syntax.empty() ? jsonErrorText(e) : syntax;
			return nullptr;
		}
	}
	// The second attempt reads an object to its end before it marks a member as asked, so
	// CRepeated cannot arise there.
	throw std::logic_error("JSON form: a member repeated when the last of each is read");
}

// CJsonText is the first base, so Text exists before CJsonReader takes the pointer to it. As a
// member of this class it would be constructed after the reader.
CJsonInputStream::CJsonInputStream(const json &document)
	: CJsonText{simdjson::padded_string(document.dump())}, CJsonReader(Text.data(), Text.size())
{
	begin();
}

} // namespace KVIG
