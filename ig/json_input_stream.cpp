/*
 * Lets code that reads records from a stream read them from a JSON document instead. The reading
 * code opens and closes nodes, and each open node is a frame on a stack, holding its JSON value
 * and marks for the members asked for. A field name is set first and used up by the value or
 * container that follows; counts and versions, which the document does not spell out, are answered
 * from array sizes and from the version announced for the record. Members left unread are set
 * aside when their object closes, since a later walk over links may still ask for them, so finish
 * must be called last to report those that remain.
 */
#include "ig/json_input_stream.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace KVIG {

namespace {

std::string typeName(const json &j) { return j.type_name(); }

// "nameTable" as "name table".
std::string words(const std::string &name)
{
	std::string w;
	for (char c : name)
	{
		if (std::isupper(static_cast<unsigned char>(c)))
		{
			w += ' ';
			w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		}
		else
		{
			w += c;
		}
	}
	return w;
}

// What one entry of a map is called: "grid set" for "gridSets", "name
// table entry" for "nameTable"; its key: "grid set key", "name table key".
std::string entryNoun(const std::string &map)
{
	const std::string w = words(map);
	return !w.empty() && w.back() == 's' ? w.substr(0, w.size() - 1) : w + " entry";
}

std::string keyNoun(const std::string &map)
{
	const std::string w = words(map);
	return (!w.empty() && w.back() == 's' ? w.substr(0, w.size() - 1) : w) + " key";
}

// A key as its messages quote it: the string it gives, else its JSON text.
std::string keyText(const json &key)
{
	// Decoding matters to the duplicate check: "A" and {"bytes": "41"} give the same text and so
	// count as one key.
	return key.is_string() || key.is_object() ? stringFromJson(key) : key.dump();
}

} // namespace

// Unlike floatFromJson, this has no spelling for the bits of a NaN; only its sign can be given.
double doubleFromJson(const json &j)
{
	if (j.is_number())
		return j.get<double>();
	if (j.is_string())
	{
		const std::string &s = j.get_ref<const std::string &>();
		if (s == "inf")
			return std::numeric_limits<double>::infinity();
		if (s == "-inf")
			return -std::numeric_limits<double>::infinity();
		if (s == "nan")
			return std::numeric_limits<double>::quiet_NaN();
		if (s == "-nan")
			return -std::numeric_limits<double>::quiet_NaN();
		rangeError(j, "\"" + s + "\" is not a number: use a number, \"inf\", \"-inf\", \"nan\" or \"-nan\"");
	}
	typeError(j, "must be a number, but is " + typeName(j));
}

namespace {

const json &arrayValue(const json &j)
{
	if (!j.is_array())
		typeError(j, "must be an array, but is " + typeName(j));
	return j;
}

} // namespace

// Marks a member by its position in the object. The first 64 positions fit in one word and need no
// allocation; position 70 grows High to 7 entries and sets the last, High[6].
void CJsonInputStream::CAsked::mark(size_t i)
{
	if (i < 64)
	{
		Low |= uint64_t(1) << i;
		return;
	}
	if (High.size() <= i - 64)
		High.resize(i - 63);
	High[i - 64] = true;
}

bool CJsonInputStream::CAsked::has(size_t i) const
{
	if (i < 64)
		return (Low >> i) & 1;
	// A position past the end of High was never marked.
	return i - 64 < High.size() && High[i - 64];
}

CJsonInputStream::CJsonInputStream(const json &document) : IStream(true)
{
	// Structured mode: the records name their fields, and no window is ever
	// lent, so every value reaches the operations below.
	_XmlMode = true;
	_Frames.reserve(32);
	// The bottom frame is the document itself. xmlCloseNode refuses to pop it; finish closes it.
	// The reserve above is no limit on depth, so a reference to a frame must not be used after
	// another is pushed.
	_Frames.emplace_back(EFrame::Record, &document);
}

// For misuse by the reading code, such as nodes out of order. Faults in the document are raised as
// json exceptions with a pointer instead.
void CJsonInputStream::fail(const std::string &what) const
{
	throw std::logic_error("JSON form: " + what);
}

// Looks the member up without reading it, which marks it as asked for, so that finish does not
// call it unknown.
void CJsonInputStream::skipMember(const char *name)
{
	_Name = name;
	take();
}

bool CJsonInputStream::readingLinks() const
{
	for (const CFrame &f : _Frames)
	{
		if (f.Kind == EFrame::Links)
			return true;
	}
	return false;
}

// Finds what name means within frame, or null when the document lacks it. A null frame value gives
// null for its named members too, so a whole absent record can be walked. On the way it notes the
// member's position in Asked and the array indexes in Indexed, which closeFrame checks.
const json *CJsonInputStream::resolve(CFrame &frame, const char *name)
{
	const json *target = frame.Value;
	if (name == nullptr || *name == '\0')
	{
		// A plain value as the value of a map entry; an element itself.
		if (frame.Kind == EFrame::Element && frame.Entry != nullptr)
			name = "value";
		else if (frame.Kind == EFrame::Element || frame.Kind == EFrame::Key)
			return target;
		else
			fail("a value without a name");
	}
	// "member", "member[i]...", or "[i]..." for the elements of an array.
	const char *open = std::strchr(name, '[');
	const size_t memberLength = open != nullptr ? static_cast<size_t>(open - name) : std::strlen(name);
	if (memberLength != 0)
	{
		if (target == nullptr)
			return nullptr;
		if (!target->is_object())
			typeError(*target, "must be an object, but is " + typeName(*target));
		// Searched by hand because the position is needed for the mark as well as the value.
		// Positions stay valid as long as the document is not changed during the walk.
		const json::object_t &members = target->get_ref<const json::object_t &>();
		const json *found = nullptr;
		size_t place = 0;
		for (auto it = members.begin(); it != members.end(); ++it, ++place)
		{
			if (it->first.size() == memberLength && std::memcmp(it->first.data(), name, memberLength) == 0)
			{
				found = &it->second;
				break;
			}
		}
		if (found == nullptr)
			return nullptr;
		frame.Asked.mark(place);
		target = found;
	}
	// Each round goes one array deeper: "m[1][2]" takes element 1 of m, then element 2 of that.
	for (const char *p = open; p != nullptr && *p == '[';)
	{
		char *end = nullptr;
		const unsigned long index = std::strtoul(p + 1, &end, 10);
		if (end == p + 1 || *end != ']' || index > 0xFFFFu)
			fail(std::string("bad field name \"") + name + "\"");
		p = end + 1;
		if (*p != '\0' && *p != '[')
			fail(std::string("bad field name \"") + name + "\"");
		if (target == nullptr)
			return nullptr;
		arrayValue(*target);
		// The count is checked when the frame closes: a missing value is
		// reported as the array's wrong count, not as the value's absence.
		bool known = false;
		// One entry per array, with the highest index asked: reading [0], [1] and [2] leaves 2,
		// and closeFrame then wants 3 values.
		for (auto &indexed : frame.Indexed)
		{
			if (indexed.first == target)
			{
				indexed.second = std::max<size_t>(indexed.second, index);
				known = true;
			}
		}
		if (!known)
			frame.Indexed.emplace_back(target, index);
		if (index >= target->size())
			return nullptr;
		target = &(*target)[index];
	}
	return target;
}

const json *CJsonInputStream::take()
{
	const char *name = _Name;
	// Cleared even when nothing is found, so that the name of an absent value cannot pass to the
	// next one.
	_Name = nullptr;
	const json *v = resolve(_Frames.back(), name);
	if (v != nullptr)
		_Last = v;
	return v;
}

const json *CJsonInputStream::value()
{
	const CFrame &top = _Frames.back();
	// The form keeps no check records: the value read is left as it is,
	// the one the reading code expects.
	if (top.Kind == EFrame::Check)
		return nullptr;
	// readInteger answers these frames itself before it comes here, so this is a read of some
	// other type where only an integer fits.
	if (top.Kind == EFrame::Version || ((top.Kind == EFrame::Vector || top.Kind == EFrame::Map) && !top.HeaderEnded))
		fail("a value where a count or a version is read");
	if (top.Kind == EFrame::Vector || top.Kind == EFrame::Map || top.Kind == EFrame::Links)
		fail("a value outside the elements of a container");
	return take();
}

// The top frame decides what an integer means: a version inside a version node, the array's size
// inside a container's open header, and otherwise the named value.
template <class T>
void CJsonInputStream::readInteger(T &v)
{
	CFrame &top = _Frames.back();
	// With version 300, a one-byte read gets 255 and the wider read after it gets 300; version 3
	// fits the byte and is given at once.
	if (top.Kind == EFrame::Version)
	{
		// The one byte, or 255 and the whole version after it.
		v = static_cast<T>(sizeof(T) == 1 && top.Version >= 255 ? 255 : top.Version);
		return;
	}
	if ((top.Kind == EFrame::Vector || top.Kind == EFrame::Map) && !top.HeaderEnded)
	{
		_Name = nullptr;
		// An absent container counts as empty, so the reading code asks for no elements.
		const size_t count = top.Value != nullptr ? top.Value->size() : 0;
		if (count > static_cast<size_t>(std::numeric_limits<T>::max()) || count > size_t(INT32_MAX))
			rangeError(*top.Value, "holds more values than a stored count can give");
		v = static_cast<T>(count);
		return;
	}
	const json *j = value();
	if (j == nullptr)
	{
		noteAbsent(&v);
		return;
	}
	const int64_t low = static_cast<int64_t>(std::numeric_limits<T>::min());
	// A uint64_t takes the integers JSON parsers keep exactly, up to INT64_MAX.
	const int64_t high = std::is_unsigned<T>::value && sizeof(T) == 8
	                         ? INT64_MAX
	                         : static_cast<int64_t>(std::numeric_limits<T>::max());
	v = static_cast<T>(integer(*j, low, high));
}

void CJsonInputStream::serialize(int64_t &v) { readInteger(v); }
void CJsonInputStream::serialize(uint64_t &v) { readInteger(v); }
void CJsonInputStream::serialize(int32_t &v) { readInteger(v); }
void CJsonInputStream::serialize(uint32_t &v) { readInteger(v); }
void CJsonInputStream::serialize(int16_t &v) { readInteger(v); }
void CJsonInputStream::serialize(uint16_t &v) { readInteger(v); }
void CJsonInputStream::serialize(int8_t &v) { readInteger(v); }
void CJsonInputStream::serialize(uint8_t &v) { readInteger(v); }

// The range is written out because the signedness of char differs between platforms, and the
// document must read the same on each.
void CJsonInputStream::serialize(char &v)
{
	if (const json *j = value())
		v = static_cast<char>(integer(*j, -128, 127));
	else
		noteAbsent(&v);
}

void CJsonInputStream::serialize(bool &v)
{
	const json *j = value();
	if (j == nullptr)
	{
		noteAbsent(&v);
		return;
	}
	if (!j->is_number())
	{
		v = boolean(*j);
		return;
	}
	// A stored byte other than 0 and 1, which reads as true.
	const int64_t byte = integer(*j, 0, 255);
	// The byte is filed under the address of v, so v must be the field in its lasting place, not a
	// temporary. A 2 reads as true and is recorded; 0 and 1 are not.
	v = byte != 0;
	if (byte > 1 && _BoolBytes != nullptr)
		(*_BoolBytes)[&v] = static_cast<uint8_t>(byte);
}

void CJsonInputStream::serializeBit(bool &bit) { serialize(bit); }

void CJsonInputStream::serialize(float &v)
{
	if (const json *j = value())
		v = floatFromJson(*j);
	else
		noteAbsent(&v);
}

void CJsonInputStream::serialize(double &v)
{
	if (const json *j = value())
		v = doubleFromJson(*j);
	else
		noteAbsent(&v);
}

void CJsonInputStream::serialize(std::string &s)
{
	if (const json *j = value())
		s = stringFromJson(*j);
	else
		noteAbsent(&s);
}

// The text is an array of 16-bit units, taken as they are, so unpaired surrogates survive. s
// changes only once every unit has been read.
void CJsonInputStream::serialize(KVMISC::string16 &s)
{
	const json *j = value();
	if (j == nullptr)
		return;
	KVMISC::string16 units;
	for (const json &unit : arrayValue(*j))
		units += static_cast<char16_t>(integer(unit, 0, 0xFFFF));
	s = std::move(units);
}

// Takes the whole array as one named value, without a container node. v is replaced only after
// every element has passed its check.
template <class T>
void CJsonInputStream::readArray(std::vector<T> &v)
{
	const json *j = value();
	if (j == nullptr)
		return;
	std::vector<T> values;
	values.reserve(arrayValue(*j).size());
	for (const json &e : *j)
	{
		if constexpr (std::is_same<T, bool>::value)
			values.push_back(boolean(e));
		else
			values.push_back(static_cast<T>(integer(e, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
	}
	v = std::move(values);
}

void CJsonInputStream::serializeContainer(std::vector<bool> &v) { readArray(v); }
void CJsonInputStream::serializeContainer(std::vector<int8_t> &v) { readArray(v); }
void CJsonInputStream::serializeContainer(std::vector<uint8_t> &v) { readArray(v); }

void CJsonInputStream::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	const json *j = value();
	if (j == nullptr)
		return;
	// The size is checked before anything is written, so the loop stays within length bytes. A bad
	// value midway leaves the earlier bytes written.
	if (arrayValue(*j).size() != length)
		rangeError(*j, "must hold " + std::to_string(length) + " values, not " + std::to_string(j->size()));
	for (uint32_t i = 0; i < length; ++i)
		buffer[i] = static_cast<uint8_t>(integer((*j)[i], 0, 255));
}

// Keeps the pointer, not a copy: the text must live until the name is used.
void CJsonInputStream::xmlFieldName(const char *name) { _Name = name; }

void CJsonInputStream::xmlRecordVersion(const char *kind, uint32_t currentVersion)
{
	_VersionGiven = true;
	_NextVersion = currentVersion;
	// The form's one shorthand: a cell of three values is the cell of
	// version 0, without its fourth value.
	const json *cell = _Frames.back().Value;
	// Looks at the top frame, so the cell's own node must be open by now. Announced as version 0,
	// a cell of three closes without error when [2] is the highest index asked.
	if (std::strcmp(kind, "surface cell") == 0 && cell != nullptr)
	{
		const size_t n = arrayValue(*cell).size();
		if (n != 3 && n != 4)
			rangeError(*cell, "a cell holds 3 or 4 values, not " + std::to_string(n));
		if (n == 3)
			_NextVersion = 0;
	}
}

bool CJsonInputStream::xmlBeginTypedNode(KVMISC::TXmlNode node)
{
	// Check records belong to the binary form only: what was named stays
	// named for the value after the record.
	if (node == KVMISC::TXmlNode::Check)
	{
		_Frames.emplace_back(EFrame::Check, nullptr);
		return true;
	}
	const char *name = _Name;
	_Name = nullptr;
	CFrame &top = _Frames.back();
	if (node == KVMISC::TXmlNode::Version)
	{
		// Each version node needs its own xmlRecordVersion call before it; the flag is dropped
		// here so that an old version is not used twice.
		if (!_VersionGiven)
			fail("a version record without the kind of its record");
		_VersionGiven = false;
		_Frames.emplace_back(EFrame::Version, nullptr);
		_Frames.back().Version = _NextVersion;
		return true;
	}
	if (node == KVMISC::TXmlNode::Record)
	{
		// The frame is pushed even when the record is absent, so that opening and closing stay in
		// step.
		const json *v = resolve(top, name);
		_Frames.emplace_back(EFrame::Record, v);
		return true;
	}
	const bool vector = node == KVMISC::TXmlNode::Vector;
	const bool map = node == KVMISC::TXmlNode::Map;
	const bool links = node == KVMISC::TXmlNode::Links;
	if (vector || map || links)
	{
		const json *v = resolve(top, name);
		if (v != nullptr)
			arrayValue(*v);
		_Frames.emplace_back(vector ? EFrame::Vector : map ? EFrame::Map : EFrame::Links, v);
		if (name != nullptr)
			_Frames.back().Name = name;
		return true;
	}
	if (node == KVMISC::TXmlNode::Key)
	{
		// A map entry is read in two steps, its key and then its element. The key moves Next on
		// and leaves the entry in Entry for the element to pick up.
		if (top.Kind != EFrame::Map || top.Value == nullptr || top.Next >= top.Value->size())
			fail("a key outside the entries of a map");
		const json &entry = (*top.Value)[top.Next++];
		if (!entry.is_object())
			typeError(entry, "must be an object, but is " + typeName(entry));
		const json::object_t &members = entry.get_ref<const json::object_t &>();
		const json *key = nullptr;
		size_t place = 0;
		for (auto it = members.begin(); it != members.end(); ++it, ++place)
		{
			if (it->first == "key")
			{
				key = &it->second;
				break;
			}
		}
		if (key == nullptr)
			rangeError(entry, "a " + entryNoun(top.Name) + " needs its \"key\"");
		top.Entry = &entry;
		top.EntryAsked = CAsked();
		// The position of "key" starts out marked, as it is read here and not through resolve;
		// otherwise finish would report it as unknown.
		top.EntryAsked.mark(place);
		_Frames.emplace_back(EFrame::Key, key);
		return true;
	}
	if (node == KVMISC::TXmlNode::Element)
	{
		if (top.Kind == EFrame::Map)
		{
			if (top.Entry == nullptr)
				fail("a map entry without its key");
			CFrame element(EFrame::Element, top.Entry);
			element.Entry = top.Entry;
			element.Asked = std::move(top.EntryAsked);
			// The entry is used up, so a second element without a new key fails above.
			top.Entry = nullptr;
			_Frames.push_back(std::move(element));
			return true;
		}
		if (top.Kind != EFrame::Vector && top.Kind != EFrame::Links)
			fail("an element outside a container");
		// Past the end of the array the element is absent rather than an error.
		const json *v = top.Value != nullptr && top.Next < top.Value->size() ? &(*top.Value)[top.Next] : nullptr;
		++top.Next;
		CFrame element(EFrame::Element, v);
		// An element read again: what it read the first time counts.
		auto unread = v != nullptr && top.Kind == EFrame::Links ? _UnreadPlace.find(v) : _UnreadPlace.end();
		// Goes on from the marks of the earlier walk. If that walk left only member 4 unread and
		// this one asks for it, closeFrame stores the joined marks back in the same place and
		// finish finds nothing left.
		if (unread != _UnreadPlace.end())
		{
			element.Unread = unread->second;
			element.Asked = _Unread[unread->second].Asked;
		}
		else if (v != nullptr && top.Kind == EFrame::Links)
		{
			// The first walk read every member it has: a cluster without
			// "portals", say. None is left to be unknown.
			element.ReadBefore = true;
		}
		_Frames.push_back(std::move(element));
		return true;
	}
	fail(std::string("unknown node \"") + KVMISC::xmlNodeName(node) + "\"");
}

bool CJsonInputStream::xmlEndNodeHeader()
{
	// From here on an integer read in this container is no longer answered with its count.
	_Frames.back().HeaderEnded = true;
	return true;
}

void CJsonInputStream::closeFrame(CFrame &frame)
{
	for (const auto &indexed : frame.Indexed)
	{
		// With 3 as the highest index asked, the array must hold exactly 4 values: one of 3 is too
		// short and one of 5 holds a value nobody read.
		const size_t wanted = indexed.second + 1;
		if (indexed.first->size() != wanted)
			rangeError(*indexed.first, "must hold " + std::to_string(wanted) + " values, not " +
			                               std::to_string(indexed.first->size()));
	}
	if (frame.Value == nullptr || !frame.Value->is_object() || frame.ReadBefore)
		return;
	// SIZE_MAX means the object has not been set aside before.
	if (frame.Unread != SIZE_MAX)
	{
		_Unread[frame.Unread].Asked = std::move(frame.Asked);
		return;
	}
	for (size_t i = 0; i < frame.Value->size(); ++i)
	{
		// One unread member is enough to set the object aside with its marks. The place is taken
		// from the size before the push, so it is the index of the new entry.
		if (!frame.Asked.has(i))
		{
			_UnreadPlace[frame.Value] = _Unread.size();
			_Unread.push_back(CUnread{frame.Value, std::move(frame.Asked)});
			return;
		}
	}
}

bool CJsonInputStream::xmlCloseNode()
{
	if (_Frames.size() <= 1)
		fail("a node closed that was not open");
	CFrame done = std::move(_Frames.back());
	_Frames.pop_back();
	switch (done.Kind)
	{
	case EFrame::Record:
	case EFrame::Element:
		closeFrame(done);
		break;
	case EFrame::Key:
	{
		// The key's frame is already popped, so the top is the map it belongs to.
		CFrame &map = _Frames.back();
		if (done.Value != nullptr && !map.Keys.insert(keyText(*done.Value)).second)
			rangeError(*done.Value, keyNoun(map.Name) + " \"" + keyText(*done.Value) + "\" given twice");
		break;
	}
	case EFrame::Vector:
	case EFrame::Map:
	case EFrame::Links:
	case EFrame::Version:
	case EFrame::Check:
		break;
	}
	return true;
}

void CJsonInputStream::finish()
{
	if (_Frames.size() != 1)
		fail("the walk ended inside a node");
	// Closing the document's own frame may add it to the unread list, so this has to come before
	// the loop.
	closeFrame(_Frames.front());
	for (const CUnread &u : _Unread)
	{
		size_t place = 0;
		for (auto it = u.Object->begin(); it != u.Object->end(); ++it, ++place)
		{
			// Objects are checked in the order they were first set aside, so an inner one is
			// reported before the one around it. An object whose members were all read later
			// passes.
			if (!u.Asked.has(place))
				rangeError(it.value(), "unknown member \"" + it.key() + "\"");
		}
	}
}

} // namespace KVIG
