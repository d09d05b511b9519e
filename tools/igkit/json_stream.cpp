#include "tools/igkit/json_stream.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace IGKIT {

CJsonOutputStream::CJsonOutputStream() : IStream(false)
{
	// Structured mode: the records name their fields, and no window is ever
	// lent, so every value reaches the operations below.
	_XmlMode = true;
	_Frames.emplace_back(EFrame::Record, "");
	_Frames.back().Value = json::object();
}

void CJsonOutputStream::fail(const std::string &what) const
{
	std::string path;
	for (const CFrame &f : _Frames)
	{
		if (!f.Name.empty())
			path += (path.empty() || f.Name[0] == '[' ? "" : ".") + f.Name;
	}
	throw std::logic_error("JSON form: " + what + (path.empty() ? "" : " in " + path));
}

void CJsonOutputStream::place(CFrame &frame, const char *name, json value)
{
	json *target = &frame.Value;
	if (name != nullptr && *name != '\0')
	{
		// "member", "member[i]...", or "[i]..." for the elements of an array.
		const char *open = std::strchr(name, '[');
		const size_t memberLength = open != nullptr ? static_cast<size_t>(open - name) : std::strlen(name);
		if (memberLength != 0)
		{
			if (!target->is_null() && !target->is_object())
				fail(std::string("member \"") + name + "\" among indexed values");
			target = &(*target)[std::string(name, memberLength)];
		}
		for (const char *p = open; p != nullptr && *p == '['; )
		{
			char *end = nullptr;
			const unsigned long index = std::strtoul(p + 1, &end, 10);
			// Indices name the components of small fixed arrays: a large
			// one is a mistake, not a reason to grow an array that far.
			if (end == p + 1 || *end != ']' || index > 0xFFFFu)
				fail(std::string("bad field name \"") + name + "\"");
			if (!target->is_null() && !target->is_array())
				fail(std::string("index \"") + name + "\" among named values");
			target = &(*target)[static_cast<size_t>(index)];
			p = end + 1;
			if (*p != '\0' && *p != '[')
				fail(std::string("bad field name \"") + name + "\"");
		}
	}
	else if (frame.Kind != EFrame::Element && frame.Kind != EFrame::Key)
	{
		fail("a value without a name");
	}
	if (!target->is_null())
		fail(std::string("\"") + (name != nullptr ? name : "") + "\" written twice");
	*target = std::move(value);
}

void CJsonOutputStream::put(json value)
{
	const char *name = _Name;
	_Name = nullptr;
	CFrame &top = _Frames.back();
	switch (top.Kind)
	{
	case EFrame::Skip:
		return;
	case EFrame::Vector:
	case EFrame::Map:
	case EFrame::Links:
		// The count ahead of the elements; the array itself has it.
		if (!top.HeaderEnded)
			return;
		fail("a value outside the elements of a container");
	case EFrame::Record:
	case EFrame::Element:
	case EFrame::Key:
		place(top, name, std::move(value));
		return;
	}
}

void CJsonOutputStream::serialize(KVMISC::string16 &s)
{
	json::array_t units;
	units.reserve(s.size());
	for (char16_t c : s)
		units.emplace_back(static_cast<uint16_t>(c));
	put(json(std::move(units)));
}

void CJsonOutputStream::serialize(std::string &s) { put(stringToJson(s)); }
void CJsonOutputStream::serialize(char &v) { put(static_cast<int>(v)); }
void CJsonOutputStream::serialize(bool &v) { put(v); }
void CJsonOutputStream::serializeBit(bool &bit) { put(bit); }
void CJsonOutputStream::serialize(float &v) { put(floatToJson(v)); }
void CJsonOutputStream::serialize(int64_t &v) { put(v); }
void CJsonOutputStream::serialize(uint64_t &v) { put(v); }
void CJsonOutputStream::serialize(int32_t &v) { put(v); }
void CJsonOutputStream::serialize(uint32_t &v) { put(v); }
void CJsonOutputStream::serialize(int16_t &v) { put(v); }
void CJsonOutputStream::serialize(uint16_t &v) { put(v); }
void CJsonOutputStream::serialize(int8_t &v) { put(v); }
void CJsonOutputStream::serialize(uint8_t &v) { put(v); }

void CJsonOutputStream::serialize(double &v)
{
	// JSON has no number for these; they take the strings of the floats.
	if (std::isnan(v))
		put(std::signbit(v) ? "-nan" : "nan");
	else if (std::isinf(v))
		put(v > 0 ? "inf" : "-inf");
	else
		put(v);
}

namespace {

// The elements first, then the array in one step: a value pushed onto an
// array of a diagnostics build revisits every element before it.
template <class Values>
json arrayOf(const Values &values)
{
	json::array_t a;
	a.reserve(values.size());
	for (const auto &v : values)
		a.emplace_back(v);
	return json(std::move(a));
}

} // namespace

void CJsonOutputStream::serializeContainer(std::vector<bool> &v) { put(arrayOf(v)); }
void CJsonOutputStream::serializeContainer(std::vector<int8_t> &v) { put(arrayOf(v)); }
void CJsonOutputStream::serializeContainer(std::vector<uint8_t> &v) { put(arrayOf(v)); }

void CJsonOutputStream::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	put(arrayOf(std::vector<uint8_t>(buffer, buffer + length)));
}

void CJsonOutputStream::xmlFieldName(const char *name) { _Name = name; }

bool CJsonOutputStream::xmlBeginNode(const char *node)
{
	const std::string name = _Name != nullptr ? _Name : "";
	EFrame kind;
	if (_Frames.back().Kind == EFrame::Skip || std::strcmp(node, "VERSION") == 0 || std::strcmp(node, "CHECK") == 0)
	{
		// What was named stays named for the value after the record.
		_Frames.emplace_back(EFrame::Skip, "");
		return true;
	}
	if (std::strcmp(node, "RECORD") == 0)
		kind = EFrame::Record;
	else if (std::strcmp(node, "VECTOR") == 0)
		kind = EFrame::Vector;
	else if (std::strcmp(node, "MAP") == 0)
		kind = EFrame::Map;
	else if (std::strcmp(node, "LINKS") == 0)
		kind = EFrame::Links;
	else if (std::strcmp(node, "ELM") == 0)
		kind = EFrame::Element;
	else if (std::strcmp(node, "KEY") == 0)
		kind = EFrame::Key;
	else
		fail(std::string("unknown node \"") + node + "\"");
	if ((kind == EFrame::Element || kind == EFrame::Key) != (_Frames.back().Kind == EFrame::Vector ||
	                                                         _Frames.back().Kind == EFrame::Map ||
	                                                         _Frames.back().Kind == EFrame::Links))
		fail(std::string("node \"") + node + "\" in the wrong place");
	if (kind == EFrame::Key && _Frames.back().Kind != EFrame::Map)
		fail("a key outside a map");
	_Name = nullptr;
	_Frames.emplace_back(kind, name);
	return true;
}

bool CJsonOutputStream::xmlEndNodeHeader()
{
	_Frames.back().HeaderEnded = true;
	return true;
}

bool CJsonOutputStream::xmlCloseNode()
{
	if (_Frames.size() <= 1)
		fail("a node closed that was not open");
	CFrame done = std::move(_Frames.back());
	_Frames.pop_back();
	CFrame &parent = _Frames.back();
	// A record that stored no field is an empty object.
	if (done.Value.is_null() && done.Kind == EFrame::Record)
		done.Value = json::object();
	switch (done.Kind)
	{
	case EFrame::Skip:
		break;
	case EFrame::Record:
		place(parent, done.Name.c_str(), std::move(done.Value));
		break;
	case EFrame::Vector:
	case EFrame::Map:
		place(parent, done.Name.c_str(), json(std::move(done.Elements)));
		break;
	case EFrame::Links:
	{
		// Each element's members join the element of the same index.
		auto it = parent.Value.is_object() ? parent.Value.find(done.Name) : parent.Value.end();
		if (it == parent.Value.end() || !it->is_array() || it->size() != done.Elements.size())
			fail("links to \"" + done.Name + "\" that do not match its elements");
		for (size_t i = 0; i < done.Elements.size(); ++i)
		{
			json &target = (*it)[i];
			json &extra = done.Elements[i];
			if (!extra.is_object() || !target.is_object())
				fail("links to \"" + done.Name + "\" that are not records");
			for (auto m = extra.begin(); m != extra.end(); ++m)
			{
				if (target.contains(m.key()))
					fail("\"" + m.key() + "\" of \"" + done.Name + "\" written twice");
				target[m.key()] = std::move(m.value());
			}
		}
		break;
	}
	case EFrame::Element:
		if (done.Value.is_null())
			fail("an element with no value");
		if (parent.Kind == EFrame::Map)
		{
			if (parent.Key.is_null())
				fail("a map entry with no key");
			// {"key": ..., then the members of the entry's record}.
			json entry = json::object();
			entry["key"] = std::move(parent.Key);
			parent.Key = json();
			if (done.Value.is_object())
			{
				for (auto m = done.Value.begin(); m != done.Value.end(); ++m)
				{
					if (m.key() == "key")
						fail("a map entry with a member \"key\"");
					entry[m.key()] = std::move(m.value());
				}
			}
			else
			{
				entry["value"] = std::move(done.Value);
			}
			parent.Elements.push_back(std::move(entry));
		}
		else
		{
			parent.Elements.push_back(std::move(done.Value));
		}
		break;
	case EFrame::Key:
		if (done.Value.is_null())
			fail("a key with no value");
		parent.Key = std::move(done.Value);
		break;
	}
	return true;
}

} // namespace IGKIT
