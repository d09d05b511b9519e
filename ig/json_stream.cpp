/*
 * Turns the structured walk of a record's serialize into indented JSON text, handed to a writer in
 * pieces. An opened node pushes a frame, and a value becomes a small node in the top frame, its
 * text kept in one shared pool. When a frame closes, deliver() ends its text in the output if it
 * was already begun; otherwise it writes the value or hangs it on the parent for a later flush.
 * Vectors of records may bypass the nodes or be split over threads. finish() must follow the
 * closing of the last node, as it writes what is still held and ends the root object.
 */
#include "ig/json_stream.h"

#include <algorithm>
#include <exception>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ig/parallel.h"

namespace KVIG {

namespace {

// The bytes of names and strings: 0 one that a JSON string holds as it is
// (ASCII, no escape), 1 any other, 2 '[' (the start of an index, held as it
// is), 3 the end of a name.
struct CByteClasses
{
	uint8_t Of[256];
	constexpr CByteClasses() : Of()
	{
		for (int c = 0; c < 256; ++c)
			Of[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ? 1 : 0;
		// These two overwrite what the loop gave ('[' had 0, the zero byte 1), so they must follow
		// it. A class of 2 or more is what ends the scan of a member name in placeOf().
		Of[static_cast<unsigned char>('[')] = 2;
		Of[0] = 3;
	}
};
constexpr CByteClasses byteClasses;

// Bytes that a JSON string holds as they are, with no escape, and that are
// UTF-8 on their own.
bool plainBytes(const char *s, size_t n)
{
	for (size_t i = 0; i < n; ++i)
	{
		// Bit 0 is set in classes 1 and 3, so a zero byte inside a string counts as needing an
		// escape, while '[' (2) passes.
		if ((byteClasses.Of[static_cast<unsigned char>(s[i])] & 1) != 0)
			return false;
	}
	return true;
}

// Equal bytes: names are short, a loop beats a call.
bool sameBytes(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; ++i)
	{
		if (a[i] != b[i])
			return false;
	}
	return true;
}

template <class Text>
void appendQuoted(Text &out, const char *s, size_t n)
{
	char *p = out.extend(n + 2);
	p[0] = '"';
	Text::copy(p + 1, s, n);
	p[n + 1] = '"';
}

// A member name as a JSON string: a name that needs escapes takes the
// string's general form.
// A member's name and the ": " after it; plain tells that the name needs
// no escape.
template <class Text>
void appendName(Text &out, const char *name, size_t length, bool plain)
{
	if (plain)
	{
		char *p = out.extend(length + 4);
		p[0] = '"';
		Text::copy(p + 1, name, length);
		p[length + 1] = '"';
		p[length + 2] = ':';
		p[length + 3] = ' ';
		return;
	}
	std::string text;
	appendJsonString(text, std::string(name, length));
	out.append(text);
	out.append(": ", 2);
}

} // namespace

// Doubles the room until n more bytes fit after those in use, so n may exceed a single doubling:
// with 250 of 256 bytes used and n = 300, 512 leaves only 262 free and the result is 1024. The
// text moves, so pointers into it end here; nodes therefore keep offsets.
void CJsonOutputStream::CText::grow(size_t n)
{
	size_t capacity = _Capacity < 256 ? 256 : _Capacity * 2;
	while (capacity - _Size < n)
		capacity *= 2;
	std::unique_ptr<char[]> data(new char[capacity]);
	if (_Size != 0)
		std::memcpy(data.get(), _Data.get(), _Size);
	_Data = std::move(data);
	_Capacity = capacity;
}

// Nodes are allocated in blocks that stay where they are, so a CNode reference or pointer remains
// good while further nodes are appended.
void CJsonOutputStream::addChunk() { _Chunks.emplace_back(new CNode[ChunkSize]); }

// Links a fresh node to the end of n's list. Dense stays true only while the nodes have
// consecutive numbers: 5, 6, 7 is dense, 5, 6, 9 is not, and then an element can be reached only
// by following Next.
__attribute__((always_inline)) inline CJsonOutputStream::CNode &CJsonOutputStream::append(CNode &n)
{
	const uint32_t i = newNode();
	if (n.Count == 0)
	{
		n.First = i;
	}
	else
	{
		node(n.Last).Next = i;
		if (i != n.Last + 1)
			n.Dense = false;
	}
	n.Last = i;
	++n.Count;
	return node(i);
}

// Appends until the index exists, so index 4 in a list of 2 adds three nodes; a gap that is never
// filled is written as null. The last element is returned at once, a dense list is indexed by
// offset, and any other list is walked.
CJsonOutputStream::CNode &CJsonOutputStream::element(CNode &n, size_t index)
{
	while (n.Count <= index)
		append(n);
	if (index + 1 == n.Count)
		return node(n.Last);
	if (n.Dense)
		return node(n.First + static_cast<uint32_t>(index));
	uint32_t i = n.First;
	for (size_t k = 0; k < index; ++k)
		i = node(i).Next;
	return node(i);
}

CJsonOutputStream::CNode &CJsonOutputStream::appendMember(CNode &n, const char *name, size_t length)
{
	return appendMember(n, name, length, plainBytes(name, length));
}

CJsonOutputStream::CNode &CJsonOutputStream::appendMember(CNode &n, const char *name, size_t length, bool plain)
{
	CNode &m = append(n);
	// The offset is taken before the name is appended, so it marks where the name begins.
	m.Name = _Text.size();
	m.NameLength = length;
	m.PlainName = plain;
	_Text.append(name, length);
	return m;
}

// Copies the value but leaves the target's name and its Next link alone, so a node keeps its place
// in its list. The items are not duplicated: both nodes refer to the same list afterwards.
void CJsonOutputStream::assign(CNode &target, const CNode &value)
{
	target.Type = value.Type;
	target.Text = value.Text;
	target.Length = value.Length;
	target.First = value.First;
	target.Last = value.Last;
	target.Count = value.Count;
	target.Dense = value.Dense;
}

// Starts the node and text pools over once no frame below the given one refers to them, which
// keeps memory flat over a long vector. Held items, scalar or flat text and a waiting map key all
// block it; an empty object or array has nothing in the pools and does not.
void CJsonOutputStream::recycle(size_t frame)
{
	for (size_t k = 0; k < frame; ++k)
	{
		const CFrame &f = _Frames[k];
		if (f.Value.Count != 0 || f.Value.Type == CNode::Scalar || f.Value.Type == CNode::FlatArray ||
		    f.Key.Type != CNode::Null)
			return;
	}
	_NodeCount = 1;
	_Text.clear();
}

CJsonOutputStream::CNode CJsonOutputStream::nodeOf(const json &j)
{
	CNode n;
	if (j.is_object())
	{
		n.Type = CNode::Object;
		for (auto it = j.begin(); it != j.end(); ++it)
		{
			// The child is built before its own node is taken, so the nodes of its items come in
			// between: in [[1], [2]] the two inner arrays are not neighbours and the outer list is
			// not dense.
			const CNode value = nodeOf(it.value());
			assign(appendMember(n, it.key().data(), it.key().size()), value);
		}
	}
	else if (j.is_array())
	{
		n.Type = CNode::Array;
		for (const json &e : j)
		{
			const CNode value = nodeOf(e);
			assign(append(n), value);
		}
	}
	else if (!j.is_null())
	{
		// A null gets no text: its node type alone says it.
		const std::string text = j.dump();
		n.Type = CNode::Scalar;
		n.Text = _Text.size();
		n.Length = text.size();
		_Text.append(text);
	}
	return n;
}

// rawBools is kept by pointer and must outlive the stream. A map that is empty at this point is
// dropped for good, so it has to be filled before the stream is made.
CJsonOutputStream::CJsonOutputStream(TTextWriter writer, const std::unordered_map<const bool *, uint8_t> *rawBools)
	: IStream(false), _Writer(std::move(writer)), _RawBools(rawBools != nullptr && !rawBools->empty() ? rawBools : nullptr)
{
	// Structured mode: the records name their fields, and no window is ever
	// lent, so every value reaches the operations below.
	_XmlMode = true;
	// Frame 0 is the document's root object. It is never pushed or closed as a node; finish() ends
	// it.
	_Frames.resize(32);
	_Frames[0].Value.Type = CNode::Object;
}

// Without a writer of its own the stream collects its text in _Kept. The lambda holds this, so the
// stream must stay at its address.
CJsonOutputStream::CJsonOutputStream()
	: CJsonOutputStream([this](const char *p, size_t n) {
		  _Kept.append(p, n);
		  return true;
	  })
{
}

// Meant for a stream made by the constructor without a writer, since that one's lambda is what
// fills _Kept.
json &CJsonOutputStream::document()
{
	if (!_Finished)
	{
		finish();
		_Document = json::parse(_Kept);
		_Kept.clear();
	}
	return _Document;
}

// Joins the names of the open frames: "a", "b" and "[2]" give a.b[2]. Frames without a name, as
// vector elements usually are, leave no trace in the path.
void CJsonOutputStream::fail(const std::string &what) const
{
	std::string path;
	for (size_t i = 0; i <= _Top; ++i)
	{
		const std::string &name = _Frames[i].Name;
		if (!name.empty())
			path += (path.empty() || name[0] == '[' ? "" : ".") + name;
	}
	throw std::logic_error("JSON form: " + what + (path.empty() ? "" : " in " + path));
}

// After the first refusal the writer is not called again and later text is discarded; finish()
// reports the failure. _Handed still counts the discarded bytes, so that _Handed + _Out.size() is
// the length of all text made so far.
void CJsonOutputStream::drain()
{
	_Handed += _Out.size();
	if (!_WriterFailed && !_Out.empty() && !_Writer(_Out.data(), _Out.size()))
		_WriterFailed = true;
	_Out.clear();
}

void CJsonOutputStream::newline(bool comma, int depth)
{
	// ",\n" and the indentation of common depths, in one piece.
	static const char breaks[] = ",\n                                                                "
	                             "                                                                ";
	// The 3 taken from sizeof breaks are the comma, the newline and the closing zero; the rest is
	// spaces. At depth 3 with a comma, 2 + 6 bytes are copied; without one the copy starts a byte
	// later.
	const size_t spaces = static_cast<size_t>(depth) * 2;
	if (spaces <= sizeof breaks - 3)
	{
		_Out.append(comma ? breaks : breaks + 1, (comma ? 2 : 1) + spaces);
		return;
	}
	_Out.append(comma ? ",\n" : "\n", comma ? 2 : 1);
	static const char blank[] = "                                                                ";
	size_t n = spaces;
	while (n > 0)
	{
		const size_t k = n < sizeof blank - 1 ? n : sizeof blank - 1;
		_Out.append(blank, k);
		n -= k;
	}
}

// Frames are reused rather than rebuilt, so their strings and vectors keep their room; each field
// must therefore be reset here, and a new field of CFrame needs its line too. Held passes down
// from the parent, so that nothing below a held frame is written ahead of it.
CJsonOutputStream::CFrame &CJsonOutputStream::pushFrame(EFrame kind, const char *name)
{
	const CFrame &parent = _Frames[_Top];
	const bool held = parent.Held || parent.HoldChildren;
	const int depth = parent.Depth + 1;
	// Growing the vector may move the frames: held and depth were read first because parent can no
	// longer be used after this.
	if (++_Top == _Frames.size())
		_Frames.emplace_back();
	CFrame &f = _Frames[_Top];
	f.Kind = kind;
	if (name != nullptr)
		f.Name.assign(name);
	else
		f.Name.clear();
	f.Value.clear();
	f.Key.clear();
	f.HeaderEnded = false;
	f.Held = held;
	f.HoldChildren = false;
	f.Open = false;
	f.Transparent = false;
	f.Object = false;
	f.Flat = false;
	f.Written = 0;
	f.WrittenNames.clear();
	f.WrittenText.clear();
	f.WrittenBits = 0;
	f.Early = 0;
	f.Depth = depth;
	return f;
}

void CJsonOutputStream::topMember(const char *name, const json &value)
{
	place(_Frames[0], name, nodeOf(value));
}

// The frame named here is the one that receives the value, which for a closing node is its parent
// and not the top frame.
void CJsonOutputStream::place(CFrame &frame, const char *name, const CNode &value)
{
	assign(*placeOf(frame, name), value);
	settle(frame);
}

// Writes a held member at once instead of leaving it for flushPending(). It writes the first item
// and then clears the whole list, so the frame must hold exactly one, and must already be open as
// an object. The name goes to WrittenNames, without which placeOf() could not notice a second
// value for it.
void CJsonOutputStream::settleMember(CFrame &f)
{
	if (f.Value.Type != CNode::Object)
		return;
	// An array could still take elements ("m[2]"); a scalar, a flat array
	// or an object only refuses more, as a written member does.
	const CNode &m = node(f.Value.First);
	if (m.Type == CNode::Null || m.Type == CNode::Array)
		return;
	// This points into _Text and stays good because only _Out and WrittenText grow below.
	const char *name = _Text.data() + m.Name;
	slot(f, name, m.NameLength, m.PlainName);
	f.WrittenNames.emplace_back(f.WrittenText.size(), m.NameLength);
	f.WrittenBits |= nameBit(name, m.NameLength);
	f.WrittenText.append(name, m.NameLength);
	writeNode(m, f.Depth + 1);
	f.Value.clearItems();
}

// Finds or makes the node that a name stands for. "pos[1][2]" makes the frame an object, pos an
// array in it, its element 1 an array, and returns element 2 of that one. The node returned is
// still Null: a place that has a value already raises an error, as does a name that mixes members
// and indices at one level.
CJsonOutputStream::CNode *CJsonOutputStream::placeOf(CFrame &frame, const char *name)
{
	CNode *target = &frame.Value;
	// The common "[i]" of the components of a small record, at once.
	if (name != nullptr && name[0] == '[' && name[1] >= '0' && name[1] <= '9' && name[2] == ']' && name[3] == '\0' &&
	    !frame.Open && (target->Type == CNode::Array || target->Type == CNode::Null))
	{
		// Takes "[2]" straight to element 2, growing a fresh frame to three elements. Longer
		// indices and frames already open go the general way below, which has the remaining
		// checks.
		const size_t index = static_cast<size_t>(name[1] - '0');
		target->Type = CNode::Array;
		target = &element(*target, index);
		if (target->Type != CNode::Null)
			fail(std::string("\"") + name + "\" written twice");
		return target;
	}
	if (name != nullptr && *name != '\0')
	{
		// "member", "member[i]...", or "[i]..." for the elements of an array.
		const char *open = name;
		bool plain = true;
		for (;;)
		{
			// One pass finds both the end of the member part and whether it needs escapes, so the
			// name is not scanned again when it is written.
			const uint8_t kind = byteClasses.Of[static_cast<unsigned char>(*open)];
			if (kind >= 2)
				break;
			plain = plain && kind == 0;
			++open;
		}
		const size_t memberLength = static_cast<size_t>(open - name);
		if (*open == '\0')
			open = nullptr;
		if (memberLength != 0)
		{
			if (target->Type != CNode::Null && target->Type != CNode::Object)
				fail(std::string("member \"") + name + "\" among indexed values");
			target->Type = CNode::Object;
			CNode *found = nullptr;
			for (uint32_t i = target->First, k = 0; k < target->Count; i = nextOf(*target, i), ++k)
			{
				CNode &m = node(i);
				if (m.NameLength == memberLength && sameBytes(_Text.data() + m.Name, name, memberLength))
				{
					found = &m;
					break;
				}
			}
			if (found == nullptr)
			{
				// WrittenBits is a quick filter: a clear bit proves that the name was not written
				// yet and skips the scan, while a set bit may come from another name, so the names
				// are then compared in full.
				const size_t written = (frame.WrittenBits & nameBit(name, memberLength)) != 0 ? frame.WrittenNames.size() : 0;
				for (size_t k = 0; k < written; ++k)
				{
					const auto &w = frame.WrittenNames[k];
					if (w.second != memberLength || !sameBytes(frame.WrittenText.data() + w.first, name, memberLength))
						continue;
					// A member written early fails as the held value it
					// stands for: an index into it names no array.
					if (k >= frame.Early && open != nullptr)
					{
						const char *end = open + 1;
						unsigned long index = 0;
						while (*end >= '0' && *end <= '9' && index <= 0xFFFFu)
							index = index * 10 + static_cast<unsigned long>(*end++ - '0');
						if (end == open + 1 || *end != ']' || index > 0xFFFFu)
							fail(std::string("bad field name \"") + name + "\"");
						fail(std::string("index \"") + name + "\" among named values");
					}
					fail(std::string("\"") + name + "\" written twice");
				}
				found = &appendMember(*target, name, memberLength, plain);
			}
			target = found;
		}
		else if (frame.Open)
		{
			fail(std::string("index \"") + name + "\" after a container in the same record");
		}
		for (const char *p = open; p != nullptr && *p == '[';)
		{
			const char *end = p + 1;
			unsigned long index = 0;
			// Digits stop being read as soon as the index passes 0xFFFF, so a long run of them
			// cannot overflow: "[70000]" ends at 70000 and is refused.
			while (*end >= '0' && *end <= '9' && index <= 0xFFFFu)
				index = index * 10 + static_cast<unsigned long>(*end++ - '0');
			// Indices name the components of small fixed arrays: a large
			// one is a mistake, not a reason to grow an array that far.
			if (end == p + 1 || *end != ']' || index > 0xFFFFu)
				fail(std::string("bad field name \"") + name + "\"");
			if (target->Type != CNode::Null && target->Type != CNode::Array)
				fail(std::string("index \"") + name + "\" among named values");
			target->Type = CNode::Array;
			target = &element(*target, static_cast<size_t>(index));
			p = end + 1;
			if (*p != '\0' && *p != '[')
				fail(std::string("bad field name \"") + name + "\"");
		}
	}
	else if (frame.Kind != EFrame::Element && frame.Kind != EFrame::Key)
	{
		fail("a value without a name");
	}
	if (target->Type != CNode::Null)
		fail(std::string("\"") + (name != nullptr ? name : "") + "\" written twice");
	return target;
}

// Gives the node that the coming value goes to, or null when the form leaves the value out: inside
// a skipped node, or as the count in a container's header. The field name is used up in either
// case, so it cannot stick to a later value.
__attribute__((always_inline)) inline CJsonOutputStream::CNode *CJsonOutputStream::next()
{
	const char *name = _Name;
	_Name = nullptr;
	CFrame &f = top();
	switch (f.Kind)
	{
	case EFrame::Skip:
		return nullptr;
	case EFrame::Vector:
	case EFrame::Map:
	case EFrame::Links:
		// The count ahead of the elements; the array itself has it.
		if (!f.HeaderEnded)
			return nullptr;
		fail("a value outside the elements of a container");
	case EFrame::Element:
		// The plain value of a map entry is its member "value".
		if (_Frames[_Top - 1].Kind == EFrame::Map)
		{
			if (name == nullptr || *name == '\0')
				name = "value";
			else if (std::strcmp(name, "key") == 0)
				fail("a map entry with a member \"key\"");
		}
		return placeOf(f, name);
	case EFrame::Record:
	case EFrame::Key:
		break;
	}
	return placeOf(f, name);
}

// The value's items are already in the pool when its place is looked up. If there is no place they
// are simply not referred to.
void CJsonOutputStream::put(const CNode &value)
{
	if (CNode *target = next())
	{
		assign(*target, value);
		settle(top());
	}
}

__attribute__((always_inline)) inline void CJsonOutputStream::putScalar(const char *text, size_t length)
{
	if (CNode *target = next())
	{
		target->Type = CNode::Scalar;
		target->Text = _Text.size();
		target->Length = length;
		_Text.append(text, length);
		settle(top());
	}
}

// Written as an array of UTF-16 code units, so unpaired surrogates survive: "Hi" becomes [72,
// 105]. Eight bytes are enough for 65535.
void CJsonOutputStream::serialize(KVMISC::string16 &s)
{
	CNode n;
	n.Type = CNode::Array;
	for (char16_t c : s)
	{
		char text[8];
		const auto r = std::to_chars(text, text + sizeof text, static_cast<uint16_t>(c));
		CNode &e = append(n);
		e.Type = CNode::Scalar;
		e.Text = _Text.size();
		e.Length = static_cast<size_t>(r.ptr - text);
		_Text.appendBytes(text, e.Length);
	}
	put(n);
}

// Three ways, cheapest first: plain ASCII is only quoted, other text is escaped into _Scratch, and
// when appendJsonString() refuses the string the value made by stringToJson() takes its place.
void CJsonOutputStream::serialize(std::string &s)
{
	if (plainBytes(s.data(), s.size()))
	{
		if (CNode *target = next())
		{
			target->Type = CNode::Scalar;
			target->Text = _Text.size();
			// The 2 are the quotes that appendQuoted() puts around the text.
			target->Length = s.size() + 2;
			appendQuoted(_Text, s.data(), s.size());
			settle(top());
		}
		return;
	}
	_Scratch.clear();
	if (appendJsonString(_Scratch, s))
	{
		putScalar(_Scratch.data(), _Scratch.size());
		return;
	}
	put(nodeOf(stringToJson(s)));
}

// The longest of these texts, the lowest int64_t, has 20 characters, so to_chars cannot run out of
// room and its error code is not looked at. An int8_t comes out as a number, not as a character.
#define KVIG_INTEGER_PUT(T)                                                                                          \
	void CJsonOutputStream::serialize(T &v)                                                                           \
	{                                                                                                                 \
		char text[48];                                                                                                \
		const auto r = std::to_chars(text, text + sizeof text, v);                                                    \
		putScalar(text, static_cast<size_t>(r.ptr - text));                                                           \
	}
KVIG_INTEGER_PUT(int64_t)
KVIG_INTEGER_PUT(uint64_t)
KVIG_INTEGER_PUT(int32_t)
KVIG_INTEGER_PUT(uint32_t)
KVIG_INTEGER_PUT(int16_t)
KVIG_INTEGER_PUT(uint16_t)
KVIG_INTEGER_PUT(int8_t)
#undef KVIG_INTEGER_PUT

void CJsonOutputStream::serialize(uint8_t &v)
{
	// Light values and colours, by the million.
	char text[48];
	size_t n = 0;
	if (v >= 100)
		text[n++] = static_cast<char>('0' + v / 100);
	if (v >= 10)
		text[n++] = static_cast<char>('0' + v / 10 % 10);
	text[n++] = static_cast<char>('0' + v % 10);
	putScalar(text, n);
}

// Written as a number: 'A' gives 65. Bytes from 0x80 up come out negative where char is signed.
void CJsonOutputStream::serialize(char &v)
{
	const int i = v;
	char text[48];
	const auto r = std::to_chars(text, text + sizeof text, i);
	putScalar(text, static_cast<size_t>(r.ptr - text));
}

// The lookup is by the address of the bool, so it works only when the record passes its own field
// and not a copy. A true bool that is listed is written as its stored byte, say 2, so the exact
// value is not lost; a false one is written as false even if listed.
void CJsonOutputStream::serialize(bool &v)
{
	if (_RawBools != nullptr)
	{
		auto it = _RawBools->find(&v);
		if (it != _RawBools->end() && v)
		{
			uint8_t byte = it->second;
			serialize(byte);
			return;
		}
	}
	if (v)
		putScalar("true", 4);
	else
		putScalar("false", 5);
}

void CJsonOutputStream::serializeBit(bool &bit) { serialize(bit); }

void CJsonOutputStream::serialize(float &v)
{
	char text[48];
	putScalar(text, floatJsonText(v, text));
}

// The lengths given count the quotes. The sign of a NaN has to come from signbit, as comparing a
// NaN with 0 is false either way.
void CJsonOutputStream::serialize(double &v)
{
	// JSON has no number for these; they take the strings of the floats.
	if (std::isnan(v))
		putScalar(std::signbit(v) ? "\"-nan\"" : "\"nan\"", std::signbit(v) ? 6 : 5);
	else if (std::isinf(v))
		putScalar(v > 0 ? "\"inf\"" : "\"-inf\"", v > 0 ? 5 : 6);
	else
	{
		char text[48];
		putScalar(text, doubleJsonText(v, text));
	}
}

// Makes one scalar node for each value. The cast to int has 8-bit values written as numbers, and 8
// bytes hold the longest, -128.
template <class Values>
CJsonOutputStream::CNode CJsonOutputStream::arrayOf(const Values &values)
{
	CNode n;
	n.Type = CNode::Array;
	for (const auto &v : values)
	{
		CNode &e = append(n);
		e.Type = CNode::Scalar;
		e.Text = _Text.size();
		if constexpr (std::is_same<typename Values::value_type, bool>::value)
		{
			e.Length = v ? 4 : 5;
			_Text.append(v ? "true" : "false", e.Length);
		}
		else
		{
			char text[8];
			const auto r = std::to_chars(text, text + sizeof text, static_cast<int>(v));
			e.Length = static_cast<size_t>(r.ptr - text);
			_Text.appendBytes(text, e.Length);
		}
	}
	return n;
}

void CJsonOutputStream::serializeContainer(std::vector<bool> &v) { put(arrayOf(v)); }
void CJsonOutputStream::serializeContainer(std::vector<int8_t> &v) { put(arrayOf(v)); }
void CJsonOutputStream::serializeContainer(std::vector<uint8_t> &v) { put(arrayOf(v)); }

void CJsonOutputStream::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	put(arrayOf(std::vector<uint8_t>(buffer, buffer + length)));
}

void CJsonOutputStream::xmlFieldName(const char *name) { _Name = name; }

// Version and Check nodes have no place in the JSON form, so they and what is inside them are
// skipped.
CJsonOutputStream::EFrame CJsonOutputStream::nodeKind(KVMISC::TXmlNode node)
{
	switch (node)
	{
	case KVMISC::TXmlNode::Element:
		return EFrame::Element;
	case KVMISC::TXmlNode::Version:
	case KVMISC::TXmlNode::Check:
		return EFrame::Skip;
	case KVMISC::TXmlNode::Vector:
		return EFrame::Vector;
	case KVMISC::TXmlNode::Record:
		return EFrame::Record;
	case KVMISC::TXmlNode::Map:
		return EFrame::Map;
	case KVMISC::TXmlNode::Links:
		return EFrame::Links;
	case KVMISC::TXmlNode::Key:
		return EFrame::Key;
	}
	return EFrame::Skip;
}

// Opens a frame for the node and checks that it may stand there. Skipped nodes get a frame as
// well, since xmlCloseNode() pops one for each node; anything opened inside a skipped node is
// skipped too.
bool CJsonOutputStream::xmlBeginTypedNode(KVMISC::TXmlNode node)
{
	const char *name = _Name;
	const EFrame kind = nodeKind(node);
	if (top().Kind == EFrame::Skip || kind == EFrame::Skip)
	{
		// What was named stays named for the value after the record.
		pushFrame(EFrame::Skip, nullptr);
		return true;
	}
	const EFrame parent = top().Kind;
	// Elements and keys belong directly inside a container, and a container takes nothing else:
	// the two sides must agree.
	if ((kind == EFrame::Element || kind == EFrame::Key) !=
	    (parent == EFrame::Vector || parent == EFrame::Map || parent == EFrame::Links))
		fail(std::string("node \"") + KVMISC::xmlNodeName(node) + "\" in the wrong place");
	if (kind == EFrame::Key && parent != EFrame::Map)
		fail("a key outside a map");
	// The link table comes back to the top-level clusters: they, and what
	// follows them, wait for it.
	if (_Top == 0 && kind == EFrame::Vector && name != nullptr && std::strcmp(name, "clusters") == 0)
		_Frames[0].HoldChildren = true;
	// HoldChildren was set before the push because pushFrame() reads it: the clusters vector
	// itself has to be held.
	_Name = nullptr;
	CFrame &f = pushFrame(kind, name);
	if (kind == EFrame::Vector || kind == EFrame::Map || kind == EFrame::Links)
		f.Value.Type = CNode::Array;
	if (kind == EFrame::Element && parent == EFrame::Map)
	{
		// The key was left in the map's frame when its own node closed, so it must come before the
		// element it belongs to. It moves into the entry as first member and is cleared, so that
		// an entry without a key is noticed.
		CFrame &map = _Frames[_Top - 1];
		if (map.Key.Type == CNode::Null)
			fail("a map entry with no key");
		// {"key": ..., then the members of the entry's record}.
		f.Value.Type = CNode::Object;
		assign(appendMember(f.Value, "key", 3), map.Key);
		map.Key.clear();
	}
	return true;
}

bool CJsonOutputStream::xmlEndNodeHeader()
{
	top().HeaderEnded = true;
	return true;
}

// Writes what goes in front of a value: the separator, then the line break and the name. Written
// is what tells the first value from later ones, so each value put into an open frame must pass
// here or count itself.
void CJsonOutputStream::slot(CFrame &f, const char *name, size_t length, bool plain)
{
	if (f.Flat)
	{
		if (f.Written++ != 0)
			_Out.append(", ", 2);
		return;
	}
	newline(f.Written++ != 0, f.Depth + 1);
	if (name != nullptr)
		appendName(_Out, name, length, plain);
}

// depth is that of the line on which the node starts; its items go one level deeper and the
// closing bracket returns to it.
void CJsonOutputStream::writeNode(const CNode &n, int depth)
{
	switch (n.Type)
	{
	case CNode::Null:
		_Out.append("null", 4);
		return;
	case CNode::Scalar:
	case CNode::FlatArray:
		_Out.append(_Text.data() + n.Text, n.Length);
		return;
	case CNode::Object:
	case CNode::Array:
		break;
	}
	const bool object = n.Type == CNode::Object;
	if (n.Count == 0)
	{
		_Out.append(object ? "{}" : "[]", 2);
		return;
	}
	// An array of scalars and nulls stays on one line, as in [1, 2, null]; a single other item
	// puts each item on its own line.
	bool flat = !object;
	for (uint32_t i = n.First, k = 0; flat && k < n.Count; i = nextOf(n, i), ++k)
		flat = plain(node(i));
	if (flat)
	{
		_Out += '[';
		for (uint32_t i = n.First, k = 0; k < n.Count; i = nextOf(n, i), ++k)
		{
			const CNode &item = node(i);
			if (k != 0)
				_Out.append(", ", 2);
			if (item.Type == CNode::Scalar)
				_Out.append(_Text.data() + item.Text, item.Length);
			else
				_Out.append("null", 4);
		}
		_Out += ']';
		return;
	}
	_Out += object ? '{' : '[';
	for (uint32_t i = n.First, k = 0; k < n.Count; i = nextOf(n, i), ++k)
	{
		const CNode &item = node(i);
		newline(k != 0, depth + 1);
		if (object)
			appendName(_Out, _Text.data() + item.Name, item.NameLength, item.PlainName);
		writeNode(item, depth + 1);
	}
	newline(false, depth);
	_Out += object ? '}' : ']';
}

bool CJsonOutputStream::inMapEntry(size_t i) const
{
	return i >= 2 && _Frames[i - 1].Kind == EFrame::Element && _Frames[i - 2].Kind == EFrame::Map;
}

// Writes everything that must stand ahead of frame i in the output: its ancestors are opened
// first, through open(), then the parent's held values are flushed, then come the separator and
// the name. The root has nothing ahead of it.
void CJsonOutputStream::openSlot(size_t i)
{
	if (i == 0)
		return;
	CFrame &f = _Frames[i];
	CFrame &parent = _Frames[i - 1];
	// A nameless value of a map entry is its member "value".
	const bool value = f.Name.empty() && inMapEntry(i);
	const char *name = value ? "value" : f.Name.c_str();
	const size_t length = value ? 5 : f.Name.size();
	if (length == 0 && (parent.Kind == EFrame::Element || parent.Kind == EFrame::Key))
	{
		// The frame is its element's value: the element's text is its own.
		if (!parent.Open)
		{
			if (parent.Value.Type != CNode::Null)
				fail("an element with two values");
			// The element takes its place in the container but writes no bracket, as the bracket
			// of its nameless value serves for both. Transparent makes deliver() write no closing
			// one either.
			openSlot(i - 1);
			parent.Open = true;
			parent.Transparent = true;
		}
		return;
	}
	const bool member = length != 0 && name[0] != '[';
	if (member && std::memchr(name, '[', length) != nullptr)
		fail("a container inside an indexed member");
	// A record or an element opens as an object when it holds members or is given one now;
	// vectors, maps and links open as arrays.
	const bool parentObject = (parent.Kind == EFrame::Record || parent.Kind == EFrame::Element) &&
	                          (parent.Value.Type == CNode::Object || member);
	// Held elements of the record's own array cannot become members.
	if (member && parentObject && !parent.Open && parent.Value.Type == CNode::Array && parent.Value.Count != 0)
		fail("member \"" + std::string(name, length) + "\" among indexed values");
	// Held members were stored before this one, so they go out first; naming the new member before
	// the flush would break the order of the fields.
	open(i - 1, parentObject, false);
	flushPending(i - 1);
	if (member)
	{
		parent.WrittenNames.emplace_back(parent.WrittenText.size(), length);
		parent.WrittenBits |= nameBit(name, length);
		parent.WrittenText.append(name, length);
		parent.Early = parent.WrittenNames.size();
	}
	slot(parent, member ? name : nullptr, length, member && plainBytes(name, length));
}

// Once a frame is open its form is fixed, and later calls do nothing. The bracket follows
// openSlot(), which may first write text for several ancestors.
void CJsonOutputStream::open(size_t i, bool object, bool flat)
{
	CFrame &f = _Frames[i];
	if (f.Open)
		return;
	openSlot(i);
	f.Open = true;
	f.Object = object;
	f.Flat = flat;
	_Out += object ? '{' : '[';
}

void CJsonOutputStream::flushPending(size_t i)
{
	CFrame &f = _Frames[i];
	CNode &v = f.Value;
	// Members written early stand for held ones, written here: the text
	// is handed on at the same points.
	// A nameless value given to an element whose members are being
	// written has no name to be written under.
	if (f.Object && v.Type == CNode::Array && v.Count != 0)
		fail("a value without a name");
	// Names beyond Early were written by settleMember() since the last flush. Moving Early up
	// marks them as ordinary written members, which changes the message that placeOf() gives for
	// an index into them.
	const bool early = f.Early != f.WrittenNames.size();
	f.Early = f.WrittenNames.size();
	if (v.Count == 0)
	{
		if (early && _Out.size() >= (1u << 20))
			drain();
		return;
	}
	for (uint32_t n = v.First, k = 0; k < v.Count; n = nextOf(v, n), ++k)
	{
		const CNode &item = node(n);
		if (f.Object)
		{
			const char *name = _Text.data() + item.Name;
			slot(f, name, item.NameLength, item.PlainName);
			f.WrittenNames.emplace_back(f.WrittenText.size(), item.NameLength);
			f.WrittenBits |= nameBit(name, item.NameLength);
			f.WrittenText.append(name, item.NameLength);
		}
		else
		{
			slot(f, nullptr, 0, false);
		}
		writeNode(item, f.Depth + 1);
	}
	f.Early = f.WrittenNames.size();
	// Without this the same items would be written again at the next flush, and recycle() could
	// not reuse the pools.
	v.clearItems();
	if (_Out.size() >= (1u << 20))
		drain();
}

// Turns an array of plain values into one finished piece of text, so that a small record needs one
// node instead of a list. An array with any other item is left as it is.
void CJsonOutputStream::flatten(CNode &n)
{
	if (n.Type != CNode::Array || n.Count == 0)
		return;
	// Two brackets, two bytes for each separator, then the items: for [1, null, 25] that is 2 + 4
	// + (1 + 4 + 2) = 13. The text is written without further checks, so this must match the loop
	// below exactly.
	size_t length = 2 + 2 * (n.Count - 1);
	for (uint32_t i = n.First, k = 0; k < n.Count; i = nextOf(n, i), ++k)
	{
		const CNode &item = node(i);
		if (!plain(item))
			return;
		length += item.Type == CNode::Null ? 4 : item.Length;
	}
	// Made at the end of the pool's text, whose room the pieces keep.
	const size_t at = _Text.size();
	char *p = _Text.extend(length);
	*p++ = '[';
	for (uint32_t i = n.First, k = 0; k < n.Count; i = nextOf(n, i), ++k)
	{
		const CNode &item = node(i);
		if (k != 0)
		{
			*p++ = ',';
			*p++ = ' ';
		}
		if (item.Type == CNode::Null)
		{
			std::memcpy(p, "null", 4);
			p += 4;
		}
		else
		{
			CText::copy(p, _Text.data() + item.Text, item.Length);
			p += item.Length;
		}
	}
	*p = ']';
	n.Type = CNode::FlatArray;
	n.Text = at;
	n.Length = length;
	n.clearItems();
}

// Ends frame i, which must still be on the stack. If part of it is in the output already, the rest
// and the closing bracket follow; if not, its value is given to the parent or, for an element,
// written now.
void CJsonOutputStream::deliver(size_t i)
{
	CFrame &f = _Frames[i];
	CFrame &parent = _Frames[i - 1];
	if (f.Kind == EFrame::Skip)
		return;
	if (f.Open)
	{
		// The nameless value inside has closed its own bracket, so nothing is left to write.
		if (f.Transparent)
			return;
		flushPending(i);
		if (f.Flat)
		{
			_Out += ']';
		}
		else
		{
			newline(false, f.Depth);
			_Out += f.Object ? '}' : ']';
		}
		if (_Out.size() >= (1u << 20))
			drain();
		recycle(i);
		return;
	}
	switch (f.Kind)
	{
	case EFrame::Skip:
		return;
	case EFrame::Record:
		// A record that stored no field is an empty object.
		if (f.Value.Type == CNode::Null)
			f.Value.Type = CNode::Object;
		flatten(f.Value);
		place(parent, f.Name.empty() && inMapEntry(i) ? "value" : f.Name.c_str(), f.Value);
		return;
	case EFrame::Vector:
	case EFrame::Map:
		place(parent, f.Name.empty() && inMapEntry(i) ? "value" : f.Name.c_str(), f.Value);
		return;
	case EFrame::Links:
	{
		// Each element's members join the element of the same index.
		CNode *target = nullptr;
		// The elements can be found only while the parent still holds them, which is what
		// HoldChildren is for; once written they could take no more members.
		const uint32_t members = parent.Value.Type == CNode::Object ? parent.Value.Count : 0;
		for (uint32_t k = parent.Value.First, m = 0; m < members; k = node(k).Next, ++m)
		{
			CNode &member = node(k);
			if (member.NameLength == f.Name.size() &&
			    std::memcmp(_Text.data() + member.Name, f.Name.data(), member.NameLength) == 0)
				target = &member;
		}
		if (target == nullptr || target->Type != CNode::Array || target->Count != f.Value.Count)
			fail("links to \"" + f.Name + "\" that do not match its elements");
		for (uint32_t a = target->First, b = f.Value.First, k = 0; k < f.Value.Count;
		     a = node(a).Next, b = node(b).Next, ++k)
		{
			CNode &into = node(a);
			CNode &extra = node(b);
			if (extra.Type != CNode::Object || into.Type != CNode::Object)
				fail("links to \"" + f.Name + "\" that are not records");
			for (uint32_t e = extra.First, m = 0; m < extra.Count; ++m)
			{
				// Next is read before the node is linked into the other list, where its own link
				// is reset.
				const uint32_t nextExtra = node(e).Next;
				const CNode &add = node(e);
				for (uint32_t n = into.First, q = 0; q < into.Count; n = node(n).Next, ++q)
				{
					const CNode &have = node(n);
					if (have.NameLength == add.NameLength &&
					    std::memcmp(_Text.data() + have.Name, _Text.data() + add.Name, add.NameLength) == 0)
						fail("\"" + std::string(_Text.data() + have.Name, have.NameLength) + "\" of \"" + f.Name +
						     "\" written twice");
				}
				// The member moves, unchanged, to the end of into.
				if (into.Count == 0)
					into.First = e;
				else
					node(into.Last).Next = e;
				// A list that gains a node out of sequence has to be followed by its links from
				// now on, or element() would compute a wrong node number.
				if (into.Count != 0 && e != into.Last + 1)
					into.Dense = false;
				into.Last = e;
				++into.Count;
				node(e).Next = 0;
				e = nextExtra;
			}
		}
		// The links have been joined, so later members of the root can be written directly again.
		if (i - 1 == 0)
			parent.HoldChildren = false;
		return;
	}
	case EFrame::Element:
	{
		const bool entry = parent.Kind == EFrame::Map;
		// A map entry starts with its key as a member, so a count of 1 means that no value
		// followed.
		if (f.Value.Type == CNode::Null || (entry && f.Value.Count == 1))
			fail("an element with no value");
		if (parent.Held)
		{
			assign(append(parent.Value), f.Value);
			return;
		}
		// The first element settles the layout of the whole vector: a scalar puts the elements on
		// one line, an object or an array gives each its own. For later elements this call does
		// nothing.
		open(i - 1, false, plain(f.Value));
		flushPending(i - 1);
		slot(parent, nullptr, 0, false);
		writeNode(f.Value, parent.Depth + 1);
		if (_Out.size() >= (1u << 20))
			drain();
		recycle(i);
		return;
	}
	case EFrame::Key:
		if (f.Value.Type == CNode::Null)
			fail("a key with no value");
		// The key waits here for the entry's element; until then its text in the pool keeps
		// recycle() from starting over.
		parent.Key = f.Value;
		return;
	}
}

namespace {

// The JSON text of one plain value at at (48 bytes): its length.
size_t plainValueText(KVMISC::TPlainType type, const uint8_t *at, char *out)
{
	using KVMISC::TPlainType;
	// The argument only carries the type. The bytes are copied because a field inside a record
	// need not be aligned for it.
	auto integer = [&](auto v) {
		std::memcpy(&v, at, sizeof v);
		return static_cast<size_t>(std::to_chars(out, out + 48, v).ptr - out);
	};
	switch (type)
	{
	case TPlainType::UInt8:
	{
		const unsigned v = *at;
		size_t n = 0;
		if (v >= 100)
			out[n++] = static_cast<char>('0' + v / 100);
		if (v >= 10)
			out[n++] = static_cast<char>('0' + v / 10 % 10);
		out[n++] = static_cast<char>('0' + v % 10);
		return n;
	}
	case TPlainType::Int8:
		return integer(int8_t());
	case TPlainType::Int16:
		return integer(int16_t());
	case TPlainType::UInt16:
		return integer(uint16_t());
	case TPlainType::Int32:
		return integer(int32_t());
	case TPlainType::UInt32:
		return integer(uint32_t());
	case TPlainType::Int64:
		return integer(int64_t());
	case TPlainType::UInt64:
		return integer(uint64_t());
	case TPlainType::Float:
	{
		float v;
		std::memcpy(&v, at, sizeof v);
		return floatJsonText(v, out);
	}
	case TPlainType::Double:
	{
		double v;
		std::memcpy(&v, at, sizeof v);
		const char *special = std::isnan(v)   ? (std::signbit(v) ? "\"-nan\"" : "\"nan\"")
		                      : std::isinf(v) ? (v > 0 ? "\"inf\"" : "\"-inf\"")
		                                      : nullptr;
		if (special == nullptr)
			return doubleJsonText(v, out);
		const size_t n = std::strlen(special);
		std::memcpy(out, special, n);
		return n;
	}
	// A Bool never gets this far, as xmlPlainRecords() turns away plans that contain one.
	case TPlainType::Bool:
		break;
	}
	return 0;
}

} // namespace

// Writes a vector of small records directly from memory, without making nodes. It returns false
// before anything is written whenever the records do not qualify, so the caller can still take the
// usual way; a held vector is among these, as its text must wait.
bool CJsonOutputStream::xmlPlainRecords(KVMISC::CPlainRecords &records)
{
	if (_Top == 0 || top().Kind != EFrame::Vector || top().Held || !top().HeaderEnded)
		return false;
	const KVMISC::CPlainPlan *plan = records.written();
	if (plan == nullptr)
		return false;
	// Bools may stand for stored bytes (rawBools): they take the element
	// nodes, as do records with named members.
	constexpr size_t MaxValues = 16;
	const size_t m = plan->Fields.size();
	const KVMISC::CPlainField *byIndex[MaxValues];
	if (!plan->indexedFields(byIndex, MaxValues))
		return false;
	for (size_t k = 0; k < m; ++k)
	{
		if (byIndex[k]->Type == KVMISC::TPlainType::Bool)
			return false;
	}
	open(_Top, false, false);
	flushPending(_Top);
	CFrame &f = top();
	const uint8_t *record = static_cast<const uint8_t *>(records.Data);
	for (size_t i = 0; i < records.Count; ++i, record += records.Size)
	{
		newline(f.Written++ != 0, f.Depth + 1);
		const size_t at = _Out.size();
		// Reserves the most that a record can take: 48 bytes and a separator for each value, and
		// two brackets. Three values reserve 152 bytes, of which "[1, 2, 3]" uses 9, and
		// truncate() gives back the rest.
		char *start = _Out.extend(m * 50 + 2);
		char *p = start;
		*p++ = '[';
		for (size_t k = 0; k < m; ++k)
		{
			if (k != 0)
			{
				*p++ = ',';
				*p++ = ' ';
			}
			p += plainValueText(byIndex[k]->Type, record + byIndex[k]->Offset, p);
		}
		*p++ = ']';
		_Out.truncate(at + static_cast<size_t>(p - start));
		if (_Out.size() >= (1u << 20))
			drain();
	}
	return true;
}

// Writes the elements of an open vector on several threads, giving the same text as one after
// another. Each round hands every thread a block of consecutive elements and then passes the texts
// on in order. records.move() runs at the same time for different elements, so it must not change
// shared state.
bool CJsonOutputStream::xmlRecordSequence(const KVMISC::CRecordSequence &records)
{
	if (records.Count < 3 || _Top == 0 || top().Kind != EFrame::Vector || top().Held || !top().HeaderEnded ||
	    _Name != nullptr)
		return false;
	// The first element opens the vector as it would alone, and its text
	// tells how many elements make a block of about BlockBytes.
	const size_t before = _Handed + _Out.size();
	records.move(*this, 0);
	const size_t first = std::max<size_t>(1, _Handed + _Out.size() - before);
	// The length of the first element stands for all, with at least 1 to avoid dividing by zero.
	// With BlockBytes at 100000 and a first element of 200 bytes, a block is 500 elements, and the
	// 1000 left of 1001 make 2 blocks.
	const size_t block = std::max<size_t>(1, parallelSettings().BlockBytes / first);
	const size_t wanted = parallelThreads((records.Count - 1 + block - 1) / block);
	std::unique_ptr<CThreadTeam> started(wanted < 2 ? nullptr : new CThreadTeam(wanted));
	// The team may turn out smaller than asked for, so its own size counts from here on.
	const size_t threads = started != nullptr ? started->size() : 1;
	if (threads < 2)
	{
		for (size_t i = 1; i < records.Count; ++i)
			records.move(*this, i);
		return true;
	}
	CThreadTeam &team = *started;
	// One stream a thread, kept from block to block with its room.
	std::vector<std::unique_ptr<CJsonOutputStream>> parts(threads);
	for (auto &part : parts)
	{
		part.reset(new CJsonOutputStream());
		part->_RawBools = _RawBools;
	}
	std::vector<std::exception_ptr> errors(threads);
	// One byte a thread: the bits of a vector<bool> would share words.
	std::vector<char> used(threads);
	for (size_t start = 1; start < records.Count; start += threads * block)
	{
		const CFrame &vector = top();
		team.run([&](size_t k) {
			const size_t from = start + k * block;
			const size_t to = std::min(records.Count, from + block);
			used[k] = from < to;
			if (from >= to)
				return;
			try
			{
				CJsonOutputStream &part = *parts[k];
				part._Kept.clear();
				// The thread's stream gets a copy of the open vector, so its elements are indented
				// and separated as they would be here. Written is moved to the block's first
				// element; being above 0, it puts a comma ahead of each block.
				part._Frames[1] = vector;
				part._Frames[1].Written = vector.Written + (from - start);
				part._Top = 1;
				for (size_t i = from; i < to; ++i)
					records.move(part, i);
				// Only drained, never finished: finish() would close brackets that belong to this
				// stream.
				part.drain();
			}
			catch (...)
			{
				// An exception must not leave the thread, so it is kept and raised again below.
				errors[k] = std::current_exception();
			}
		});
		// The blocks go straight to the writer, so text still waiting in this stream has to go
		// ahead of them.
		drain();
		// Blocks are dealt out in order, so the first unused thread ends the round. Raising the
		// first error in this order gives the one that a walk on a single thread would have met.
		for (size_t k = 0; k < threads && used[k]; ++k)
		{
			if (errors[k])
				std::rethrow_exception(errors[k]);
			const std::string &text = parts[k]->_Kept;
			_Handed += text.size();
			if (!_WriterFailed && !text.empty() && !_Writer(text.data(), text.size()))
				_WriterFailed = true;
		}
		// Counts the elements the threads wrote, so that the next round, or an element that
		// follows, starts with a comma.
		top().Written += std::min(records.Count - start, threads * block);
	}
	return true;
}

bool CJsonOutputStream::xmlCloseNode()
{
	if (_Top == 0)
		fail("a node closed that was not open");
	// The frame is popped only afterwards, as deliver() reads it and an error raised there names
	// the path down to it.
	deliver(_Top);
	--_Top;
	return true;
}

// Ends the document; false means that the writer refused text at some point, here or earlier.
// Clusters whose links never came are still held by the root and are written here.
bool CJsonOutputStream::finish()
{
	if (_Top != 0)
		fail("the walk ended inside a node");
	_Finished = true;
	if (_Frames[0].Value.Count == 0 && !_Frames[0].Open)
	{
		_Out.append("{}\n", 3);
		drain();
		return !_WriterFailed;
	}
	// Opens the root if none of its members has been written yet; otherwise this does nothing and
	// only the remaining ones follow.
	open(0, true, false);
	flushPending(0);
	_Out.append("\n}\n", 3);
	drain();
	return !_WriterFailed;
}

} // namespace KVIG
