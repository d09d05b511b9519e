#include "ig/json_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace KVIG {

namespace {

// The bytes a JSON string holds as they are: printable ASCII but '"' and
// the backslash.
struct CPlainBytes
{
	bool Of[256];
	constexpr CPlainBytes() : Of()
	{
		for (int c = 0x20; c < 0x80; ++c)
			Of[c] = c != '"' && c != '\\';
	}
};
constexpr CPlainBytes plainByte;

bool plainBytes(const char *s, size_t n)
{
	for (size_t i = 0; i < n; ++i)
	{
		if (!plainByte.Of[static_cast<unsigned char>(s[i])])
			return false;
	}
	return true;
}

// One of 64 bits for a name, from its length and its first and last bytes;
// for an index of the record itself, from the index.
uint64_t nameBit(const char *name, size_t n, int32_t index)
{
	if (n == 0)
		return uint64_t(1) << (static_cast<uint32_t>(index) & 63);
	const uint64_t h = (n | uint64_t(static_cast<unsigned char>(name[0])) << 16 |
	                    uint64_t(static_cast<unsigned char>(name[n - 1])) << 24) *
	                   0x9E3779B97F4A7C15u;
	return uint64_t(1) << (h >> 58);
}

constexpr size_t DrainSize = 1u << 20;

} // namespace

void CJsonOutputStream::CText::grow(size_t n)
{
	size_t capacity = _Capacity < 4096 ? 4096 : _Capacity * 2;
	while (capacity - _Size < n)
		capacity *= 2;
	std::unique_ptr<char[]> data(new char[capacity]);
	if (_Size != 0)
		std::memcpy(data.get(), _Data.get(), _Size);
	_Data = std::move(data);
	_Capacity = capacity;
}

CJsonOutputStream::CJsonOutputStream(TTextWriter writer, const std::unordered_map<const bool *, uint8_t> *rawBools)
	: CStructuredStream(false), _Writer(std::move(writer)),
	  _RawBools(rawBools != nullptr && !rawBools->empty() ? rawBools : nullptr)
{
	_Frames.resize(16);
}

CJsonOutputStream::CJsonOutputStream()
	: CJsonOutputStream([this](const char *p, size_t n) {
		  _Kept.append(p, n);
		  return true;
	  })
{
}

json &CJsonOutputStream::document()
{
	if (!_Finished)
	{
		finish();
		_Document = json::parse(_Kept);
		std::string().swap(_Kept);
	}
	return _Document;
}

void CJsonOutputStream::fail(const char *what) const { raise(what); }

void CJsonOutputStream::failAbout(const char *what, const char *name, size_t length, const char *after) const
{
	raise(std::string(what) + "\"" + std::string(name != nullptr ? name : "", length) + after);
}

void CJsonOutputStream::raise(const std::string &what) const
{
	std::string path;
	for (size_t i = 1; i <= _Top; ++i)
	{
		const CFrame &f = _Frames[i];
		const std::string name(const_cast<CText &>(_Hold).data() + f.Name, f.NameLength);
		if (!name.empty())
			path += (path.empty() || name[0] == '[' ? "" : ".") + name;
	}
	throw std::logic_error("JSON form: " + what + (path.empty() ? "" : " in " + path));
}

void CJsonOutputStream::drain()
{
	if (!_WriterFailed && _Out.size() != 0 && !_Writer(_Out.data(), _Out.size()))
		_WriterFailed = true;
	_Out.resize(0);
}

void CJsonOutputStream::deepNewline(CText &out, bool comma, uint32_t depth)
{
	out.append(comma ? ",\n" : "\n", comma ? 2 : 1);
	std::memset(out.extend(size_t(depth) * 2), ' ', size_t(depth) * 2);
}

void CJsonOutputStream::writeName(CText &out, const char *name, size_t length, bool plain)
{
	_Scratch.clear();
	if (!plain && !appendJsonString(_Scratch, std::string(name, length)))
		fail("a name that is not UTF-8");
	if (!plain)
		return out.append((_Scratch += ": ").data(), _Scratch.size());
	char *p = out.extend(length + 4);
	p[0] = '"';
	std::memcpy(p + 1, name, length);
	std::memcpy(p + 1 + length, "\": ", 3);
}

CJsonOutputStream::CFrame &CJsonOutputStream::push(EFrame kind, const char *name, size_t length)
{
	const uint32_t depth = _Frames[_Top].Depth + 1;
	if (++_Top == _Frames.size())
		_Frames.emplace_back();
	CFrame &f = _Frames[_Top];
	f.Kind = kind;
	f.NameLength = static_cast<uint32_t>(length);
	f.Name = _Hold.size();
	_Hold.append(name, length);
	f.Base = _Hold.size();
	f.EntryStart = _Entries.size();
	if (kind == EFrame::Skip)
		return f;
	parseName(name, f.Member, f.Index, f.PlainName);
	f.Held = f.HoldChildren = f.Open = f.Bracket = f.Flat = f.Transparent = false;
	f.HeaderEnded = f.InMap = f.HeldRoot = f.HasKey = false;
	f.SmallMask = 0;
	f.Depth = depth;
	f.Written = f.First = f.Count = 0;
	f.Bits = 0;
	f.Flushed.clear();
	return f;
}

void CJsonOutputStream::checkName(size_t i, const char *name, size_t member, int32_t index)
{
	CFrame &f = _Frames[i];
	const size_t held = entriesOf(i);
	if ((held != 0 && _Entries[f.EntryStart].Index == -2) || f.Transparent || (index == -2 && (held != 0 || f.Open)))
		fail("an element with two values");
	if (index == -2)
		return;
	if (f.Open ? member == 0 : held != 0 && (_Entries[f.EntryStart].NameLength == 0) != (member == 0))
		fail(member != 0 ? "a member among indexed values" : "an index among named values");
	const uint64_t bit = nameBit(name, member, index);
	if ((f.Bits & bit) != 0)
	{
		for (size_t k = f.EntryStart; k < f.EntryStart + held; ++k)
		{
			const CEntry &e = _Entries[k];
			if (e.NameLength == member && std::memcmp(_Hold.data() + e.Name, name, member) == 0 &&
			    (e.Index < 0 || index < 0 || e.Index == index))
				failAbout("", name, member, "\" written twice");
		}
		for (size_t k = 0; member != 0 && k < f.Flushed.size();)
		{
			const size_t n = static_cast<unsigned char>(f.Flushed[k]) | static_cast<size_t>(f.Flushed[k + 1]) << 8;
			if (n == member && f.Flushed.compare(k + 2, n, name, member) == 0)
				failAbout("", name, member, "\" written twice");
			k += 2 + n;
		}
	}
	f.Bits |= bit;
}

void CJsonOutputStream::noteWritten(CFrame &f, const char *name, size_t length)
{
	const char header[2] = {static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
	f.Flushed.append(header, 2).append(name, length);
}

void CJsonOutputStream::parseName(const char *name, size_t &member, int32_t &index, bool &plain) const
{
	plain = true;
	index = name == nullptr || name[0] == '\0' ? -3 : -1;
	member = 0;
	if (index == -3)
		return;
	// The components of small records, "[0]" to "[9]", at once.
	if (name[0] == '[' && static_cast<unsigned>(name[1] - '0') < 10u && name[2] == ']' && name[3] == '\0')
	{
		index = name[1] - '0';
		return;
	}
	for (; name[member] != '\0' && name[member] != '['; ++member)
		plain = plain && plainByte.Of[static_cast<unsigned char>(name[member])];
	if (name[member] == '\0')
		return;
	// "member[i]" or "[i]": one index, into an array of at most 65536.
	uint32_t i = 0;
	size_t d = member + 1;
	for (; name[d] >= '0' && name[d] <= '9' && i <= 0xFFFFu; ++d)
		i = i * 10 + static_cast<uint32_t>(name[d] - '0');
	if (d == member + 1 || name[d] != ']' || name[d + 1] != '\0' || i > 0xFFFFu)
		failAbout("bad field name ", name, std::strlen(name), "\"");
	index = static_cast<int32_t>(i);
}

CJsonOutputStream::CEntry &CJsonOutputStream::addEntry(size_t i, const char *name, size_t member, int32_t index,
                                                       bool plain, size_t storedAt)
{
	if (i == _Top)
		spill(i);
	const CFrame &f = _Frames[i];
	if (index == -3 && f.Kind == EFrame::Element && f.InMap)
	{
		// The plain value of a map entry is its member "value".
		name = "value";
		member = 5;
		index = -1;
		storedAt = SIZE_MAX;
	}
	else if (index == -3)
	{
		if (f.Kind != EFrame::Element && f.Kind != EFrame::Key)
			fail("a value without a name");
		index = -2;
	}
	checkName(i, name, member, index);
	CEntry e;
	e.Index = index;
	e.PlainName = plain;
	e.NameLength = static_cast<uint32_t>(member);
	e.Name = storedAt != SIZE_MAX ? storedAt : _Hold.size();
	if (storedAt == SIZE_MAX)
		_Hold.append(name, member);
	_Entries.push_back(e);
	return _Entries.back();
}

void CJsonOutputStream::topMember(const char *name, const json &value)
{
	size_t member = 0;
	int32_t index = -1;
	bool plain = true;
	parseName(name, member, index, plain);
	CEntry &e = addEntry(0, name, member, index, plain);
	e.Type = value.is_object() ? Object : value.is_array() ? Array : Scalar;
	e.Text = _Hold.size();
	_Scratch.clear();
	appendPrettyJson(_Scratch, value, 1);
	_Hold.append(_Scratch.data(), _Scratch.size());
	e.Length = _Scratch.size();
}

CJsonOutputStream::EPiece CJsonOutputStream::writeString(const std::string &s, uint32_t depth)
{
	if (plainBytes(s.data(), s.size()))
	{
		char *p = _Hold.extend(s.size() + 2);
		p[0] = '"';
		std::memcpy(p + 1, s.data(), s.size());
		p[s.size() + 1] = '"';
		return Scalar;
	}
	_Scratch.clear();
	if (appendJsonString(_Scratch, s))
	{
		_Hold.append(_Scratch.data(), _Scratch.size());
		return Scalar;
	}
	// Not UTF-8: {"bytes": "<hex>"}, an object at depth.
	static const char hex[] = "0123456789abcdef";
	_Hold.append('{');
	newline(_Hold, false, depth + 1);
	_Hold.append("\"bytes\": \"", 10);
	char *p = _Hold.extend(s.size() * 2);
	for (unsigned char c : s)
	{
		*p++ = hex[c >> 4];
		*p++ = hex[c & 15];
	}
	_Hold.append('"');
	newline(_Hold, false, depth);
	_Hold.append('}');
	return Object;
}

void CJsonOutputStream::value(const CValue &v)
{
	const char *name = _Name;
	_Name = nullptr;
	CFrame &f = _Frames[_Top];
	if (f.Kind == EFrame::Skip)
		return;
	if (isContainer(f.Kind) || f.Kind == EFrame::Links)
	{
		// The count ahead of the elements: the array itself has it.
		if (!f.HeaderEnded)
			return;
		fail("a value outside the elements of a container");
	}
	const size_t at = _Hold.size();
	// "[0]" to "[7]" of a record or element that holds nothing else yet:
	// kept in the frame (the components of points, colours and cells).
	if (name != nullptr && name[0] == '[' && static_cast<unsigned>(name[1] - '0') < 8u && name[2] == ']' &&
	    name[3] == '\0' && (f.Kind == EFrame::Record || f.Kind == EFrame::Element) && !f.Open &&
	    _Entries.size() == f.EntryStart &&
	    (v.Type == CValue::UInt8 || v.Type == CValue::Float || v.Type == CValue::Int32 || v.Type == CValue::Bool))
	{
		const unsigned k = static_cast<unsigned>(name[1] - '0');
		if ((f.SmallMask & (1u << k)) != 0)
			failAbout("", name, 3, "\" written twice");
		writeScalar(v);
		f.SmallMask = static_cast<uint8_t>(f.SmallMask | 1u << k);
		f.SmallText[k] = at;
		f.SmallLength[k] = static_cast<uint32_t>(_Hold.size() - at);
		return;
	}
	// The plain value of an element of a container being written: straight
	// to the text.
	if (name == nullptr && f.Kind == EFrame::Element && !f.InMap && !f.Open && _Entries.size() == f.EntryStart &&
	    f.SmallMask == 0 && isContainer(_Frames[_Top - 1].Kind) && _Frames[_Top - 1].Open && v.Type != CValue::String)
	{
		const EPiece type = writeScalar(v);
		elementSlot(_Frames[_Top - 1], type == Scalar);
		copyHold(_Out, at, _Hold.size() - at);
		_Hold.resize(at);
		f.Open = f.Transparent = true;
		return;
	}
	size_t member = 0;
	int32_t index = -1;
	bool plain = true;
	parseName(name, member, index, plain);
	const bool own = addEntry(_Top, name, member, index, plain).Index == -2;
	const size_t start = _Hold.size();
	EPiece type = Scalar;
	if (v.Type == CValue::String)
		type = writeString(v.as<std::string>(), own && f.Kind == EFrame::Element ? f.Depth : f.Depth + 1);
	else
		type = writeScalar(v);
	CEntry &placed = _Entries.back();
	placed.Type = type;
	placed.Text = start;
	placed.Length = _Hold.size() - start;
}

template <class T>
void CJsonOutputStream::writeNumber(T n)
{
	char *p = _Hold.extend(24);
	_Hold.resize(static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - _Hold.data()));
}

template <class Values>
void CJsonOutputStream::writeArray(const Values &values, size_t n)
{
	_Hold.append('[');
	for (size_t i = 0; i < n; ++i)
	{
		if (i != 0)
			_Hold.append(", ", 2);
		if constexpr (std::is_same<std::decay_t<decltype(values[0])>, bool>::value)
			_Hold.append(values[i] ? "true" : "false", values[i] ? 4 : 5);
		else
			writeNumber(static_cast<int>(values[i]));
	}
	_Hold.append(']');
}

CJsonOutputStream::EPiece CJsonOutputStream::writeScalar(const CValue &v)
{
	switch (v.Type)
	{
	case CValue::UInt8:
	{
		// Light values and colours, by the million.
		const unsigned b = v.as<uint8_t>();
		char *p = _Hold.extend(b >= 100 ? 3 : b >= 10 ? 2 : 1);
		if (b >= 100)
			*p++ = static_cast<char>('0' + b / 100);
		if (b >= 10)
			*p++ = static_cast<char>('0' + b / 10 % 10);
		*p = static_cast<char>('0' + b % 10);
		break;
	}
	case CValue::Float:
	{
		const size_t at = _Hold.size();
		_Hold.resize(at + floatJsonText(v.as<float>(), _Hold.extend(48)));
		break;
	}
	case CValue::Bool:
	{
		const bool &b = v.as<bool>();
		const uint8_t *raw = nullptr;
		if (b && _RawBools != nullptr)
		{
			const auto it = _RawBools->find(&b);
			raw = it != _RawBools->end() ? &it->second : nullptr;
		}
		if (raw != nullptr)
			writeNumber(static_cast<int>(*raw));
		else
			_Hold.append(b ? "true" : "false", b ? 4 : 5);
		break;
	}
	case CValue::Double:
	{
		const double d = v.as<double>();
		const size_t at = _Hold.size();
		// JSON has no number for these: they take the strings of the floats.
		if (std::isnan(d))
			_Hold.append(std::signbit(d) ? "\"-nan\"" : "\"nan\"", std::signbit(d) ? 6 : 5);
		else if (std::isinf(d))
			_Hold.append(d > 0 ? "\"inf\"" : "\"-inf\"", d > 0 ? 5 : 6);
		else
			_Hold.resize(at + doubleJsonText(d, _Hold.extend(48)));
		break;
	}
	case CValue::Int32: writeNumber(v.as<int32_t>()); break;
	case CValue::UInt32: writeNumber(v.as<uint32_t>()); break;
	case CValue::Char: writeNumber(static_cast<int>(v.as<char>())); break;
	case CValue::Int64: writeNumber(v.as<int64_t>()); break;
	case CValue::UInt64: writeNumber(v.as<uint64_t>()); break;
	case CValue::Int16: writeNumber(v.as<int16_t>()); break;
	case CValue::UInt16: writeNumber(v.as<uint16_t>()); break;
	case CValue::Int8: writeNumber(static_cast<int>(v.as<int8_t>())); break;
	case CValue::String16: writeArray(v.as<KVMISC::string16>(), v.as<KVMISC::string16>().size()); return Array;
	case CValue::Bools: writeArray(v.as<std::vector<bool>>(), v.as<std::vector<bool>>().size()); return Array;
	case CValue::Int8s: writeArray(v.as<std::vector<int8_t>>(), v.as<std::vector<int8_t>>().size()); return Array;
	case CValue::UInt8s: writeArray(v.as<std::vector<uint8_t>>(), v.as<std::vector<uint8_t>>().size()); return Array;
	case CValue::Buffer: writeArray(static_cast<const uint8_t *>(v.Data), v.Length); return Array;
	case CValue::String: break;
	}
	return Scalar;
}

void CJsonOutputStream::spill(size_t i)
{
	CFrame &f = _Frames[i];
	for (unsigned k = 0; k < 8 && f.SmallMask != 0; ++k)
	{
		if ((f.SmallMask & (1u << k)) == 0)
			continue;
		CEntry e;
		e.Index = static_cast<int32_t>(k);
		e.NameLength = 0;
		e.Type = Scalar;
		e.Text = f.SmallText[k];
		e.Length = f.SmallLength[k];
		f.Bits |= nameBit(nullptr, 0, e.Index);
		_Entries.push_back(e);
		f.SmallMask = static_cast<uint8_t>(f.SmallMask & ~(1u << k));
	}
}

bool CJsonOutputStream::xmlBeginTypedNode(TXmlNode node)
{
	CFrame &p = _Frames[_Top];
	if (p.Kind == EFrame::Skip || node == TXmlNode::Version || node == TXmlNode::Check)
	{
		// What was named stays named for the value after the record.
		push(EFrame::Skip, nullptr, 0);
		return true;
	}
	spill(_Top);
	const bool item = node == TXmlNode::Element || node == TXmlNode::Key;
	const char *name = item ? nullptr : _Name;
	_Name = nullptr;
	if (item != (isContainer(p.Kind) || p.Kind == EFrame::Links) ||
	    (node == TXmlNode::Key && p.Kind != EFrame::Map))
		failAbout("node ", KVMISC::xmlNodeName(node), std::strlen(KVMISC::xmlNodeName(node)), "\" in the wrong place");
	const size_t length = name != nullptr ? std::strlen(name) : 0;
	const size_t parent = _Top;
	const bool container = node == TXmlNode::Vector || node == TXmlNode::Map;
	bool held = p.Held || p.HoldChildren || p.Kind == EFrame::Key || p.Kind == EFrame::Links ||
	            (length != 0 && name[length - 1] == ']');
	// The link table comes back to the top-level clusters: they, and what
	// follows them, wait for it.
	if (parent == 0 && node == TXmlNode::Vector && length == 8 && std::memcmp(name, "clusters", 8) == 0)
		held = p.HoldChildren = true;
	if (!held && container)
		slotFor(parent, name, length);
	static const EFrame kinds[] = {EFrame::Skip,    EFrame::Skip, EFrame::Vector, EFrame::Map,
	                               EFrame::Element, EFrame::Key,  EFrame::Record, EFrame::Links};
	CFrame &f = push(kinds[static_cast<int>(node)], name, length);
	CFrame &q = _Frames[parent];
	f.Held = held;
	f.Open = !held && container;
	f.InMap = item && q.Kind == EFrame::Map;
	if (length == 0 && q.Kind == EFrame::Element && !q.InMap)
		f.Depth = q.Depth;
	f.HeldRoot = held && parent == 0 && container;
	f.First = _Elements.size();
	if (node == TXmlNode::Links)
	{
		const CEntry *target = nullptr;
		for (size_t k = q.EntryStart; parent == 0 && k < f.EntryStart; ++k)
		{
			const CEntry &e = _Entries[k];
			if (e.Type == Held && e.NameLength == length && std::memcmp(_Hold.data() + e.Name, name, length) == 0)
				target = &e;
		}
		if (target == nullptr)
			failAbout("links to ", name, length, "\" that do not match its elements");
		f.First = target->First;
		f.Count = target->Count;
	}
	if (node == TXmlNode::Element && f.InMap)
	{
		// {"key": ..., then the entry's members}: the key's text starts the
		// element's.
		if (!q.HasKey)
			fail("a map entry with no key");
		q.HasKey = false;
		f.Base = q.Key.Text;
		checkName(_Top, "key", 3, -1);
		CEntry e = q.Key;
		e.Name = _Hold.size();
		e.NameLength = 3;
		_Hold.append("key", 3);
		_Entries.push_back(e);
	}
	return true;
}

bool CJsonOutputStream::xmlEndNodeHeader()
{
	_Frames[_Top].HeaderEnded = true;
	return true;
}

CJsonOutputStream::EPiece CJsonOutputStream::classify(const CFrame &f) const
{
	const size_t n = _Entries.size() - f.EntryStart;
	if (isContainer(f.Kind) || f.SmallMask != 0)
		return Array;
	if (n == 0 && f.Kind == EFrame::Record)
		return Object;
	if (n == 0)
		fail("an element with no value");
	const CEntry &e = _Entries[f.EntryStart];
	if (e.Index == -2)
		return e.Type;
	if (f.InMap && n == 1)
		fail("an element with no value");
	return e.NameLength == 0 ? Array : Object;
}

template <class Item>
void CJsonOutputStream::writeList(CText &out, size_t n, Item item, uint32_t depth)
{
	bool flat = true;
	for (size_t k = 0; k < n; ++k)
		flat = flat && (item(k) == nullptr || item(k)->Type == Scalar);
	out.append('[');
	for (size_t k = 0; k < n; ++k)
	{
		if (!flat)
			newline(out, k != 0, depth + 1);
		else if (k != 0)
			out.append(", ", 2);
		if (item(k) == nullptr)
			out.append("null", 4);
		else
			writePiece(out, *item(k), depth + 1);
	}
	if (!flat && n != 0)
		newline(out, false, depth);
	out.append(']');
}

void CJsonOutputStream::writeIndexed(CText &out, size_t from, size_t to, uint32_t depth)
{
	// The entries of one name with an index, in the order of their indices.
	const CEntry &head = _Entries[from];
	const auto same = [&](const CEntry &e) {
		return e.NameLength == head.NameLength && e.Index >= 0 &&
		       std::memcmp(_Hold.data() + e.Name, _Hold.data() + head.Name, head.NameLength) == 0;
	};
	size_t top = 0;
	for (size_t k = from; k < to; ++k)
		top = same(_Entries[k]) ? std::max(top, static_cast<size_t>(_Entries[k].Index)) : top;
	size_t local[16] = {};
	size_t *slots = top < 16 ? local : (_Slots.assign(top + 1, 0), _Slots.data());
	for (size_t k = from; k < to; ++k)
	{
		if (same(_Entries[k]))
		{
			slots[_Entries[k].Index] = k + 1;
			_Entries[k].Done = true;
		}
	}
	writeList(out, top + 1, [&](size_t k) { return slots[k] != 0 ? &_Entries[slots[k] - 1] : nullptr; }, depth);
}

void CJsonOutputStream::writeFrameValue(CText &out, const CFrame &f)
{
	const size_t n = _Entries.size() - f.EntryStart;
	const EPiece type = classify(f);
	if (f.SmallMask != 0)
	{
		// Indices 0 to k, all plain (a frame with others spills them).
		out.append('[');
		for (unsigned k = 0; (f.SmallMask >> k & 1u) != 0; ++k)
		{
			if (k != 0)
				out.append(", ", 2);
			copyHold(out, f.SmallText[k], f.SmallLength[k]);
		}
		return out.append(']');
	}
	const CEntry *items = _Entries.data() + f.EntryStart;
	if (isContainer(f.Kind))
		return writeList(out, n, [&](size_t k) { return items + k; }, f.Depth);
	if (n != 0 && items->Index == -2)
		return writePiece(out, *items, f.Depth);
	if (type == Array)
		return writeIndexed(out, f.EntryStart, _Entries.size(), f.Depth);
	size_t count = 0;
	out.append('{');
	writeMembers(out, f.EntryStart, n, f.Depth, count, nullptr);
	if (count != 0)
		newline(out, false, f.Depth);
	out.append('}');
}

void CJsonOutputStream::writeMembers(CText &out, size_t first, size_t n, uint32_t depth, size_t &count, CFrame *open)
{
	// Entries are written once (they are dropped after): Done starts clear.
	for (size_t k = first; k < first + n; ++k)
	{
		CEntry &e = _Entries[k];
		if (e.Done)
			continue;
		if (e.NameLength == 0)
			fail(e.Index == -2 ? "an element with two values" : "an index among named values");
		newline(out, count++ != 0, depth + 1);
		writeName(out, _Hold.data() + e.Name, e.NameLength, e.PlainName);
		if (open != nullptr)
			noteWritten(*open, _Hold.data() + e.Name, e.NameLength);
		if (e.Index < 0)
			writePiece(out, e, depth + 1);
		else
			writeIndexed(out, k, first + n, depth + 1);
	}
}

void CJsonOutputStream::writePiece(CText &out, const CEntry &e, uint32_t depth)
{
	if (e.Type == Null)
		return out.append("null", 4);
	if (e.Type == Held)
		return writeList(out, e.Count, [&](size_t k) { return &_Elements[e.First + k]; }, depth);
	if (e.ExtraLength == 0)
		return copyHold(out, e.Text, e.Length);
	// An object and the members a link table added: ahead of its "}", or in
	// place of "{}" (each added member comes after ",\n").
	if (e.Length == 2)
	{
		out.append('{');
		copyHold(out, e.Extra + 1, e.ExtraLength - 1);
		newline(out, false, depth);
		return out.append('}');
	}
	const size_t tail = 2 * static_cast<size_t>(depth) + 2;
	copyHold(out, e.Text, e.Length - tail);
	copyHold(out, e.Extra, e.ExtraLength);
	copyHold(out, e.Text + e.Length - tail, tail);
}

void CJsonOutputStream::elementSlot(CFrame &c, bool plain)
{
	if (c.Bracket)
		c.Flat ? _Out.append(", ", 2) : newline(_Out, true, c.Depth + 1);
	else
	{
		c.Bracket = true;
		c.Flat = plain;
		_Out.append('[');
		if (!plain)
			newline(_Out, false, c.Depth + 1);
	}
	++c.Written;
}

void CJsonOutputStream::slotFor(size_t i, const char *name, size_t length)
{
	CFrame &p = _Frames[i];
	if (isContainer(p.Kind))
		return elementSlot(p, false);
	if (p.Kind != EFrame::Record && p.Kind != EFrame::Element)
		fail("a container in the wrong place");
	if (length == 0 && p.Kind == EFrame::Element && !p.InMap)
	{
		// The element's value is the node inside it.
		checkName(i, nullptr, 0, -2);
		slotFor(i - 1, nullptr, 0);
		p.Open = p.Transparent = true;
		return;
	}
	if (length == 0 && p.Kind != EFrame::Element)
		fail("a value without a name");
	if (length == 0)
	{
		name = "value";
		length = 5;
	}
	openRecord(i);
	flush(i);
	checkName(i, name, length, -1);
	noteWritten(p, name, length);
	newline(_Out, p.Written++ != 0, p.Depth + 1);
	writeName(_Out, name, length, plainBytes(name, length));
}

void CJsonOutputStream::openRecord(size_t i)
{
	CFrame &f = _Frames[i];
	if (f.Open)
		return;
	if (i != 0)
		slotFor(i - 1, f.NameLength != 0 ? _Hold.data() + f.Name : nullptr, f.NameLength);
	f.Open = true;
	_Out.append('{');
}

void CJsonOutputStream::flush(size_t i)
{
	CFrame &f = _Frames[i];
	const size_t n = entriesOf(i);
	writeMembers(_Out, f.EntryStart, n, f.Depth, f.Written, &f);
	// Held text is dropped only from the top: frames above hold theirs.
	_Entries.erase(_Entries.begin() + static_cast<std::ptrdiff_t>(f.EntryStart),
	               _Entries.begin() + static_cast<std::ptrdiff_t>(f.EntryStart + n));
	for (size_t k = i + 1; k <= _Top; ++k)
		_Frames[k].EntryStart -= n;
	if (i == _Top)
		_Hold.resize(f.Base);
	if (i == 0 && i == _Top)
		_Elements.clear();
	if (_Out.size() >= DrainSize)
		drain();
}

void CJsonOutputStream::closeInto(size_t i)
{
	CFrame &f = _Frames[i];
	CFrame &p = _Frames[i - 1];
	if (f.Kind == EFrame::Element && isContainer(p.Kind) && p.Open)
	{
		// An element of a container being written: straight to the text.
		elementSlot(p, classify(f) == Scalar);
		writeFrameValue(_Out, f);
		_Hold.resize(f.Base);
		_Entries.resize(f.EntryStart);
		return;
	}
	// Else the value, or the members a link table adds, replaces what the
	// frame held, and takes its place in p.
	const size_t at = _Hold.size();
	size_t count = 1;
	CEntry piece;
	if (p.Kind == EFrame::Links && _Entries.size() != f.EntryStart && _Entries[f.EntryStart].Index == -2)
		fail("links that are not records");
	if (p.Kind == EFrame::Links)
		writeMembers(_Hold, f.EntryStart, _Entries.size() - f.EntryStart, f.Depth, count, nullptr);
	else
	{
		piece.Type = classify(f);
		writeFrameValue(_Hold, f);
	}
	piece.Text = f.Base;
	piece.Length = _Hold.size() - at;
	std::memmove(_Hold.data() + f.Base, _Hold.data() + at, piece.Length);
	_Hold.resize(f.Base + piece.Length);
	_Entries.resize(f.EntryStart);
	if (p.Kind == EFrame::Links)
	{
		if (p.Written >= p.Count || _Elements[p.First + p.Written].Type != Object)
			fail("links that do not match the elements they extend");
		_Elements[p.First + p.Written].Extra = piece.Text;
		_Elements[p.First + p.Written++].ExtraLength = piece.Length;
	}
	else if (f.Kind == EFrame::Key)
	{
		p.Key = piece;
		p.HasKey = true;
	}
	else if (isContainer(p.Kind))
	{
		(p.HeldRoot ? _Elements : _Entries).push_back(piece);
	}
	else
	{
		CEntry &e = addEntry(i - 1, _Hold.data() + f.Name, f.Member, f.Index, f.PlainName, f.Name);
		e.Type = piece.Type;
		e.Text = piece.Text;
		e.Length = piece.Length;
	}
}

bool CJsonOutputStream::xmlCloseNode()
{
	if (_Top == 0)
		fail("a node closed that was not open");
	CFrame &f = _Frames[_Top];
	CFrame &p = _Frames[_Top - 1];
	if ((f.SmallMask & (f.SmallMask + 1u)) != 0)
		spill(_Top);
	if (f.Kind == EFrame::Links)
	{
		if (f.Written != f.Count)
			fail("links that do not match the elements they extend");
		p.HoldChildren = false;
	}
	else if (f.Kind != EFrame::Skip && f.Open)
	{
		if (isContainer(f.Kind))
		{
			if (!f.Bracket)
				_Out.append('[');
			else if (!f.Flat)
				newline(_Out, false, f.Depth);
			_Out.append(']');
		}
		else if (!f.Transparent)
		{
			flush(_Top);
			newline(_Out, false, f.Depth);
			_Out.append('}');
		}
		_Hold.resize(f.Base);
		_Entries.resize(f.EntryStart);
	}
	else if (f.HeldRoot)
	{
		CEntry &e = addEntry(_Top - 1, _Hold.data() + f.Name, f.Member, f.Index, f.PlainName, f.Name);
		e.Type = Held;
		e.First = f.First;
		e.Count = _Elements.size() - f.First;
	}
	else if (f.Kind != EFrame::Skip)
	{
		closeInto(_Top);
	}
	--_Top;
	if (_Out.size() >= DrainSize)
		drain();
	return true;
}

bool CJsonOutputStream::finish()
{
	if (_Top != 0)
		fail("the walk ended inside a node");
	if (!_Finished)
	{
		_Finished = true;
		spill(0);
		if (!_Frames[0].Open && _Entries.empty())
			_Out.append("{}\n", 3);
		else
		{
			openRecord(0);
			flush(0);
			_Out.append("\n}\n", 3);
		}
		drain();
	}
	return !_WriterFailed;
}

} // namespace KVIG
