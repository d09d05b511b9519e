#include "misc/field_list.h"


namespace KVMISC {

namespace {

const char *const TypeNames[] = {"bool",   "int8",   "uint8", "int16",  "uint16", "int32",    "uint32", "int64",
                                 "uint64", "float",  "double", "char",  "string", "string16", "sequence", "map"};

} // namespace

std::string joinFieldPath(const std::string &path, const std::string &name)
{
	if (name.empty())
		return path;
	if (path.empty() || name[0] == '[')
		return path + name;
	return path + "." + name;
}

const char *fieldTypeName(TFieldType type)
{
	return TypeNames[static_cast<int>(type)];
}

CFieldListStream::CFieldListStream() : IStream(false)
{
	_XmlMode = true;
	_Frames.push_back(CFrame());
}

void CFieldListStream::add(TFieldType type)
{
	const CFrame &top = _Frames.back();
	if (top.Version || top.InHeader || top.Container)
		return;
	_Fields.push_back({_Path, type, top.Kind});
}

void CFieldListStream::serialize(std::string &)
{
	add(FieldString);
}

void CFieldListStream::serialize(string16 &)
{
	add(FieldString16);
}

void CFieldListStream::serializeBuffer(uint8_t *, uint32_t)
{
	// A raw block is listed by the operation that gave it.
}

void CFieldListStream::xmlFieldName(const char *name)
{
	_Path = joinFieldPath(_Frames.back().Path, name);
}

void CFieldListStream::xmlRecordVersion(const char *kind, uint32_t)
{
	_Kind = kind;
}

bool CFieldListStream::xmlBeginTypedNode(TXmlNode node)
{
	CFrame &top = _Frames.back();
	CFrame frame;
	frame.Path = _Path;
	frame.Kind = top.Kind;
	switch (node)
	{
	case TXmlNode::Version:
	case TXmlNode::Check:
		// The record whose version this is takes its kind from here on.
		if (node == TXmlNode::Version && !_Kind.empty())
			top.Kind = _Kind;
		_Kind.clear();
		frame.Version = true;
		frame.Path = top.Path;
		break;
	case TXmlNode::Vector:
	case TXmlNode::Map:
	case TXmlNode::Links:
		// The link table ties records of two sequences together: it is the
		// portals of each cluster, not a field of its own.
		if (!top.Container && !top.InHeader && !top.Version && node != TXmlNode::Links)
			_Fields.push_back({_Path, node == TXmlNode::Map ? FieldMap : FieldSequence, top.Kind});
		frame.Container = true;
		frame.InHeader = true;
		break;
	case TXmlNode::Element:
	case TXmlNode::Key:
	case TXmlNode::Record:
		// A record stored as a field: its own fields are listed under it.
		frame.Container = top.Container;
		break;
	}
	_Frames.push_back(frame);
	return true;
}

bool CFieldListStream::xmlEndNodeHeader()
{
	_Frames.back().InHeader = false;
	return true;
}

bool CFieldListStream::xmlCloseNode()
{
	if (_Frames.size() > 1)
		_Frames.pop_back();
	_Path = _Frames.back().Path;
	return true;
}

} // namespace KVMISC
