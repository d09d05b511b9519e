#include "ig/json_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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
	const uint64_t h = (n | static_cast<uint64_t>(static_cast<unsigned char>(name[0])) << 16 |
	                    static_cast<uint64_t>(static_cast<unsigned char>(name[n - 1])) << 24) *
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

void CJsonOutputStream::raise(const std::string &what) const
{
	std::string path;
	for (size_t i = 1; i <= _Top; ++i)
	{
		const CFrame &f = _Frames[i];
		if (f.NameLength != 0)
		{
			const std::string name(const_cast<CText &>(_Hold).data() + f.Name, f.NameLength);
			path += (path.empty() || name[0] == '[' ? "" : ".") + name;
		}
	}
	throw std::logic_error("JSON form: " + what + (path.empty() ? "" : " in " + path));
}

void CJsonOutputStream::failAbout(const char *what, const char *name, size_t length, const char *after) const
{
	raise(std::string(what) + "\"" + std::string(name != nullptr ? name : "", length) + after);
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
	const size_t spaces = static_cast<size_t>(depth) * 2;
	std::memset(out.extend(spaces), ' ', spaces);
}

void CJsonOutputStream::writeName(CText &out, const char *name, size_t length, bool plain)
{
	if (plain)
	{
		char *p = out.extend(length + 4);
		p[0] = '"';
		std::memcpy(p + 1, name, length);
		std::memcpy(p + 1 + length, "\": ", 3);
		return;
	}
	_Scratch.clear();
	if (!appendJsonString(_Scratch, std::string(name, length)))
		fail("a name that is not UTF-8");
	_Scratch += ": ";
	out.append(_Scratch.data(), _Scratch.size());
}

CJsonOutputStream::CFrame &CJsonOutputStream::push(EFrame kind, const char *name, size_t length)
{
	const uint32_t depth = _Frames[_Top].Depth + 1;
	if (++_Top == _Frames.size())
		_Frames.emplace_back();
	CFrame &f = _Frames[_Top];
	f.Kind = kind;
	if (kind == EFrame::Skip)
	{
		f.NameLength = 0;
		f.Base = _Hold.size();
		f.EntryStart = _Entries.size();
		return f;
	}
	parseName(name, f.Member, f.Index, f.PlainName);
	f.Held = f.HoldChildren = f.Open = f.Bracket = f.Flat = f.Transparent = false;
	f.HeaderEnded = f.InMap = f.HeldRoot = f.HasKey = false;
	f.SmallMask = 0;
	f.Depth = depth;
	f.Name = _Hold.size();
	f.NameLength = static_cast<uint32_t>(length);
	_Hold.append(name, length);
	f.Base = _Hold.size();
	f.EntryStart = _Entries.size();
	f.Written = 0;
	f.Bits = 0;
	f.Flushed.clear();
	f.First = f.Count = 0;
	return f;
}

void CJsonOutputStream::checkName(size_t i, const char *name, size_t member, int32_t index)
{
	CFrame &f = _Frames[i];
	const size_t held = entriesOf(i);
	if ((held != 0 && _Entries[f.EntryStart].Index == -2) || (index == -2 && (held != 0 || f.Open)))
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

void CJsonOutputStream::parseName(const char *name, size_t &member, int32_t &index, bool &plain) const
{
	plain = true;
	index = -1;
	if (name == nullptr || name[0] == '\0')
	{
		member = 0;
		index = -3;
		return;
	}
	// The components of small records, "[0]" to "[9]", at once.
	if (name[0] == '[' && static_cast<unsigned>(name[1] - '0') < 10u && name[2] == ']' && name[3] == '\0')
	{
		member = 0;
		index = name[1] - '0';
		return;
	}
	size_t k = 0;
	for (; name[k] != '\0' && name[k] != '['; ++k)
		plain = plain && plainByte.Of[static_cast<unsigned char>(name[k])];
	member = k;
	if (name[k] == '\0')
		return;
	// "member[i]" or "[i]": one index, into an array of at most 65536.
	uint32_t i = 0;
	size_t d = k + 1;
	for (; name[d] >= '0' && name[d] <= '9' && i <= 0xFFFFu; ++d)
		i = i * 10 + static_cast<uint32_t>(name[d] - '0');
	if (d == k + 1 || name[d] != ']' || name[d + 1] != '\0' || i > 0xFFFFu)
		failAbout("bad field name ", name, std::strlen(name), "");
	index = static_cast<int32_t>(i);
}

CJsonOutputStream::CEntry &CJsonOutputStream::addEntry(size_t i, const char *name, size_t member, int32_t index,
                                                       bool plain, size_t storedAt)
{
	if (i == _Top)
		spill(i);
	const CFrame &f = _Frames[i];
	if (index == -3)
	{
		if (f.Kind == EFrame::Element && f.InMap)
		{
			name = "value";
			member = 5;
			index = -1;
			storedAt = SIZE_MAX;
		}
		else if (f.Kind == EFrame::Element || f.Kind == EFrame::Key)
			index = -2;
		else
			fail("a value without a name");
	}
	checkName(i, name, member, index);
	CEntry e;
	e.Index = index;
	e.PlainName = plain;
	e.NameLength = static_cast<uint32_t>(member);
	if (storedAt != SIZE_MAX)
	{
		e.Name = storedAt;
	}
	else
	{
		e.Name = _Hold.size();
		_Hold.append(name, member);
	}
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

void CJsonOutputStream::writeString(const std::string &s, uint32_t depth, EPiece &type)
{
	if (plainBytes(s.data(), s.size()))
	{
		char *p = _Hold.extend(s.size() + 2);
		p[0] = '"';
		std::memcpy(p + 1, s.data(), s.size());
		p[s.size() + 1] = '"';
		return;
	}
	_Scratch.clear();
	if (appendJsonString(_Scratch, s))
	{
		_Hold.append(_Scratch.data(), _Scratch.size());
		return;
	}
	// Not UTF-8: {"bytes": "<hex>"}, an object at depth.
	static const char hex[] = "0123456789abcdef";
	type = Object;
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
}

void CJsonOutputStream::value(const CValue &v)
{
	const char *name = _Name;
	_Name = nullptr;
	CFrame &f = _Frames[_Top];
	if (f.Kind == EFrame::Skip)
		return;
	if (f.Kind == EFrame::Vector || f.Kind == EFrame::Map || f.Kind == EFrame::Links)
	{
		// The count ahead of the elements: the array itself has it.
		if (!f.HeaderEnded)
			return;
		fail("a value outside the elements of a container");
	}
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
		const size_t at = _Hold.size();
		if (v.Type == CValue::UInt8)
			writeByte(v.as<uint8_t>());
		else if (v.Type == CValue::Float)
			_Hold.resize(at + floatJsonText(v.as<float>(), _Hold.extend(48)));
		else if (v.Type == CValue::Int32)
			writeNumber(v.as<int32_t>());
		else
			writeBool(v.as<bool>());
		f.SmallMask = static_cast<uint8_t>(f.SmallMask | 1u << k);
		f.SmallText[k] = at;
		f.SmallLength[k] = static_cast<uint32_t>(_Hold.size() - at);
		return;
	}
	spill(_Top);
	size_t member = 0;
	int32_t index = -1;
	bool plain = true;
	parseName(name, member, index, plain);
	const bool own = addEntry(_Top, name, member, index, plain).Index == -2;
	const size_t at = _Hold.size();
	EPiece type = Scalar;
	char *p = nullptr;
	switch (v.Type)
	{
	case CValue::UInt8:
		writeByte(v.as<uint8_t>());
		break;
	case CValue::Float:
		p = _Hold.extend(48);
		_Hold.resize(at + floatJsonText(v.as<float>(), p));
		break;
	case CValue::Bool:
		writeBool(v.as<bool>());
		break;
	case CValue::String:
		writeString(v.as<std::string>(), own && f.Kind == EFrame::Element ? f.Depth : f.Depth + 1, type);
		break;
	case CValue::Int32:
		writeNumber(v.as<int32_t>());
		break;
	case CValue::UInt32:
		writeNumber(v.as<uint32_t>());
		break;
	default:
		type = writeOther(v);
		break;
	}
	CEntry &placed = _Entries.back();
	placed.Type = type;
	placed.Text = at;
	placed.Length = _Hold.size() - at;
}

void CJsonOutputStream::writeByte(unsigned b)
{
	// Light values and colours, by the million.
	char *p = _Hold.extend(b >= 100 ? 3 : b >= 10 ? 2 : 1);
	if (b >= 100)
		*p++ = static_cast<char>('0' + b / 100);
	if (b >= 10)
		*p++ = static_cast<char>('0' + b / 10 % 10);
	*p = static_cast<char>('0' + b % 10);
}

void CJsonOutputStream::writeBool(const bool &b)
{
	if (b && _RawBools != nullptr)
	{
		const auto raw = _RawBools->find(&b);
		if (raw != _RawBools->end())
		{
			writeByte(raw->second);
			return;
		}
	}
	_Hold.append(b ? "true" : "false", b ? 4 : 5);
}

void CJsonOutputStream::noteWritten(CFrame &f, const char *name, size_t length)
{
	const char header[2] = {static_cast<char>(length & 0xFF), static_cast<char>(length >> 8)};
	f.Flushed.append(header, 2).append(name, length);
}

void CJsonOutputStream::spill(size_t i)
{
	CFrame &f = _Frames[i];
	if (f.SmallMask == 0)
		return;
	for (unsigned k = 0; k < 8; ++k)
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
	}
	f.SmallMask = 0;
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

CJsonOutputStream::EPiece CJsonOutputStream::writeOther(const CValue &v)
{
	switch (v.Type)
	{
	case CValue::String16:
		writeArray(v.as<KVMISC::string16>(), v.as<KVMISC::string16>().size());
		return Array;
	case CValue::Char:
		writeNumber(static_cast<int>(v.as<char>()));
		break;
	case CValue::Double:
	{
		const double d = v.as<double>();
		// JSON has no number for these: they take the strings of the floats.
		if (std::isnan(d))
			_Hold.append(std::signbit(d) ? "\"-nan\"" : "\"nan\"", std::signbit(d) ? 6 : 5);
		else if (std::isinf(d))
			_Hold.append(d > 0 ? "\"inf\"" : "\"-inf\"", d > 0 ? 5 : 6);
		else
		{
			const size_t at = _Hold.size();
			char *p = _Hold.extend(48);
			_Hold.resize(at + doubleJsonText(d, p));
		}
		break;
	}
	case CValue::Int64:
		writeNumber(v.as<int64_t>());
		break;
	case CValue::UInt64:
		writeNumber(v.as<uint64_t>());
		break;
	case CValue::Int16:
		writeNumber(v.as<int16_t>());
		break;
	case CValue::UInt16:
		writeNumber(v.as<uint16_t>());
		break;
	case CValue::Int8:
		writeNumber(static_cast<int>(v.as<int8_t>()));
		break;
	case CValue::Bools:
		writeArray(v.as<std::vector<bool>>(), v.as<std::vector<bool>>().size());
		return Array;
	case CValue::Int8s:
		writeArray(v.as<std::vector<int8_t>>(), v.as<std::vector<int8_t>>().size());
		return Array;
	case CValue::UInt8s:
		writeArray(v.as<std::vector<uint8_t>>(), v.as<std::vector<uint8_t>>().size());
		return Array;
	case CValue::Buffer:
		writeArray(static_cast<const uint8_t *>(v.Data), v.Length);
		return Array;
	default:
		break;
	}
	return Scalar;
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
	const char *name = _Name;
	_Name = nullptr;
	const bool item = node == TXmlNode::Element || node == TXmlNode::Key;
	const bool container = p.Kind == EFrame::Vector || p.Kind == EFrame::Map || p.Kind == EFrame::Links;
	if (item != container || (node == TXmlNode::Key && p.Kind != EFrame::Map))
		failAbout("node ", KVMISC::xmlNodeName(node), std::strlen(KVMISC::xmlNodeName(node)), "\" in the wrong place");
	if (item)
		name = nullptr;
	const size_t length = name != nullptr ? std::strlen(name) : 0;
	const size_t parent = _Top;
	bool held = p.Held || p.HoldChildren || p.Kind == EFrame::Key || p.Kind == EFrame::Links ||
	            (length != 0 && name[length - 1] == ']');
	// The link table comes back to the top-level clusters: they, and what
	// follows them, wait for it.
	if (parent == 0 && node == TXmlNode::Vector && length == 8 && std::memcmp(name, "clusters", 8) == 0)
	{
		p.HoldChildren = true;
		held = true;
	}
	const bool streams = !held && (node == TXmlNode::Vector || node == TXmlNode::Map);
	if (streams)
		slotFor(parent, name, length);
	static const EFrame kinds[] = {EFrame::Skip,    EFrame::Skip, EFrame::Vector, EFrame::Map,
	                               EFrame::Element, EFrame::Key,  EFrame::Record, EFrame::Links};
	CFrame &f = push(kinds[static_cast<int>(node)], name, length);
	CFrame &q = _Frames[parent];
	f.Held = held;
	f.Open = streams;
	f.InMap = item && q.Kind == EFrame::Map;
	if (length == 0 && q.Kind == EFrame::Element && !q.InMap)
		f.Depth = q.Depth;
	f.HeldRoot = held && parent == 0 && (node == TXmlNode::Vector || node == TXmlNode::Map);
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
		// {"key": ..., then the entry's members}: the key's text is the
		// start of the element's.
		if (!q.HasKey)
			fail("a map entry with no key");
		q.HasKey = false;
		f.Base = q.Key.Text;
		CEntry e = q.Key;
		checkName(_Top, "key", 3, -1);
		e.Name = _Hold.size();
		e.NameLength = 3;
		e.Index = -1;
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
	if (f.Kind == EFrame::Vector || f.Kind == EFrame::Map || f.SmallMask != 0)
		return Array;
	if (n == 0)
	{
		if (f.Kind != EFrame::Record)
			fail("an element with no value");
		return Object;
	}
	const CEntry &e = _Entries[f.EntryStart];
	if (e.Index == -2)
		return e.Type;
	if (f.InMap && n == 1)
		fail("an element with no value");
	return e.NameLength == 0 ? Array : Object;
}

void CJsonOutputStream::writeFrameValue(CText &out, const CFrame &f)
{
	const size_t n = _Entries.size() - f.EntryStart;
	const EPiece type = classify(f);
	if (f.SmallMask != 0)
	{
		// Indices 0 to k, all plain (see spill).
		out.append('[');
		for (unsigned k = 0; (f.SmallMask >> k & 1u) != 0; ++k)
		{
			if (k != 0)
				out.append(", ", 2);
			copyHold(out, f.SmallText[k], f.SmallLength[k]);
		}
		out.append(']');
	}
	else if (f.Kind == EFrame::Vector || f.Kind == EFrame::Map)
	{
		writeElements(out, _Entries.data() + f.EntryStart, n, f.Depth);
	}
	else if (n != 0 && _Entries[f.EntryStart].Index == -2)
	{
		writePiece(out, _Entries[f.EntryStart], f.Depth);
	}
	else if (type == Array)
	{
		// Most often the indices come in order, all plain: one line.
		bool dense = true;
		for (size_t k = f.EntryStart; dense && k < _Entries.size(); ++k)
			dense = _Entries[k].Index == static_cast<int32_t>(k - f.EntryStart) && _Entries[k].Type == Scalar;
		if (dense)
		{
			out.append('[');
			for (size_t k = f.EntryStart; k < _Entries.size(); ++k)
			{
				if (k != f.EntryStart)
					out.append(", ", 2);
				copyHold(out, _Entries[k].Text, _Entries[k].Length);
			}
			out.append(']');
			return;
		}
		size_t top = 0;
		for (size_t k = f.EntryStart; k < _Entries.size(); ++k)
			top = std::max(top, static_cast<size_t>(_Entries[k].Index));
		size_t local[16] = {};
		size_t *slots = top < 16 ? local : (_Slots.assign(top + 1, 0), _Slots.data());
		for (size_t k = f.EntryStart; k < _Entries.size(); ++k)
			slots[_Entries[k].Index] = k + 1;
		writeSlots(out, slots, top + 1, f.Depth);
	}
	else
	{
		size_t count = 0;
		out.append('{');
		writeMembers(out, f.EntryStart, n, f.Depth, count, nullptr);
		if (count != 0)
			newline(out, false, f.Depth);
		out.append('}');
	}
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
		{
			writePiece(out, e, depth + 1);
			continue;
		}
		// The elements of "name[i]", in the order of their indices.
		size_t top = 0;
		for (size_t j = k; j < first + n; ++j)
		{
			CEntry &s = _Entries[j];
			if (s.NameLength != e.NameLength || s.Index < 0 ||
			    std::memcmp(_Hold.data() + s.Name, _Hold.data() + e.Name, e.NameLength) != 0)
				continue;
			top = std::max(top, static_cast<size_t>(s.Index));
			s.Done = true;
		}
		size_t local[16] = {};
		size_t *slots = top < 16 ? local : (_Slots.assign(top + 1, 0), _Slots.data());
		for (size_t j = k; j < first + n; ++j)
		{
			const CEntry &s = _Entries[j];
			if (s.Done && s.Index >= 0 && s.NameLength == e.NameLength &&
			    std::memcmp(_Hold.data() + s.Name, _Hold.data() + e.Name, e.NameLength) == 0)
				slots[s.Index] = j + 1;
		}
		writeSlots(out, slots, top + 1, depth + 1);
	}
}

void CJsonOutputStream::writeSlots(CText &out, const size_t *slots, size_t n, uint32_t depth)
{
	bool flat = true;
	for (size_t k = 0; k < n; ++k)
		flat = flat && (slots[k] == 0 || _Entries[slots[k] - 1].Type == Scalar);
	out.append('[');
	for (size_t k = 0; k < n; ++k)
	{
		if (flat && k != 0)
			out.append(", ", 2);
		else if (!flat)
			newline(out, k != 0, depth + 1);
		if (slots[k] == 0)
			out.append("null", 4);
		else
			writePiece(out, _Entries[slots[k] - 1], depth + 1);
	}
	if (!flat)
		newline(out, false, depth);
	out.append(']');
}

void CJsonOutputStream::writeElements(CText &out, const CEntry *items, size_t n, uint32_t depth)
{
	bool flat = true;
	for (size_t k = 0; k < n; ++k)
		flat = flat && items[k].Type == Scalar;
	out.append('[');
	for (size_t k = 0; k < n; ++k)
	{
		if (flat && k != 0)
			out.append(", ", 2);
		else if (!flat)
			newline(out, k != 0, depth + 1);
		writePiece(out, items[k], depth + 1);
	}
	if (!flat && n != 0)
		newline(out, false, depth);
	out.append(']');
}

void CJsonOutputStream::writePiece(CText &out, const CEntry &e, uint32_t depth)
{
	if (e.Type == Null)
	{
		out.append("null", 4);
		return;
	}
	if (e.Type == Held)
	{
		writeElements(out, _Elements.data() + e.First, e.Count, depth);
		return;
	}
	if (e.ExtraLength == 0)
	{
		copyHold(out, e.Text, e.Length);
		return;
	}
	// An object and the members a link table added: ahead of its "}", or in
	// place of "{}" (each added member comes after ",\n").
	if (e.Length == 2)
	{
		out.append('{');
		copyHold(out, e.Extra + 1, e.ExtraLength - 1);
		newline(out, false, depth);
		out.append('}');
		return;
	}
	const size_t tail = 2 * static_cast<size_t>(depth) + 2;
	copyHold(out, e.Text, e.Length - tail);
	copyHold(out, e.Extra, e.ExtraLength);
	copyHold(out, e.Text + e.Length - tail, tail);
}

void CJsonOutputStream::elementSlot(CFrame &c, bool plain)
{
	if (!c.Bracket)
	{
		c.Bracket = true;
		c.Flat = plain;
		_Out.append('[');
		if (!plain)
			newline(_Out, false, c.Depth + 1);
	}
	else if (c.Flat)
	{
		_Out.append(", ", 2);
	}
	else
	{
		newline(_Out, true, c.Depth + 1);
	}
	++c.Written;
}

void CJsonOutputStream::slotFor(size_t i, const char *name, size_t length)
{
	CFrame &p = _Frames[i];
	if (p.Kind == EFrame::Vector || p.Kind == EFrame::Map)
	{
		elementSlot(p, false);
		return;
	}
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
	if (length == 0)
	{
		if (p.Kind != EFrame::Element)
			fail("a value without a name");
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
	if (n != 0)
	{
		writeMembers(_Out, f.EntryStart, n, f.Depth, f.Written, &f);
		if (i == _Top)
		{
			_Entries.resize(f.EntryStart);
		}
		else
		{
			_Entries.erase(_Entries.begin() + static_cast<std::ptrdiff_t>(f.EntryStart),
			               _Entries.begin() + static_cast<std::ptrdiff_t>(f.EntryStart + n));
			for (size_t k = i + 1; k <= _Top; ++k)
				_Frames[k].EntryStart -= n;
		}
	}
	if (i == _Top)
	{
		_Hold.resize(f.Base);
		if (i == 0)
			_Elements.clear();
	}
	if (_Out.size() >= DrainSize)
		drain();
}

void CJsonOutputStream::closeInto(size_t i)
{
	CFrame &f = _Frames[i];
	CFrame &p = _Frames[i - 1];
	if (p.Kind == EFrame::Links)
	{
		// The element's members join the target's element of its index.
		if (_Entries.size() != f.EntryStart && _Entries[f.EntryStart].Index == -2)
			fail("links that are not records");
		const size_t at = _Hold.size();
		size_t count = 1;
		writeMembers(_Hold, f.EntryStart, _Entries.size() - f.EntryStart, f.Depth, count, nullptr);
		if (p.Written >= p.Count || _Elements[p.First + p.Written].Type != Object)
			fail("links that do not match the elements they extend");
		const size_t length = _Hold.size() - at;
		std::memmove(_Hold.data() + f.Base, _Hold.data() + at, length);
		_Hold.resize(f.Base + length);
		CEntry &target = _Elements[p.First + p.Written++];
		target.Extra = f.Base;
		target.ExtraLength = length;
		_Entries.resize(f.EntryStart);
		return;
	}
	const bool streaming = f.Kind == EFrame::Element && (p.Kind == EFrame::Vector || p.Kind == EFrame::Map) && p.Open;
	const EPiece type = classify(f);
	if (streaming)
	{
		elementSlot(p, type == Scalar);
		writeFrameValue(_Out, f);
		_Hold.resize(f.Base);
		_Entries.resize(f.EntryStart);
		if (_Out.size() >= DrainSize)
			drain();
		return;
	}
	if (f.Kind == EFrame::Key)
	{
		if (_Entries.size() == f.EntryStart)
			fail("a key with no value");
	}
	size_t at = _Hold.size();
	writeFrameValue(_Hold, f);
	const size_t length = _Hold.size() - at;
	std::memmove(_Hold.data() + f.Base, _Hold.data() + at, length);
	_Hold.resize(f.Base + length);
	_Entries.resize(f.EntryStart);
	CEntry piece;
	piece.Type = type;
	piece.Text = f.Base;
	piece.Length = length;
	if (f.Kind == EFrame::Key)
	{
		p.Key = piece;
		p.HasKey = true;
	}
	else if (p.Kind == EFrame::Vector || p.Kind == EFrame::Map)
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
	switch (f.Kind)
	{
	case EFrame::Skip:
		break;
	case EFrame::Links:
		if (f.Written != f.Count)
			fail("links that do not match the elements they extend");
		p.HoldChildren = false;
		break;
	case EFrame::Vector:
	case EFrame::Map:
		if (f.Open)
		{
			if (!f.Bracket)
				_Out.append("[]", 2);
			else if (!f.Flat)
				newline(_Out, false, f.Depth);
			if (f.Bracket)
				_Out.append(']');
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
		else
		{
			closeInto(_Top);
		}
		break;
	case EFrame::Record:
	case EFrame::Element:
	case EFrame::Key:
		if ((f.SmallMask & (f.SmallMask + 1u)) != 0)
			spill(_Top);
		if (f.Open)
		{
			if (!f.Transparent)
			{
				flush(_Top);
				newline(_Out, false, f.Depth);
				_Out.append('}');
			}
			_Hold.resize(f.Base);
			_Entries.resize(f.EntryStart);
		}
		else
		{
			closeInto(_Top);
		}
		break;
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
		CFrame &root = _Frames[0];
		if (!root.Open && _Entries.empty())
		{
			_Out.append("{}\n", 3);
		}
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
