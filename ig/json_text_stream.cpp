#include "ig/json_text_stream.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

#include "ig/json_input_stream.h"
#include "ig/parallel.h"
#include "ig/stored_form.h"

namespace KVIG {

namespace {

// Frames deeper than any record nests: such a text takes the other road.
const size_t MaxFrames = 64;
// More members than any record has, in an object searched for one.
const size_t MaxMembers = 64;

// Past the string that starts at p; null when it does not end.
const char *skipString(const char *p, const char *end)
{
	for (++p; p < end; ++p)
	{
		if (*p == '"')
			return p + 1;
		// The byte after a backslash is escaped, a quote too.
		if (*p == '\\' && ++p == end)
			break;
	}
	return nullptr;
}

// Past the value that starts at p, found by its brackets only: the value is
// read in full later, or the text declined. Null when it does not end.
const char *skipValue(const char *p, const char *end)
{
	if (p == end)
		return nullptr;
	if (*p == '"')
		return skipString(p, end);
	if (*p != '{' && *p != '[')
	{
		const char *start = p;
		while (p != end && (JSONLEX::digit(*p) || (*p >= 'a' && *p <= 'z') || *p == '-' || *p == '+' || *p == '.' ||
		                    *p == 'E'))
			++p;
		return p == start ? nullptr : p;
	}
	size_t depth = 0;
	while (p < end)
	{
		const char c = *p;
		if (c == '"')
		{
			p = skipString(p, end);
			if (p == nullptr)
				return nullptr;
			continue;
		}
		if (c == '{' || c == '[')
			++depth;
		else if ((c == '}' || c == ']') && --depth == 0)
			return p + 1;
		++p;
	}
	return nullptr;
}

// The bytes countElements stops at: 1 a quote, 2 an opening bracket, 3 a
// closing one, 4 a comma.
struct CStops
{
	uint8_t Of[256] = {};
	CStops()
	{
		Of[uint8_t('"')] = 1;
		Of[uint8_t('{')] = Of[uint8_t('[')] = 2;
		Of[uint8_t('}')] = Of[uint8_t(']')] = 3;
		Of[uint8_t(',')] = 4;
	}
};
const CStops stops;

#ifdef __SSE2__
// The bytes among the 16 at p that countElements stops at, as bits.
unsigned stopsIn(const char *p)
{
	const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	// '[' and '{', ']' and '}' differ by the bit 0x20 only.
	const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
	const __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
	const __m128i commas = _mm_cmpeq_epi8(v, _mm_set1_epi8(','));
	const __m128i opens = _mm_cmpeq_epi8(folded, _mm_set1_epi8('{'));
	const __m128i closes = _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'));
	return static_cast<unsigned>(
	    _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quotes, commas), _mm_or_si128(opens, closes))));
}
#endif

// The large arrays inside an array counted before, by where they open: the
// arrays of a group nest (grid sets, grids, cells), and each is counted
// before it is read.
using TCounts = std::unordered_map<const char *, CCount>;

// The elements of the array that opens at p, counted by its commas; a text
// whose brackets do not match is declined later. The largest arrays of a
// group (its instances, a grid's cells) are counted here before they are
// read, so the bytes of interest are found 16 at a time where the machine
// can. The arrays of 64 elements or more inside it go into counts, and one
// found there or in shared is not counted again.
CCount countElements(const char *p, const char *end, TCounts &counts, const TCounts *shared, size_t blockBytes)
{
	const auto known = counts.find(p);
	if (known != counts.end())
		return known->second;
	if (shared != nullptr)
	{
		const auto found = shared->find(p);
		if (found != shared->end())
			return found->second;
	}
	CCount outer;
	const char *q = JSONLEX::space(p + 1, end);
	if (q != end && *q == ']')
		return outer;
	// Each open array or object, the outer one first: its commas, and the
	// last one noted.
	constexpr size_t MaxDepth = 64;
	struct COpen
	{
		const char *At;
		size_t Commas;
		const char *Split;
		TSplits *Splits;
	} open[MaxDepth];
	open[0] = {p, 0, p, &outer.Splits};
	size_t depth = 0;
	// One of the bytes countElements stops at, at at: true at the end of
	// the outer array.
	auto stop = [&](const char *at) __attribute__((always_inline))
	{
		const char c = *at;
		if (c == ',')
		{
			if (depth < MaxDepth)
			{
				COpen &o = open[depth];
				++o.Commas;
				if (static_cast<size_t>(at - o.Split) >= blockBytes)
				{
					if (o.Splits == nullptr)
						o.Splits = &counts[o.At].Splits;
					o.Splits->emplace_back(at, o.Commas);
					o.Split = at;
				}
			}
		}
		else if (c == '[' || c == '{')
		{
			if (++depth < MaxDepth)
				open[depth] = {at, 0, at, nullptr};
		}
		else if (depth == 0)
			return true;
		else
		{
			if (depth < MaxDepth && c == ']' && (open[depth].Commas >= 63 || open[depth].Splits != nullptr))
				counts[open[depth].At].Count = open[depth].Commas + 1;
			else if (depth < MaxDepth && open[depth].Splits != nullptr)
				counts.erase(open[depth].At);
			--depth;
		}
		return false;
	};
	++p;
#ifdef __SSE2__
	while (end - p >= 16)
	{
		unsigned found = stopsIn(p);
		const char *next = p + 16;
		while (found != 0)
		{
			const char *at = p + __builtin_ctz(found);
			found &= found - 1;
			if (*at == '"')
			{
				next = skipString(at, end);
				if (next == nullptr)
					throw CJsonTextInputStream::CDecline();
				break;
			}
			if (stop(at))
			{
				outer.Count = open[0].Commas + 1;
				return outer;
			}
		}
		p = next;
	}
#endif
	for (;;)
	{
		while (p != end && stops.Of[static_cast<uint8_t>(*p)] == 0)
			++p;
		if (p == end)
			throw CJsonTextInputStream::CDecline();
		if (*p == '"')
		{
			p = skipString(p, end);
			if (p == nullptr)
				throw CJsonTextInputStream::CDecline();
			continue;
		}
		if (stop(p))
		{
			outer.Count = open[0].Commas + 1;
			return outer;
		}
		++p;
	}
}

// The key that starts at p is name: then the start of its value.
const char *keyIs(const char *p, const char *end, const char *name, size_t length)
{
	if (p == end || *p != '"' || static_cast<size_t>(end - p) < length + 2 || std::memcmp(p + 1, name, length) != 0 ||
	    p[length + 1] != '"')
		return nullptr;
	p = JSONLEX::space(p + length + 2, end);
	if (p == end || *p != ':')
		return nullptr;
	return JSONLEX::space(p + 1, end);
}

// The single index of a name's "[i]" at open; declines any other form.
size_t indexAt(const char *open)
{
	size_t index = 0;
	const char *p = open + 1;
	while (JSONLEX::digit(*p) && index <= 0xFFFFu)
		index = index * 10 + static_cast<size_t>(*p++ - '0');
	if (p == open + 1 || *p != ']' || p[1] != '\0' || index > 0xFFFFu)
		throw CJsonTextInputStream::CDecline();
	return index;
}

} // namespace

CJsonTextInputStream::CJsonTextInputStream(const char *text, size_t size) : IStream(true), _Text(text), _End(text + size)
{
	// Structured mode, as the document's stream: the records name their
	// fields, and every value reaches the operations below.
	_XmlMode = true;
	_Frames.resize(MaxFrames);
	_Frames[0].Kind = EKind::Record;
	_Frames[0].Value = JSONLEX::space(_Text, _End);
}

CJsonTextInputStream::CFrame &CJsonTextInputStream::pushFrame(EKind kind)
{
	if (_Top + 1 == MaxFrames)
		decline();
	CFrame &f = _Frames[++_Top];
	f.Kind = kind;
	f.State = EState::Pending;
	f.Advance = EAdvance::Nothing;
	f.First = true;
	f.Closed = false;
	f.Searched = false;
	f.HeaderEnded = false;
	f.MapEntry = false;
	f.TopVector = false;
	f.KeyIsString = false;
	f.Value = nullptr;
	f.Seq = nullptr;
	f.End = nullptr;
	f.Index = 0;
	f.Version = 0;
	f.EntrySeq = nullptr;
	f.ArrayCount = 0;
	f.Rest.clear();
	if (!f.Keys.empty())
		f.Keys.clear();
	f.Name.clear();
	f.KeyText.clear();
	return f;
}

uint32_t CJsonTextInputStream::begin()
{
	CFrame &root = _Frames[0];
	enter(root, '{');
	uint32_t version = KV3D::CInstanceGroup::CurrentVersion;
	const char *p = JSONLEX::space(root.Seq, _End);
	if (const char *v = keyIs(p, _End, "version", 7))
	{
		JSONLEX::CNumber n;
		const char *end = number(v, n);
		version = static_cast<uint32_t>(integerOf(n, 0, KV3D::CInstanceGroup::CurrentVersion));
		root.First = false;
		root.Seq = end;
		p = JSONLEX::space(end, _End);
		if (p != _End && *p == ',')
			p = JSONLEX::space(p + 1, _End);
	}
	// The stored form of records in other versions: the document reads it.
	if (keyIs(p, _End, "recordVersions", 14) != nullptr)
		decline();
	return version;
}

void CJsonTextInputStream::enter(CFrame &f, char open)
{
	const char *p = JSONLEX::space(f.Value, _End);
	if (p == _End || *p != open)
		decline();
	f.State = open == '{' ? EState::Object : EState::Array;
	f.Seq = p + 1;
	f.First = true;
}

const char *CJsonTextInputStream::nextInSequence(CFrame &f, char closer)
{
	if (f.Closed)
		return nullptr;
	const char *p = JSONLEX::space(f.Seq, _End);
	if (p == _End)
		decline();
	if (*p == closer)
	{
		f.Closed = true;
		f.End = p + 1;
		return nullptr;
	}
	if (f.First)
		f.First = false;
	else if (*p != ',')
		decline();
	else
		p = JSONLEX::space(p + 1, _End);
	return p;
}

void CJsonTextInputStream::search(CFrame &f, const char *from)
{
	// Every member from here to the end of the object, once. No record
	// reads more than a few dozen: an object with more members than that
	// holds some nothing reads, and goes to the document, which says so
	// (and compares no keys pair by pair).
	f.Searched = true;
	const char *p = from;
	std::string key;
	while (p != nullptr)
	{
		if (f.Rest.size() == MaxMembers)
			decline();
		if (p == _End || *p != '"' || !JSONLEX::string(p, _End, key))
			decline();
		p = JSONLEX::space(p, _End);
		if (p == _End || *p != ':')
			decline();
		p = JSONLEX::space(p + 1, _End);
		for (const CMember &m : f.Rest)
		{
			if (m.Key == key)
				decline();
		}
		f.Rest.push_back(CMember{key, p, false});
		p = skipValue(p, _End);
		if (p == nullptr)
			decline();
		f.Seq = p;
		p = nextInSequence(f, '}');
	}
}

const char *CJsonTextInputStream::member(CFrame &f, const char *name, size_t length, EAdvance &how)
{
	if (f.State != EState::Object)
	{
		if (f.State == EState::Absent)
			return nullptr;
		if (f.State == EState::Pending)
			enter(f, '{');
		if (f.State != EState::Object)
			decline();
	}
	if (!f.Searched)
	{
		const char *p = nextInSequence(f, '}');
		if (p != nullptr)
		{
			if (const char *v = keyIs(p, _End, name, length))
			{
				how = EAdvance::Sequence;
				return v;
			}
		}
		search(f, p);
	}
	for (CMember &m : f.Rest)
	{
		if (!m.Read && m.Key.size() == length && std::memcmp(m.Key.data(), name, length) == 0)
		{
			m.Read = true;
			how = EAdvance::Nothing;
			return m.Value;
		}
	}
	// A member the text lacks: the field keeps its value.
	return nullptr;
}

CJsonTextInputStream::CFieldArray &CJsonTextInputStream::newArray(CFrame &f, const char *name, size_t length)
{
	if (f.ArrayCount == f.Arrays.size())
		f.Arrays.emplace_back();
	CFieldArray &a = f.Arrays[f.ArrayCount++];
	a.Name = name;
	a.Length = length;
	a.Items.clear();
	a.Highest = 0;
	return a;
}

const char *CJsonTextInputStream::split(const char *p, CFieldArray &a)
{
	if (p == _End || *p != '[')
		decline();
	p = JSONLEX::space(p + 1, _End);
	if (p != _End && *p == ']')
		return p + 1;
	for (;;)
	{
		a.Items.push_back(p);
		p = skipValue(p, _End);
		if (p == nullptr)
			decline();
		p = JSONLEX::space(p, _End);
		if (p != _End && *p == ']')
			return p + 1;
		if (p == _End || *p != ',')
			decline();
		p = JSONLEX::space(p + 1, _End);
	}
}

void CJsonTextInputStream::checkArrays(const CFrame &f)
{
	for (size_t i = 0; i < f.ArrayCount; ++i)
	{
		if (f.Arrays[i].Items.size() != f.Arrays[i].Highest + 1)
			decline();
	}
}

CJsonTextInputStream::CPlace CJsonTextInputStream::place(CFrame &f, const char *name)
{
	if (name == nullptr || *name == '\0')
	{
		// A plain value as the value of a map entry; an element itself.
		if (f.Kind == EKind::Element && f.MapEntry)
			name = "value";
		else if ((f.Kind == EKind::Element || f.Kind == EKind::Key) && f.State == EState::Pending)
			return CPlace{JSONLEX::space(f.Value, _End), EAdvance::Own};
		else
			decline();
	}
	const char *open = name;
	while (*open != '\0' && *open != '[')
		++open;
	const size_t length = static_cast<size_t>(open - name);
	if (*open == '\0')
	{
		EAdvance how = EAdvance::Nothing;
		return CPlace{member(f, name, length, how), how};
	}
	const size_t index = indexAt(open);
	// Fields named by index ("flags[1]", "[1]") may come in any order: the
	// elements of their array are found once.
	CFieldArray *array = nullptr;
	for (size_t i = 0; i < f.ArrayCount; ++i)
	{
		if (f.Arrays[i].Length == length && (length == 0 || std::memcmp(f.Arrays[i].Name, name, length) == 0))
			array = &f.Arrays[i];
	}
	if (array == nullptr && length == 0)
	{
		// The frame's own array.
		if (f.State == EState::Absent)
			return CPlace{nullptr, EAdvance::Nothing};
		if (f.State != EState::Pending)
			decline();
		array = &newArray(f, nullptr, 0);
		f.End = split(JSONLEX::space(f.Value, _End), *array);
		f.State = EState::Array;
	}
	else if (array == nullptr)
	{
		EAdvance how = EAdvance::Nothing;
		const char *p = member(f, name, length, how);
		if (p == nullptr)
			return CPlace{nullptr, EAdvance::Nothing};
		array = &newArray(f, name, length);
		advance(f, how, split(p, *array));
	}
	// A value the array lacks: the document reports the count.
	if (index >= array->Items.size())
		decline();
	if (index > array->Highest)
		array->Highest = index;
	return CPlace{array->Items[index], EAdvance::Nothing};
}

void CJsonTextInputStream::advance(CFrame &f, EAdvance how, const char *end)
{
	if (end == nullptr)
	{
		// A frame found by a search, with nothing to tell.
		if (how != EAdvance::Nothing)
			decline();
		return;
	}
	// A value ends where its container goes on: "05" is not the number 0
	// followed by something.
	const char *next = JSONLEX::space(end, _End);
	if (next == _End || (*next != ',' && *next != ']' && *next != '}'))
		decline();
	if (how == EAdvance::Sequence)
		f.Seq = end;
	else if (how == EAdvance::Own)
	{
		f.State = EState::Done;
		f.End = end;
	}
}

CJsonTextInputStream::CPlace CJsonTextInputStream::valuePlace()
{
	CFrame &f = top();
	// The kinds that hold no plain values of their own come last.
	if (f.Kind >= EKind::Vector)
	{
		// The form keeps no check records: the value read keeps the one
		// the reading code expects.
		if (f.Kind == EKind::Check)
			return CPlace{nullptr, EAdvance::Nothing};
		decline();
	}
	const char *name = _Name;
	_Name = nullptr;
	return place(f, name);
}

const char *CJsonTextInputStream::number(const char *p, JSONLEX::CNumber &n)
{
	if (!JSONLEX::number(p, _End, n))
		decline();
	return p;
}

int64_t CJsonTextInputStream::integerOf(const JSONLEX::CNumber &n, int64_t low, int64_t high)
{
	if (n.Type == JSONLEX::CNumber::Float)
		return integer(json(n.Real), low, high);
	if (n.Type == JSONLEX::CNumber::Unsigned && n.Natural > static_cast<uint64_t>(INT64_MAX))
		decline();
	const int64_t v = n.Type == JSONLEX::CNumber::Negative ? n.Signed : static_cast<int64_t>(n.Natural);
	if (v < low || v > high)
		decline();
	return v;
}

template <class T>
void CJsonTextInputStream::readInteger(T &v)
{
	CFrame &f = top();
	if (f.Kind == EKind::Version)
	{
		// The one byte, or 255 and the whole version after it.
		v = static_cast<T>(sizeof(T) == 1 && f.Version >= 255 ? 255 : f.Version);
		return;
	}
	if ((f.Kind == EKind::Vector || f.Kind == EKind::Map) && !f.HeaderEnded)
	{
		_Name = nullptr;
		if (f.State == EState::Absent)
		{
			// A container the text lacks is read empty.
			v = 0;
			f.State = EState::Array;
			f.Closed = true;
			return;
		}
		if (f.State != EState::Pending)
			decline();
		const char *p = JSONLEX::space(f.Value, _End);
		if (p == _End || *p != '[')
			decline();
		CCount counted = countElements(p, _End, _Counts, _SharedCounts, parallelSettings().BlockBytes);
		const size_t count = counted.Count;
		f.Splits = std::move(counted.Splits);
		if (count > static_cast<size_t>(std::numeric_limits<T>::max()) || count > size_t(INT32_MAX))
			decline();
		enter(f, '[');
		v = static_cast<T>(count);
		return;
	}
	const CPlace at = valuePlace();
	if (at.At == nullptr)
	{
		noteAbsent(&v);
		return;
	}
	JSONLEX::CNumber n;
	const char *end = number(at.At, n);
	const int64_t low = static_cast<int64_t>(std::numeric_limits<T>::min());
	const int64_t high = std::is_unsigned<T>::value && sizeof(T) == 8
	                         ? INT64_MAX
	                         : static_cast<int64_t>(std::numeric_limits<T>::max());
	v = static_cast<T>(integerOf(n, low, high));
	advance(top(), at.Advance, end);
}

void CJsonTextInputStream::serialize(int64_t &v) { readInteger(v); }
void CJsonTextInputStream::serialize(uint64_t &v) { readInteger(v); }
void CJsonTextInputStream::serialize(int32_t &v) { readInteger(v); }
void CJsonTextInputStream::serialize(uint32_t &v) { readInteger(v); }
void CJsonTextInputStream::serialize(int16_t &v) { readInteger(v); }
void CJsonTextInputStream::serialize(uint16_t &v) { readInteger(v); }
void CJsonTextInputStream::serialize(int8_t &v) { readInteger(v); }
void CJsonTextInputStream::serialize(uint8_t &v) { readInteger(v); }

void CJsonTextInputStream::serialize(char &v)
{
	const CPlace at = valuePlace();
	if (at.At == nullptr)
	{
		noteAbsent(&v);
		return;
	}
	JSONLEX::CNumber n;
	const char *end = number(at.At, n);
	v = static_cast<char>(integerOf(n, -128, 127));
	advance(top(), at.Advance, end);
}

void CJsonTextInputStream::serialize(bool &v)
{
	const CPlace at = valuePlace();
	if (at.At == nullptr)
	{
		noteAbsent(&v);
		return;
	}
	const char *p = at.At;
	if (JSONLEX::literal(p, _End, "true", 4))
		v = true;
	else if (JSONLEX::literal(p, _End, "false", 5))
		v = false;
	else
	{
		// A stored byte other than 0 and 1, which reads as true.
		JSONLEX::CNumber n;
		p = number(p, n);
		const int64_t byte = integerOf(n, 0, 255);
		v = byte != 0;
		if (byte > 1 && _BoolBytes != nullptr)
			(*_BoolBytes)[&v] = static_cast<uint8_t>(byte);
	}
	advance(top(), at.Advance, p);
}

void CJsonTextInputStream::serializeBit(bool &bit) { serialize(bit); }

template <class T>
void CJsonTextInputStream::readReal(T &v)
{
	const CPlace at = valuePlace();
	if (at.At == nullptr)
	{
		noteAbsent(&v);
		return;
	}
	const char *p = at.At;
	if (p != _End && *p == '"')
	{
		std::string s;
		if (!JSONLEX::string(p, _End, s))
			decline();
		// A float's NaN keeps its bits: it never passes through a double.
		const json j(std::move(s));
		if constexpr (std::is_same<T, float>::value)
			v = floatFromJson(j);
		else
			v = doubleFromJson(j);
	}
	else
	{
		JSONLEX::CNumber n;
		p = number(p, n);
		if constexpr (std::is_same<T, float>::value)
		{
			if (!floatOfDouble(n.real(), v))
				decline();
		}
		else
			v = n.real();
	}
	advance(top(), at.Advance, p);
}

void CJsonTextInputStream::serialize(float &v) { readReal(v); }
void CJsonTextInputStream::serialize(double &v) { readReal(v); }

void CJsonTextInputStream::serialize(std::string &s)
{
	const CPlace at = valuePlace();
	if (at.At == nullptr)
	{
		noteAbsent(&s);
		return;
	}
	const char *p = at.At;
	if (p != _End && *p == '{')
	{
		// The string as its bytes, {"bytes": "<hex>"} and nothing else.
		p = keyIs(JSONLEX::space(p + 1, _End), _End, "bytes", 5);
		std::string hex;
		if (p == nullptr || p == _End || *p != '"' || !JSONLEX::string(p, _End, hex) || hex.size() % 2 != 0)
			decline();
		p = JSONLEX::space(p, _End);
		if (p == _End || *p != '}')
			decline();
		++p;
		s.clear();
		for (size_t i = 0; i < hex.size(); i += 2)
		{
			const char pair[4] = {'0', '0', hex[i], hex[i + 1]};
			const long byte = JSONLEX::hex4(pair, pair + 4);
			if (byte < 0)
				decline();
			s += static_cast<char>(byte);
		}
	}
	else if (p == _End || *p != '"' || !JSONLEX::string(p, _End, s))
		decline();
	CFrame &f = top();
	if (f.Kind == EKind::Key)
	{
		f.KeyIsString = true;
		f.KeyText = s;
	}
	advance(f, at.Advance, p);
}

template <class T>
bool CJsonTextInputStream::readArray(std::vector<T> &v)
{
	const CPlace at = valuePlace();
	if (at.At == nullptr)
		return false;
	const char *p = at.At;
	if (p == _End || *p != '[')
		decline();
	std::vector<T> values;
	p = JSONLEX::space(p + 1, _End);
	if (p != _End && *p == ']')
		++p;
	else
	{
		for (;;)
		{
			if constexpr (std::is_same<T, bool>::value)
			{
				if (JSONLEX::literal(p, _End, "true", 4))
					values.push_back(true);
				else if (JSONLEX::literal(p, _End, "false", 5))
					values.push_back(false);
				else
					decline();
			}
			else
			{
				JSONLEX::CNumber n;
				p = number(p, n);
				values.push_back(static_cast<T>(integerOf(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
			}
			p = JSONLEX::space(p, _End);
			if (p != _End && *p == ']')
			{
				++p;
				break;
			}
			if (p == _End || *p != ',')
				decline();
			p = JSONLEX::space(p + 1, _End);
		}
	}
	v = std::move(values);
	advance(top(), at.Advance, p);
	return true;
}

void CJsonTextInputStream::serializeContainer(std::vector<bool> &v) { readArray(v); }
void CJsonTextInputStream::serializeContainer(std::vector<int8_t> &v) { readArray(v); }
void CJsonTextInputStream::serializeContainer(std::vector<uint8_t> &v) { readArray(v); }

void CJsonTextInputStream::serialize(KVMISC::string16 &s)
{
	std::vector<uint16_t> units;
	if (!readArray(units))
		return;
	KVMISC::string16 text;
	for (uint16_t u : units)
		text += static_cast<char16_t>(u);
	s = std::move(text);
}

void CJsonTextInputStream::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	std::vector<uint8_t> bytes;
	if (!readArray(bytes))
		return;
	if (bytes.size() != length)
		decline();
	if (length != 0)
		std::memcpy(buffer, bytes.data(), length);
}

void CJsonTextInputStream::xmlFieldName(const char *name) { _Name = name; }

void CJsonTextInputStream::xmlRecordVersion(const char *kind, uint32_t currentVersion)
{
	_VersionGiven = true;
	_NextVersion = currentVersion;
	// The form's one shorthand: a cell of three values is the cell of
	// version 0, without its fourth value.
	if (kind[0] == 's' && std::strcmp(kind, "surface cell") == 0)
	{
		// The cell's values are found now, for the fields that follow.
		CFrame &f = top();
		if (f.State == EState::Absent)
			return;
		if (f.State != EState::Pending)
			decline();
		CFieldArray &values = newArray(f, nullptr, 0);
		f.End = split(JSONLEX::space(f.Value, _End), values);
		f.State = EState::Array;
		const size_t n = values.Items.size();
		if (n != 3 && n != 4)
			decline();
		if (n == 3)
			_NextVersion = 0;
	}
}

bool CJsonTextInputStream::xmlBeginTypedNode(KVMISC::TXmlNode node)
{
	// Check records belong to the binary form only: what was named stays
	// named for the value after the record.
	if (node == KVMISC::TXmlNode::Check)
	{
		pushFrame(EKind::Check);
		return true;
	}
	const char *name = _Name;
	_Name = nullptr;
	if (node == KVMISC::TXmlNode::Element)
		return beginElement();
	if (node == KVMISC::TXmlNode::Version)
	{
		if (!_VersionGiven)
			decline();
		_VersionGiven = false;
		pushFrame(EKind::Version).Version = _NextVersion;
		return true;
	}
	const bool record = node == KVMISC::TXmlNode::Record;
	const bool vector = node == KVMISC::TXmlNode::Vector;
	const bool map = node == KVMISC::TXmlNode::Map;
	if (record || vector || map)
	{
		const CPlace at = place(top(), name);
		const bool topLevel = _Top == 0;
		CFrame &f = pushFrame(record ? EKind::Record : vector ? EKind::Vector : EKind::Map);
		f.Value = at.At;
		if (at.At == nullptr)
			f.State = EState::Absent;
		f.Advance = at.Advance;
		if (vector && topLevel && name != nullptr)
		{
			f.TopVector = true;
			f.Name = name;
		}
		return true;
	}
	if (node == KVMISC::TXmlNode::Links)
	{
		// The elements left with members come back, each where it stopped.
		if (_Top != 0 || name == nullptr || (!_Left.empty() && _LeftName != name))
			decline();
		pushFrame(EKind::Links);
		return true;
	}
	CFrame &parent = top();
	if (node == KVMISC::TXmlNode::Key)
	{
		if (parent.Kind != EKind::Map || parent.State != EState::Array || parent.EntrySeq != nullptr)
			decline();
		const char *p = nextInSequence(parent, ']');
		if (p == nullptr || *p != '{')
			decline();
		// The form writes the key first in its entry.
		const char *key = keyIs(JSONLEX::space(p + 1, _End), _End, "key", 3);
		if (key == nullptr)
			decline();
		CFrame &f = pushFrame(EKind::Key);
		f.Value = key;
		return true;
	}
	decline();
}

bool CJsonTextInputStream::beginElement()
{
	CFrame &parent = top();
	if (parent.Kind == EKind::Map)
	{
		if (parent.EntrySeq == nullptr)
			decline();
		const char *seq = parent.EntrySeq;
		parent.EntrySeq = nullptr;
		CFrame &f = pushFrame(EKind::Element);
		f.State = EState::Object;
		f.First = false;
		f.Seq = seq;
		f.MapEntry = true;
		f.Advance = EAdvance::Sequence;
		return true;
	}
	if (parent.Kind == EKind::Links)
	{
		// An element that left nothing (a cluster without "portals") comes
		// back with no members.
		const size_t k = parent.Index++;
		CFrame &f = pushFrame(EKind::Element);
		f.State = EState::Object;
		f.Searched = true;
		if (k < _Left.size() && _Left[k].Open)
		{
			CLeft &left = _Left[k];
			left.Open = false;
			--_LeftOpen;
			f.Rest = std::move(left.Rest);
		}
		return true;
	}
	if (parent.Kind != EKind::Vector || parent.State != EState::Array)
		decline();
	const char *p = nextInSequence(parent, ']');
	if (p == nullptr)
		decline();
	const size_t index = parent.Index++;
	CFrame &f = pushFrame(EKind::Element);
	f.Value = p;
	f.Index = index;
	f.Advance = EAdvance::Sequence;
	return true;
}

void CJsonTextInputStream::plainValue(KVMISC::TPlainType type, const JSONLEX::CNumber &n, uint8_t *at)
{
	using KVMISC::TPlainType;
	auto integer = [&](auto v) {
		using T = decltype(v);
		const int64_t low = static_cast<int64_t>(std::numeric_limits<T>::min());
		const int64_t high = std::is_unsigned<T>::value && sizeof(T) == 8
		                         ? INT64_MAX
		                         : static_cast<int64_t>(std::numeric_limits<T>::max());
		v = static_cast<T>(integerOf(n, low, high));
		std::memcpy(at, &v, sizeof v);
	};
	switch (type)
	{
	case TPlainType::Int8:
		integer(int8_t());
		break;
	case TPlainType::UInt8:
		integer(uint8_t());
		break;
	case TPlainType::Int16:
		integer(int16_t());
		break;
	case TPlainType::UInt16:
		integer(uint16_t());
		break;
	case TPlainType::Int32:
		integer(int32_t());
		break;
	case TPlainType::UInt32:
		integer(uint32_t());
		break;
	case TPlainType::Int64:
		integer(int64_t());
		break;
	case TPlainType::UInt64:
		integer(uint64_t());
		break;
	case TPlainType::Float:
	{
		float v;
		if (!floatOfDouble(n.real(), v))
			decline();
		std::memcpy(at, &v, sizeof v);
		break;
	}
	case TPlainType::Double:
	{
		const double v = n.real();
		std::memcpy(at, &v, sizeof v);
		break;
	}
	case TPlainType::Bool:
		decline();
	}
}

bool CJsonTextInputStream::xmlPlainRecords(KVMISC::CPlainRecords &records)
{
	CFrame &f = top();
	if (f.Kind != EKind::Vector || f.State != EState::Array || !f.HeaderEnded || _Name != nullptr)
		return false;
	// Records are read at their newest version, but for the form's one
	// shorthand: a cell of three values is the cell of version 0.
	const KVMISC::CPlainPlan *probe = records.plan(~uint32_t(0));
	if (probe == nullptr)
		return false;
	const bool cell = probe->Kind != nullptr && std::strcmp(probe->Kind, "surface cell") == 0;
	const KVMISC::CPlainPlan *newest = probe->Kind != nullptr ? records.plan(probe->CurrentVersion) : probe;
	const KVMISC::CPlainPlan *oldest = cell ? records.plan(0) : nullptr;
	if (newest == nullptr)
		return false;
	// Which text value each field takes: its index, every index once.
	constexpr size_t MaxValues = 16;
	struct CLayout
	{
		const KVMISC::CPlainPlan *Plan = nullptr;
		const KVMISC::CPlainField *ByIndex[MaxValues] = {};
	};
	auto layoutOf = [](const KVMISC::CPlainPlan *plan, CLayout &layout) {
		if (plan == nullptr || !plan->indexedFields(layout.ByIndex, MaxValues))
			return false;
		layout.Plan = plan;
		for (size_t k = 0; k < plan->Fields.size(); ++k)
		{
			if (layout.ByIndex[k]->Type == KVMISC::TPlainType::Bool)
				return false;
		}
		return true;
	};
	CLayout layouts[2];
	if (!layoutOf(newest, layouts[0]))
		return false;
	const bool shorthand = oldest != nullptr && layoutOf(oldest, layouts[1]) &&
	                       KVMISC::IStream::versionVerdict(0, probe->CurrentVersion) == KVMISC::IStream::VersionAccepted;
	if (probe->Kind != nullptr &&
	    KVMISC::IStream::versionVerdict(newest->Version, probe->CurrentVersion) != KVMISC::IStream::VersionAccepted)
		return false;
	uint8_t *record = static_cast<uint8_t *>(records.Data);
	JSONLEX::CNumber values[MaxValues];
	for (size_t i = 0; i < records.Count; ++i, record += records.Size)
	{
		const char *p = nextInSequence(f, ']');
		if (p == nullptr || *p != '[')
			decline();
		++f.Index;
		p = JSONLEX::space(p + 1, _End);
		if (p == _End)
			decline();
		size_t count = 0;
		if (*p != ']')
		{
			for (;;)
			{
				if (count == MaxValues)
					decline();
				// Light values and the like: a short natural number, read
				// here; any other goes through the general reader.
				const char *q = p;
				uint64_t natural = 0;
				while (q != _End && JSONLEX::digit(*q) && q - p < 10)
					natural = natural * 10 + static_cast<uint64_t>(*q++ - '0');
				if (q != p && q != _End && (*q == ',' || *q == ']' || *q == ' ') && (*p != '0' || q - p == 1))
				{
					JSONLEX::CNumber &n = values[count++];
					n.Type = JSONLEX::CNumber::Unsigned;
					n.Natural = natural;
					p = q;
				}
				else
					p = number(p, values[count++]);
				p = JSONLEX::space(p, _End);
				if (p != _End && *p == ']')
					break;
				if (p == _End || *p != ',')
					decline();
				p = JSONLEX::space(p + 1, _End);
			}
		}
		++p;
		const CLayout *layout = &layouts[0];
		if (count != layout->Plan->Fields.size())
		{
			layout = &layouts[1];
			if (!shorthand || count != layout->Plan->Fields.size())
				decline();
		}
		std::memcpy(record, layout->Plan->Start.data(), records.Size);
		for (size_t k = 0; k < count; ++k)
			plainValue(layout->ByIndex[k]->Type, values[k], record + layout->ByIndex[k]->Offset);
		f.Seq = p;
	}
	return true;
}

bool CJsonTextInputStream::xmlRecordSequence(const KVMISC::CRecordSequence &records)
{
	CFrame &f = top();
	const size_t blocks = f.Splits.size() + 1;
	const size_t threads = parallelThreads(blocks);
	if (threads < 2 || f.Kind != EKind::Vector || f.State != EState::Array || !f.HeaderEnded || !f.First ||
	    f.Closed || f.Index != 0 || _Name != nullptr || f.Splits.back().second >= records.Count)
		return false;
	// Each thread reads whole blocks through a stream of its own, from the
	// comma ahead of the block's first element; every block must end at the
	// comma of the next. What the streams note is gathered afterwards.
	struct CWorker
	{
		std::unordered_map<const bool *, uint8_t> Bools;
		TAbsentFields Absent;
		std::exception_ptr Error;
		bool Declined = false;
	};
	std::vector<CWorker> workers(threads);
	std::atomic<size_t> nextBlock(0);
	const char *last = nullptr;
	const CFrame vector = f;
	CThreadTeam(threads).run([&](size_t k) {
		CWorker &w = workers[k];
		try
		{
			CJsonTextInputStream part(_Text, static_cast<size_t>(_End - _Text));
			part._SharedCounts = &_Counts;
			if (_BoolBytes != nullptr)
				part.noteBoolBytes(&w.Bools);
			if (_Absent != nullptr)
				part.noteAbsentFields(&w.Absent);
			for (size_t b; (b = nextBlock.fetch_add(1)) < blocks;)
			{
				CFrame &v = part._Frames[1];
				v = vector;
				v.TopVector = false;
				v.Splits.clear();
				const size_t from = b == 0 ? 0 : vector.Splits[b - 1].second;
				const size_t to = b + 1 < blocks ? vector.Splits[b].second : records.Count;
				if (b != 0)
				{
					v.First = false;
					v.Seq = vector.Splits[b - 1].first;
				}
				v.Index = from;
				part._Top = 1;
				for (size_t i = from; i < to; ++i)
					records.move(part, i);
				if (part._Top != 1 || (b + 1 < blocks && JSONLEX::space(v.Seq, _End) != vector.Splits[b].first))
					decline();
				if (b + 1 == blocks)
					last = v.Seq;
			}
		}
		catch (const CDecline &)
		{
			w.Declined = true;
			nextBlock = blocks;
		}
		catch (...)
		{
			w.Error = std::current_exception();
			nextBlock = blocks;
		}
	});
	bool declined = false;
	for (CWorker &w : workers)
	{
		if (w.Error)
			std::rethrow_exception(w.Error);
		declined = declined || w.Declined;
	}
	if (declined || last == nullptr)
		decline();
	for (CWorker &w : workers)
	{
		if (_BoolBytes != nullptr)
			_BoolBytes->insert(w.Bools.begin(), w.Bools.end());
		if (_Absent != nullptr)
			_Absent->insert(w.Absent.begin(), w.Absent.end());
	}
	f.First = false;
	f.Seq = last;
	f.Index = records.Count;
	return true;
}

bool CJsonTextInputStream::xmlEndNodeHeader()
{
	top().HeaderEnded = true;
	return true;
}

void CJsonTextInputStream::closeObject(CFrame &f)
{
	checkArrays(f);
	if (!f.Searched)
	{
		const char *p = nextInSequence(f, '}');
		if (p == nullptr)
			return;
		// Members the walk did not read: found once, for a later walk.
		search(f, p);
	}
	bool unread = false;
	for (const CMember &m : f.Rest)
		unread = unread || !m.Read;
	if (!unread)
		return;
	// Members left for a later walk over the same elements: only the
	// elements of a vector of the document itself come back.
	if (_Top == 0)
		decline();
	const CFrame &parent = _Frames[_Top - 1];
	if (f.Kind != EKind::Element || parent.Kind != EKind::Vector || !parent.TopVector ||
	    (!_LeftName.empty() && _LeftName != parent.Name))
		decline();
	if (_LeftName.empty())
		_LeftName = parent.Name;
	if (_Left.size() <= f.Index)
		_Left.resize(f.Index + 1);
	CLeft &left = _Left[f.Index];
	left.Open = true;
	++_LeftOpen;
	for (const CMember &m : f.Rest)
	{
		if (!m.Read)
			left.Rest.push_back(m);
	}
}

bool CJsonTextInputStream::xmlCloseNode()
{
	if (_Top == 0)
		decline();
	CFrame &f = top();
	switch (f.Kind)
	{
	case EKind::Record:
	case EKind::Element:
		if (f.State == EState::Absent)
			break;
		if (f.State == EState::Pending)
		{
			// A record that read nothing: only an empty object is that.
			const char *p = JSONLEX::space(f.Value, _End);
			if (p == _End || *p != '{')
				decline();
			p = JSONLEX::space(p + 1, _End);
			if (p == _End || *p != '}')
				decline();
			f.End = p + 1;
		}
		else if (f.State == EState::Object)
			closeObject(f);
		else if (f.State == EState::Array)
			checkArrays(f);
		break;
	case EKind::Vector:
	case EKind::Map:
		if (f.State != EState::Array || f.EntrySeq != nullptr || nextInSequence(f, ']') != nullptr)
			decline();
		break;
	case EKind::Key:
	{
		CFrame &map = _Frames[_Top - 1];
		if (f.State != EState::Done || !f.KeyIsString || !map.Keys.insert(f.KeyText).second)
			decline();
		// The entry goes on after its key, for the element that follows.
		map.EntrySeq = f.End;
		--_Top;
		return true;
	}
	case EKind::Links:
		// Every element left with members came back.
		if (_LeftOpen != 0)
			decline();
		--_Top;
		return true;
	case EKind::Version:
	case EKind::Check:
		--_Top;
		return true;
	}
	const EAdvance how = f.Advance;
	const char *end = f.End;
	--_Top;
	advance(top(), how, end);
	return true;
}

void CJsonTextInputStream::finish()
{
	if (_Top != 0 || _LeftOpen != 0)
		decline();
	CFrame &root = _Frames[0];
	closeObject(root);
	if (root.End == nullptr || JSONLEX::space(root.End, _End) != _End)
		decline();
}

bool groupFromJsonText(const char *text, size_t size, KV3D::CInstanceGroup &group, uint32_t &version, CStoredForm *form)
{
	// Errors met on this road are not reported from it: they name no place
	// in any document.
	const json none;
	const CJsonRoot root(none);
	CStoredForm ignored;
	CStoredForm &stored = form != nullptr ? *form : ignored;
	stored = CStoredForm();
	try
	{
		CJsonTextInputStream stream(text, size);
		version = stream.begin();
		stream.noteBoolBytes(&stored.Bools);
		TAbsentFields absent;
		stream.noteAbsentFields(&absent);
		group.serialize(stream);
		stream.finish();
		applyFormDefaults(group, absent);
		return true;
	}
	catch (...)
	{
		stored = CStoredForm();
		return false;
	}
}

} // namespace KVIG
