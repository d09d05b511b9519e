/*
 * Turns a walk of named values and nodes into indented JSON text, holding back only what cannot be
 * written yet. A serialized value asks next() for its place, a free CNode that placeOf() finds in
 * the current frame. A node pushes a frame, and xmlCloseNode() hands it to deliver(), which moves
 * its value into the parent frame or, for an element of a container that is not held, writes it
 * out after open(), openSlot() and flushPending() have written what stands before it. A name must
 * be given ahead of its value or node, and finish() must come last, with just the root frame left.
 */
#include "tools/igkit/json_stream.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace IGKIT {

void CJsonOutputStream::CNode::clear()
{
	// Null also means "free" to placeOf(), so a cleared node can take a value again. Text and the
	// two vectors keep their capacity for the next use of the frame.
	Type = Null;
	Text.clear();
	if (!Items.empty())
		Items.clear();
	if (!Names.empty())
		Names.clear();
}

namespace {

// A FlatArray does not count as plain, so an array of such arrays gets one line for each of them
// instead of a single long line.
bool plain(const CJsonOutputStream::CNode &n)
{
	return n.Type == CJsonOutputStream::CNode::Scalar || n.Type == CJsonOutputStream::CNode::Null;
}

// A DOM value as a node, for the members the caller gives.
CJsonOutputStream::CNode nodeOf(const json &j)
{
	CJsonOutputStream::CNode n;
	if (j.is_object())
	{
		n.Type = CJsonOutputStream::CNode::Object;
		for (auto it = j.begin(); it != j.end(); ++it)
		{
			n.Names.push_back(it.key());
			n.Items.push_back(nodeOf(it.value()));
		}
	}
	else if (j.is_array())
	{
		n.Type = CJsonOutputStream::CNode::Array;
		for (const json &e : j)
			n.Items.push_back(nodeOf(e));
	}
	else if (!j.is_null())
	{
		n.Type = CJsonOutputStream::CNode::Scalar;
		// dump() gives finished JSON text, quotes and escapes included, which writeNode() copies
		// unchanged.
		n.Text = j.dump();
	}
	return n;
}

template <class T>
void integerText(T v, std::string &out)
{
	// The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot
	// run out of room and its error code needs no check.
	char text[24];
	const auto r = std::to_chars(text, text + sizeof text, v);
	out.assign(text, static_cast<size_t>(r.ptr - text));
}

} // namespace

// The rawBools map is kept by pointer and must outlive the stream. An empty map is treated as
// none, which spares serialize(bool) a lookup for each value.
CJsonOutputStream::CJsonOutputStream(TTextWriter writer, const std::unordered_map<const bool *, uint8_t> *rawBools)
	: IStream(false), _Writer(std::move(writer)), _RawBools(rawBools != nullptr && !rawBools->empty() ? rawBools : nullptr)
{
	// Structured mode: the records name their fields, and no window is ever
	// lent, so every value reaches the operations below.
	_XmlMode = true;
	// Frame 0 is the root and stays for the whole walk. Its value is an object from the start, so
	// an indexed name such as "[0]" at the top level fails in placeOf().
	_Frames.resize(32);
	_Frames[0].Value.Type = CNode::Object;
}

// The writer captures this, so the stream has to stay at the address where it was built.
CJsonOutputStream::CJsonOutputStream()
	: CJsonOutputStream([this](const char *p, size_t n) {
		  _Kept.append(p, n);
		  return true;
	  })
{
}

json &CJsonOutputStream::document()
{
	// The first call closes the text and parses it; later calls return the same document. It needs
	// the constructor without a writer, since otherwise _Kept stays empty and there is nothing to
	// parse.
	if (!_Finished)
	{
		finish();
		_Document = json::parse(_Kept);
		_Kept.clear();
	}
	return _Document;
}

void CJsonOutputStream::fail(const std::string &what) const
{
	// Frames without a name are left out, and a dot goes between names except before an index:
	// frames named "a", "" and "[2]" give "a[2]".
	std::string path;
	for (size_t i = 0; i <= _Top; ++i)
	{
		const std::string &name = _Frames[i].Name;
		if (!name.empty())
			path += (path.empty() || name[0] == '[' ? "" : ".") + name;
	}
	throw std::logic_error("JSON form: " + what + (path.empty() ? "" : " in " + path));
}

void CJsonOutputStream::drain()
{
	// After a refusal the text is still thrown away, so the walk can run to its end without _Out
	// growing, and finish() reports the failure.
	if (!_WriterFailed && !_Out.empty() && !_Writer(_Out.data(), _Out.size()))
		_WriterFailed = true;
	_Out.clear();
}

void CJsonOutputStream::indent(int depth)
{
	static const char spaces[] = "                                                                ";
	// Two spaces a level, appended in pieces no longer than the constant above, so any depth
	// works: depth 3 gives 6 spaces.
	size_t n = static_cast<size_t>(depth) * 2;
	while (n > 0)
	{
		const size_t k = n < sizeof spaces - 1 ? n : sizeof spaces - 1;
		_Out.append(spaces, k);
		n -= k;
	}
}

CJsonOutputStream::CFrame &CJsonOutputStream::pushFrame(EFrame kind, const char *name)
{
	// What is needed from the parent is read before the stack grows, because emplace_back may move
	// the frames and leave this reference dangling. Callers must likewise take their references to
	// frames after this call.
	const CFrame &parent = _Frames[_Top];
	const bool held = parent.Held || parent.HoldChildren;
	const int depth = parent.Depth + 1;
	if (++_Top == _Frames.size())
		_Frames.emplace_back();
	CFrame &f = _Frames[_Top];
	// A reused frame is reset field by field so that its strings and vectors keep their room. A
	// field added to CFrame has to be reset here too, or it carries over from an earlier node.
	f.Kind = kind;
	f.Name.assign(name != nullptr ? name : "");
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
	f.Depth = depth;
	return f;
}

void CJsonOutputStream::topMember(const char *name, const json &value)
{
	place(_Frames[0], name, nodeOf(value));
}

void CJsonOutputStream::place(CFrame &frame, const char *name, CNode &&value)
{
	*placeOf(frame, name) = std::move(value);
}

// Walks the name down from the frame's value, making nodes on the way. In an empty record,
// "lightValues[3]" makes an object with the member "lightValues", an array of four whose items 0
// to 2 are null, and returns item 3. The pointer holds only until the next value is placed, as
// that may reallocate Items.
CJsonOutputStream::CNode *CJsonOutputStream::placeOf(CFrame &frame, const char *name)
{
	CNode *target = &frame.Value;
	// The common "[i]" of the components of a small record, at once.
	if (name != nullptr && name[0] == '[' && name[1] >= '0' && name[1] <= '9' && name[2] == ']' && name[3] == '\0' &&
	    !frame.Open && (target->Type == CNode::Array || target->Type == CNode::Null))
	{
		const size_t index = static_cast<size_t>(name[1] - '0');
		if (target->Type == CNode::Null)
			target->Items.reserve(4);
		target->Type = CNode::Array;
		if (target->Items.size() == index)
			target->Items.emplace_back();
		else if (target->Items.size() < index)
			target->Items.resize(index + 1);
		target = &target->Items[index];
		// A null item counts as free, so a hole left by a higher index can be filled later: "[2]"
		// followed by "[0]" is accepted.
		if (target->Type != CNode::Null)
			fail(std::string("\"") + name + "\" written twice");
		return target;
	}
	if (name != nullptr && *name != '\0')
	{
		// "member", "member[i]...", or "[i]..." for the elements of an array.
		const char *open = std::strchr(name, '[');
		const size_t memberLength = open != nullptr ? static_cast<size_t>(open - name) : std::strlen(name);
		if (memberLength != 0)
		{
			// The first name settles whether a node is an object or an array; the two kinds of
			// name cannot be mixed in one node.
			if (target->Type != CNode::Null && target->Type != CNode::Object)
				fail(std::string("member \"") + name + "\" among indexed values");
			target->Type = CNode::Object;
			size_t i = 0;
			while (i < target->Names.size() && (target->Names[i].size() != memberLength ||
			                                    std::memcmp(target->Names[i].data(), name, memberLength) != 0))
				++i;
			if (i == target->Names.size())
			{
				// flushPending() empties Names once the members are in the text, so a repeated
				// name has to be looked for among the written ones as well.
				for (const std::string &w : frame.WrittenNames)
				{
					if (w.size() == memberLength && std::memcmp(w.data(), name, memberLength) == 0)
						fail(std::string("\"") + name + "\" written twice");
				}
				target->Names.emplace_back(name, memberLength);
				target->Items.emplace_back();
			}
			target = &target->Items[i];
		}
		else if (frame.Open)
		{
			// Opening a frame empties its pending items, so positions in Value no longer match the
			// indices of the record.
			fail(std::string("index \"") + name + "\" after a container in the same record");
		}
		// One pass for each "[n]", each going one array deeper: "m[1][2]" is item 2 of item 1 of
		// "m".
		for (const char *p = open; p != nullptr && *p == '[';)
		{
			const char *end = p + 1;
			unsigned long index = 0;
			// The loop stops as soon as the index passes 65535, so a long run of digits cannot
			// overflow; the check below then rejects it.
			while (*end >= '0' && *end <= '9' && index <= 0xFFFFu)
				index = index * 10 + static_cast<unsigned long>(*end++ - '0');
			// Indices name the components of small fixed arrays: a large
			// one is a mistake, not a reason to grow an array that far.
			if (end == p + 1 || *end != ']' || index > 0xFFFFu)
				fail(std::string("bad field name \"") + name + "\"");
			if (target->Type != CNode::Null && target->Type != CNode::Array)
				fail(std::string("index \"") + name + "\" among named values");
			if (target->Type == CNode::Null)
				target->Items.reserve(4);
			target->Type = CNode::Array;
			if (target->Items.size() == index)
				target->Items.emplace_back();
			else if (target->Items.size() < index)
				target->Items.resize(static_cast<size_t>(index) + 1);
			target = &target->Items[static_cast<size_t>(index)];
			p = end + 1;
			if (*p != '\0' && *p != '[')
				fail(std::string("bad field name \"") + name + "\"");
		}
	}
	else if (frame.Kind != EFrame::Element && frame.Kind != EFrame::Key)
	{
		fail("a value without a name");
	}
	// This also catches a whole value given after parts of it, such as "pos" after "pos[0]", where
	// the node is already an array.
	if (target->Type != CNode::Null)
		fail(std::string("\"") + (name != nullptr ? name : "") + "\" written twice");
	return target;
}

CJsonOutputStream::CNode *CJsonOutputStream::next()
{
	// A name serves one value. Clearing it here makes a second value without its own name fail
	// instead of landing on the first one's place.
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
			// The entry's value is already an object holding "key", so a nameless value needs a
			// member name: key 1 with value 5 becomes {"key": 1, "value": 5}.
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

void CJsonOutputStream::put(CNode &&value)
{
	// A null target means the value has no place in the document, and it is dropped.
	if (CNode *target = next())
		*target = std::move(value);
}

void CJsonOutputStream::putScalar(const char *text, size_t length)
{
	if (CNode *target = next())
	{
		target->Type = CNode::Scalar;
		target->Text.assign(text, length);
	}
}

void CJsonOutputStream::serialize(KVMISC::string16 &s)
{
	// The string becomes an array of its 16-bit code units, so "Hi" gives [72, 105]. An empty
	// string is an empty array, which still counts as a written value.
	CNode n;
	n.Type = CNode::Array;
	n.Items.reserve(s.size());
	for (char16_t c : s)
	{
		n.Items.emplace_back();
		n.Items.back().Type = CNode::Scalar;
		integerText(static_cast<uint16_t>(c), n.Items.back().Text);
	}
	put(std::move(n));
}

void CJsonOutputStream::serialize(std::string &s)
{
	// The text is built in a local string, so whatever a declined attempt left in it is discarded
	// before stringToJson() supplies the other form.
	std::string text;
	if (appendJsonString(text, s))
	{
		putScalar(text.data(), text.size());
		return;
	}
	put(nodeOf(stringToJson(s)));
}

// For int8_t and uint8_t, to_chars picks the integer overloads and writes a number, never a
// character: 65 is written as 65, not as "A".
#define IGKIT_INTEGER_PUT(T)                                                                                          \
	void CJsonOutputStream::serialize(T &v)                                                                           \
	{                                                                                                                 \
		char text[24];                                                                                                \
		const auto r = std::to_chars(text, text + sizeof text, v);                                                    \
		putScalar(text, static_cast<size_t>(r.ptr - text));                                                           \
	}
IGKIT_INTEGER_PUT(int64_t)
IGKIT_INTEGER_PUT(uint64_t)
IGKIT_INTEGER_PUT(int32_t)
IGKIT_INTEGER_PUT(uint32_t)
IGKIT_INTEGER_PUT(int16_t)
IGKIT_INTEGER_PUT(uint16_t)
IGKIT_INTEGER_PUT(int8_t)
IGKIT_INTEGER_PUT(uint8_t)
#undef IGKIT_INTEGER_PUT

void CJsonOutputStream::serialize(char &v)
{
	// Whether char is signed depends on the platform, so the byte 0xE9 comes out as -23 or as 233.
	const int i = v;
	char text[8];
	const auto r = std::to_chars(text, text + sizeof text, i);
	putScalar(text, static_cast<size_t>(r.ptr - text));
}

void CJsonOutputStream::serialize(bool &v)
{
	// The lookup goes by the address of the bool, so v must be the very object the map was made
	// from, not a copy. The byte replaces only a true value; a false one is written as false even
	// when it is in the map.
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

// The bool is passed on by reference, which keeps its address valid for the lookup in _RawBools.
void CJsonOutputStream::serializeBit(bool &bit) { serialize(bit); }

void CJsonOutputStream::serialize(float &v)
{
	char text[48];
	putScalar(text, floatJsonText(v, text));
}

// The lengths passed below include the quotes: "nan" takes 5 characters and "-nan" takes 6. The
// sign of a NaN is read with signbit because comparing a NaN with zero is false either way.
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

namespace {

// Makes one complete array node, so these containers are placed like a single value, with no frame
// and no count. An empty container gives an empty array.
template <class Values>
CJsonOutputStream::CNode arrayOf(const Values &values)
{
	CJsonOutputStream::CNode n;
	n.Type = CJsonOutputStream::CNode::Array;
	n.Items.reserve(values.size());
	for (const auto &v : values)
	{
		n.Items.emplace_back();
		n.Items.back().Type = CJsonOutputStream::CNode::Scalar;
		if constexpr (std::is_same<typename Values::value_type, bool>::value)
			n.Items.back().Text = v ? "true" : "false";
		else
			integerText(static_cast<int>(v), n.Items.back().Text);
	}
	return n;
}

} // namespace

void CJsonOutputStream::serializeContainer(std::vector<bool> &v) { put(arrayOf(v)); }
void CJsonOutputStream::serializeContainer(std::vector<int8_t> &v) { put(arrayOf(v)); }
void CJsonOutputStream::serializeContainer(std::vector<uint8_t> &v) { put(arrayOf(v)); }

void CJsonOutputStream::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	put(arrayOf(std::vector<uint8_t>(buffer, buffer + length)));
}

// Only the pointer is kept, so the string must stay alive until the next value or node takes it.
void CJsonOutputStream::xmlFieldName(const char *name) { _Name = name; }

// Switching on the first letter leaves at most two comparisons for a node. A name not listed here
// raises an error, so a new kind of node must be added before a walk can use it.
CJsonOutputStream::EFrame CJsonOutputStream::nodeKind(const char *node) const
{
	switch (node[0])
	{
	case 'E':
		if (std::strcmp(node, "ELM") == 0)
			return EFrame::Element;
		break;
	case 'V':
		if (std::strcmp(node, "VERSION") == 0)
			return EFrame::Skip;
		if (std::strcmp(node, "VECTOR") == 0)
			return EFrame::Vector;
		break;
	case 'R':
		if (std::strcmp(node, "RECORD") == 0)
			return EFrame::Record;
		break;
	case 'C':
		if (std::strcmp(node, "CHECK") == 0)
			return EFrame::Skip;
		break;
	case 'M':
		if (std::strcmp(node, "MAP") == 0)
			return EFrame::Map;
		break;
	case 'L':
		if (std::strcmp(node, "LINKS") == 0)
			return EFrame::Links;
		break;
	case 'K':
		if (std::strcmp(node, "KEY") == 0)
			return EFrame::Key;
		break;
	}
	fail(std::string("unknown node \"") + node + "\"");
}

bool CJsonOutputStream::xmlBeginNode(const char *node)
{
	const char *name = _Name;
	// The kind is looked up even inside a skipped record, so an unknown node there still raises an
	// error.
	const EFrame kind = nodeKind(node);
	if (top().Kind == EFrame::Skip || kind == EFrame::Skip)
	{
		// What was named stays named for the value after the record.
		pushFrame(EFrame::Skip, nullptr);
		return true;
	}
	const EFrame parent = top().Kind;
	// The two sides must agree: a container directly holds elements and keys only, and those
	// appear nowhere else. A "RECORD" straight inside a "VECTOR" fails, and so does an "ELM"
	// inside a "RECORD".
	if ((kind == EFrame::Element || kind == EFrame::Key) !=
	    (parent == EFrame::Vector || parent == EFrame::Map || parent == EFrame::Links))
		fail(std::string("node \"") + node + "\" in the wrong place");
	if (kind == EFrame::Key && parent != EFrame::Map)
		fail("a key outside a map");
	// The link table comes back to the top-level clusters: they, and what
	// follows them, wait for it.
	if (_Top == 0 && kind == EFrame::Vector && name != nullptr && std::strcmp(name, "clusters") == 0)
		_Frames[0].HoldChildren = true;
	_Name = nullptr;
	CFrame &f = pushFrame(kind, name);
	// Setting the type at once makes a container without elements come out as [], where a null
	// value would count as missing.
	if (kind == EFrame::Vector || kind == EFrame::Map || kind == EFrame::Links)
		f.Value.Type = CNode::Array;
	if (kind == EFrame::Element && parent == EFrame::Map)
	{
		// The map frame is looked up after the push, since growing the stack may have moved it.
		CFrame &map = _Frames[_Top - 1];
		if (map.Key.Type == CNode::Null)
			fail("a map entry with no key");
		// {"key": ..., then the members of the entry's record}.
		f.Value.Type = CNode::Object;
		f.Value.Names.emplace_back("key");
		f.Value.Items.push_back(std::move(map.Key));
		// Moving from the key leaves its Type as it was. Without this reset, the next entry would
		// pass the check for a missing key.
		map.Key.clear();
	}
	return true;
}

bool CJsonOutputStream::xmlEndNodeHeader()
{
	top().HeaderEnded = true;
	return true;
}

void CJsonOutputStream::slot(CFrame &f, const std::string *name)
{
	// A flat array needs just a comma between its values. In the other layout the line break comes
	// ahead of each item, the first included, because open() writes the bracket alone.
	if (f.Flat)
	{
		if (f.Written++ != 0)
			_Out.append(", ", 2);
		return;
	}
	if (f.Written++ != 0)
		_Out.append(",\n", 2);
	else
		_Out += '\n';
	indent(f.Depth + 1);
	if (name != nullptr)
	{
		appendJsonString(_Out, *name);
		_Out.append(": ", 2);
	}
}

// The caller has already written the indentation and name; depth is the level of the node itself,
// used for its closing bracket, and its items sit one level deeper.
void CJsonOutputStream::writeNode(const CNode &n, int depth)
{
	switch (n.Type)
	{
	case CNode::Null:
		_Out.append("null", 4);
		return;
	case CNode::Scalar:
	case CNode::FlatArray:
		_Out += n.Text;
		return;
	case CNode::Object:
	case CNode::Array:
		break;
	}
	const bool object = n.Type == CNode::Object;
	if (n.Items.empty())
	{
		_Out.append(object ? "{}" : "[]", 2);
		return;
	}
	// An array whose items are all scalars or null goes on one line, as in [1, null, 3]; one item
	// of another type spreads it over several lines.
	bool flat = !object;
	for (size_t i = 0; flat && i < n.Items.size(); ++i)
		flat = plain(n.Items[i]);
	if (flat)
	{
		_Out += '[';
		for (size_t i = 0; i < n.Items.size(); ++i)
		{
			if (i != 0)
				_Out.append(", ", 2);
			writeNode(n.Items[i], depth + 1);
		}
		_Out += ']';
		return;
	}
	_Out += object ? '{' : '[';
	for (size_t i = 0; i < n.Items.size(); ++i)
	{
		_Out.append(i != 0 ? ",\n" : "\n", i != 0 ? 2 : 1);
		indent(depth + 1);
		if (object)
		{
			appendJsonString(_Out, n.Names[i]);
			_Out.append(": ", 2);
		}
		writeNode(n.Items[i], depth + 1);
	}
	_Out += '\n';
	indent(depth);
	_Out += object ? '}' : ']';
}

bool CJsonOutputStream::inMapEntry(size_t i) const
{
	// The test i >= 2 keeps both lookups inside the stack: the frame, its element and the map take
	// three places.
	return i >= 2 && _Frames[i - 1].Kind == EFrame::Element && _Frames[i - 2].Kind == EFrame::Map;
}

void CJsonOutputStream::openSlot(size_t i)
{
	if (i == 0)
		return;
	CFrame &f = _Frames[i];
	CFrame &parent = _Frames[i - 1];
	// A nameless value of a map entry is its member "value".
	const std::string name = f.Name.empty() && inMapEntry(i) ? std::string("value") : f.Name;
	if (name.empty() && (parent.Kind == EFrame::Element || parent.Kind == EFrame::Key))
	{
		// The frame is its element's value: the element's text is its own.
		if (!parent.Open)
		{
			if (parent.Value.Type != CNode::Null)
				fail("an element with two values");
			openSlot(i - 1);
			parent.Open = true;
			parent.Transparent = true;
		}
		return;
	}
	const bool member = !name.empty() && name[0] != '[';
	// The text of "m[0]" would first need an opening bracket for "m" itself, and no frame stands
	// for that array.
	if (member && name.find('[') != std::string::npos)
		fail("a container inside an indexed member");
	// A record does not know its own bracket until it opens: the fields it holds, or the name of
	// the container now starting, decide between '{' and '['.
	const bool parentObject = (parent.Kind == EFrame::Record || parent.Kind == EFrame::Element) &&
	                          (parent.Value.Type == CNode::Object || member);
	// The parent opens first, which opens the frames around it in turn, and then writes the fields
	// it held. For a record with "id" and then a vector "items", this puts "id" in the text before
	// "items": [, in the order of the walk.
	open(i - 1, parentObject, false);
	flushPending(i - 1);
	if (member)
		parent.WrittenNames.push_back(name);
	slot(parent, member ? &name : nullptr);
}

void CJsonOutputStream::open(size_t i, bool object, bool flat)
{
	CFrame &f = _Frames[i];
	// The first call settles the bracket and the layout for good; later calls with other arguments
	// change nothing.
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
	if (v.Items.empty())
		return;
	// The frame must be open by now, since slot() relies on its layout. Names go to WrittenNames
	// as they are written, so that placeOf() can still refuse a repeat.
	for (size_t k = 0; k < v.Items.size(); ++k)
	{
		if (f.Object)
		{
			slot(f, &v.Names[k]);
			f.WrittenNames.push_back(v.Names[k]);
		}
		else
		{
			slot(f, nullptr);
		}
		writeNode(v.Items[k], f.Depth + 1);
	}
	// The type of the value stays, so fields that come after a container still join the same
	// object or array.
	v.Items.clear();
	v.Names.clear();
	// Text is handed on in pieces of about 1 MiB (1048576 bytes), which bounds what _Out gathers
	// between calls to the writer.
	if (_Out.size() >= (1u << 20))
		drain();
}

// Turns an array of plain items into its finished text: items "1" and "2" become "[1, 2]". Empty
// arrays and arrays with nested items are left alone for writeNode().
void CJsonOutputStream::flatten(CNode &n)
{
	if (n.Type != CNode::Array || n.Items.empty())
		return;
	for (const CNode &item : n.Items)
	{
		if (!plain(item))
			return;
	}
	// Kept in the frame's text, which keeps its room from one record to
	// the next: the node moved on holds a copy of it.
	std::string &text = _Flat;
	text.assign(1, '[');
	for (size_t i = 0; i < n.Items.size(); ++i)
	{
		if (i != 0)
			text.append(", ", 2);
		if (n.Items[i].Type == CNode::Null)
			text.append("null", 4);
		else
			text += n.Items[i].Text;
	}
	text += ']';
	n.Items.clear();
	n.Type = CNode::FlatArray;
	n.Text = text;
}

// An open frame already has its start in the text, so only its remaining items and its closing
// bracket are due. A frame that never opened passes its value on whole.
void CJsonOutputStream::deliver(size_t i)
{
	CFrame &f = _Frames[i];
	CFrame &parent = _Frames[i - 1];
	if (f.Kind == EFrame::Skip)
		return;
	if (f.Open)
	{
		if (f.Transparent)
			return;
		flushPending(i);
		if (f.Flat)
		{
			_Out += ']';
		}
		else
		{
			_Out += '\n';
			indent(f.Depth);
			_Out += f.Object ? '}' : ']';
		}
		if (_Out.size() >= (1u << 20))
			drain();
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
		// A record with indexed fields only, such as three coordinates, is kept as one string
		// instead of a node for each number.
		flatten(f.Value);
		place(parent, f.Name.empty() && inMapEntry(i) ? "value" : f.Name.c_str(), std::move(f.Value));
		return;
	case EFrame::Vector:
	case EFrame::Map:
		place(parent, f.Name.empty() && inMapEntry(i) ? "value" : f.Name.c_str(), std::move(f.Value));
		return;
	case EFrame::Links:
	{
		// Each element's members join the element of the same index.
		CNode *target = nullptr;
		// The named array must still be whole in the parent's value, which is why "clusters" and
		// the frames after it are held back at the top level.
		for (size_t k = 0; k < parent.Value.Names.size(); ++k)
		{
			if (parent.Value.Names[k] == f.Name)
				target = &parent.Value.Items[k];
		}
		if (target == nullptr || target->Type != CNode::Array || target->Items.size() != f.Value.Items.size())
			fail("links to \"" + f.Name + "\" that do not match its elements");
		// Elements are matched by position: the members of links element 1 are added to element 1
		// of the named array, after its own, and a member name found in both is an error.
		for (size_t k = 0; k < f.Value.Items.size(); ++k)
		{
			CNode &into = target->Items[k];
			CNode &extra = f.Value.Items[k];
			if (extra.Type != CNode::Object || into.Type != CNode::Object)
				fail("links to \"" + f.Name + "\" that are not records");
			for (size_t m = 0; m < extra.Names.size(); ++m)
			{
				for (const std::string &n : into.Names)
				{
					if (n == extra.Names[m])
						fail("\"" + n + "\" of \"" + f.Name + "\" written twice");
				}
				into.Names.push_back(extra.Names[m]);
				into.Items.push_back(std::move(extra.Items[m]));
			}
		}
		// Frames that begin from here on can go straight to the text. The held array is written
		// when the next container opens the root, or by finish().
		if (i - 1 == 0)
			parent.HoldChildren = false;
		return;
	}
	case EFrame::Element:
	{
		const bool entry = parent.Kind == EFrame::Map;
		// A map entry starts with its key as the first item, so a single item means that no value
		// followed.
		if (f.Value.Type == CNode::Null || (entry && f.Value.Items.size() == 1))
			fail("an element with no value");
		// A held container gathers its elements in memory, since nothing around it may be written
		// yet.
		if (parent.Held)
		{
			parent.Value.Items.push_back(std::move(f.Value));
			return;
		}
		// Has an effect for the first element only: if that one is plain, the whole container is
		// laid out on one line.
		open(i - 1, false, plain(f.Value));
		flushPending(i - 1);
		slot(parent, nullptr);
		writeNode(f.Value, parent.Depth + 1);
		if (_Out.size() >= (1u << 20))
			drain();
		return;
	}
	case EFrame::Key:
		if (f.Value.Type == CNode::Null)
			fail("a key with no value");
		// The key waits in the map's frame until the next "ELM" node takes it as the first member
		// of its entry.
		parent.Key = std::move(f.Value);
		return;
	}
}

bool CJsonOutputStream::xmlCloseNode()
{
	if (_Top == 0)
		fail("a node closed that was not open");
	// The frame is delivered while still on the stack, so an error raised there names it in its
	// path.
	deliver(_Top);
	--_Top;
	return true;
}

bool CJsonOutputStream::finish()
{
	if (_Top != 0)
		fail("the walk ended inside a node");
	// To be called once, since a second call would append another ending to the text.
	_Finished = true;
	// A walk that wrote nothing gives {} on one line. Otherwise open() does nothing if a container
	// already opened the root, and the members still held are written before the closing brace.
	if (_Frames[0].Value.Items.empty() && !_Frames[0].Open)
	{
		_Out.append("{}\n", 3);
		drain();
		return !_WriterFailed;
	}
	open(0, true, false);
	flushPending(0);
	_Out.append("\n}\n", 3);
	drain();
	return !_WriterFailed;
}

} // namespace IGKIT
