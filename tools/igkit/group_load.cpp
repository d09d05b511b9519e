#include "tools/igkit/group_load.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <set>

#include "misc/mem_stream.h"

namespace IGKIT {

namespace {

// The library checks string lengths against this with an assertion; igkit
// reads such strings without one and reports them instead.
const int32_t LongString = 1000000;

// A memory stream whose strings are read without the length assertion of
// the library's string operation (the same checks otherwise), so that a
// hostile file never stops igkit on an assertion report.
class CQuietMemStream : public KVMISC::CMemStream
{
public:
	CQuietMemStream(const uint8_t *data, uint32_t size, const std::string &name) : CMemStream(data, size, name) {}
	using CMemStream::serialize;

	void serialize(std::string &s) override
	{
		int32_t len = 0;
		serialize(len);
		checkCount(len, 1);
		s.resize(static_cast<size_t>(len));
		if (len != 0)
			serializeBuffer(reinterpret_cast<uint8_t *>(&s[0]), static_cast<uint32_t>(len));
	}
};

// What the tracking stream knows of the stored layout: the records and, for
// each, the items it stores in order for the versions read so far.
enum class ERecord
{
	Group,
	GridSet,
	Grid,
	Cell,
	NamedLight,
	NameEntry,
	Cluster,
	Plane,
	Portal,
	Point,
	Instance,
	Index,
	MapKey,
};

enum class EItem
{
	Value,   // one primitive value
	String,  // a string: length and characters
	Version, // a version record
	Check,   // the check value
	Vector,  // a container of Child records
	Map,     // a map of string keys and Child records
	Links,   // the link table: as many values as it takes
};

struct CItem
{
	EItem Kind;
	std::string Name;
	ERecord Child;
	// Version items: the newest version the reader knows, and what it is
	// the version of.
	uint32_t Newest;
	const char *What;
};

CItem value(const std::string &name) { return {EItem::Value, name, ERecord::Index, 0, ""}; }
CItem str(const std::string &name) { return {EItem::String, name, ERecord::Index, 0, ""}; }
CItem version(const std::string &name, uint32_t newest, const char *what)
{
	return {EItem::Version, name, ERecord::Index, newest, what};
}
CItem vector(const std::string &name, ERecord child) { return {EItem::Vector, name, child, 0, ""}; }
CItem map(const std::string &name, ERecord child) { return {EItem::Map, name, child, 0, ""}; }

void values(std::vector<CItem> &items, const std::string &name, int count)
{
	for (int i = 0; i < count; ++i)
		items.push_back(value(name + "[" + std::to_string(i) + "]"));
}

// The items of record r, given the versions its version records gave so far
// (in stored order). Items past an unread version are not listed yet.
std::vector<CItem> itemsOf(ERecord r, const std::vector<uint32_t> &versions)
{
	std::vector<CItem> items;
	switch (r)
	{
	case ERecord::Group:
	{
		items.push_back({EItem::Check, "", ERecord::Index, 0, ""});
		items.push_back(version("", KV3D::CInstanceGroup::CurrentVersion, "group"));
		if (versions.empty())
			break;
		const uint32_t v = versions[0];
		if (v >= 5)
			items.push_back(value("groupFlag"));
		if (v >= 4)
		{
			items.push_back(version("surfaceLighting", 0, "surface lighting"));
			values(items, "surfaceLighting.gridFactors", 2);
			items.push_back(map("surfaceLighting.gridSets", ERecord::GridSet));
		}
		if (v >= 3)
		{
			items.push_back(version("pointLights", 0, "point light set"));
			items.push_back(vector("pointLights.lights", ERecord::NamedLight));
			items.push_back(map("pointLights.nameTable", ERecord::NameEntry));
		}
		if (v >= 2)
			values(items, "groupPosition", 3);
		if (v >= 1)
		{
			items.push_back(vector("clusters", ERecord::Cluster));
			items.push_back(vector("portals", ERecord::Portal));
			items.push_back({EItem::Links, "", ERecord::Index, 0, ""});
		}
		items.push_back(vector("instances", ERecord::Instance));
		break;
	}
	case ERecord::GridSet:
		items.push_back(version("", 0, "grid set"));
		items.push_back(vector("grids", ERecord::Grid));
		break;
	case ERecord::Grid:
		items.push_back(version("", 0, "grid"));
		values(items, "origin", 2);
		items.push_back(value("width"));
		items.push_back(value("height"));
		items.push_back(vector("cells", ERecord::Cell));
		break;
	case ERecord::Cell:
		items.push_back(version("", 1, "surface cell"));
		if (versions.empty())
			break;
		if (versions[0] >= 1)
			items.push_back(value("[3]"));
		values(items, "", 3);
		break;
	case ERecord::NamedLight:
		items.push_back(version("", 0, "named light"));
		items.push_back(version("", 1, "point light"));
		if (versions.size() < 2)
			break;
		if (versions[1] >= 1)
		{
			items.push_back(value("type"));
			values(items, "spotDirection", 3);
			values(items, "spotAngles", 2);
		}
		values(items, "position", 3);
		values(items, "ambient", 4);
		values(items, "diffuse", 4);
		values(items, "specular", 4);
		values(items, "attenuation", 2);
		items.push_back(str("name"));
		values(items, "initialAmbient", 4);
		values(items, "initialDiffuse", 4);
		values(items, "initialSpecular", 4);
		break;
	case ERecord::NameEntry:
		items.push_back(value("first"));
		items.push_back(value("second"));
		break;
	case ERecord::Cluster:
		items.push_back(version("", 1, "cluster"));
		if (versions.empty())
			break;
		if (versions[0] >= 1)
			items.push_back(str("name"));
		items.push_back(vector("volume", ERecord::Plane));
		items.push_back(version("box", 0, "box"));
		values(items, "box[0]", 3);
		values(items, "box[1]", 3);
		values(items, "flags", 2);
		break;
	case ERecord::Plane:
		values(items, "", 4);
		break;
	case ERecord::Portal:
		items.push_back(version("", 0, "portal"));
		items.push_back(vector("polygon", ERecord::Point));
		items.push_back(str("name"));
		break;
	case ERecord::Point:
		values(items, "", 3);
		break;
	case ERecord::Instance:
	{
		items.push_back(version("", 4, "instance"));
		if (versions.empty())
			break;
		const uint32_t v = versions[0];
		if (v >= 4)
			items.push_back(value("lightValues[3]"));
		if (v >= 3)
		{
			items.push_back(value("lightFlags[1]"));
			items.push_back(value("lightFlags[0]"));
			items.push_back(value("lightFlags[2]"));
			values(items, "lightValues", 3);
		}
		if (v >= 2)
		{
			items.push_back(str("name"));
			items.push_back(value("flag"));
		}
		if (v >= 1)
			items.push_back(vector("clusters", ERecord::Index));
		items.push_back(str("shape"));
		values(items, "position", 3);
		values(items, "rotation", 4);
		values(items, "scale", 3);
		items.push_back(value("parent"));
		break;
	}
	case ERecord::Index:
		items.push_back(value(""));
		break;
	case ERecord::MapKey:
		items.push_back(str(""));
		break;
	}
	return items;
}

std::string join(const std::string &path, const std::string &name)
{
	if (name.empty())
		return path;
	if (path.empty() || name[0] == '[')
		return path + name;
	return path + "." + name;
}

// The section of the group an item of the group record belongs to.
std::string sectionOf(const std::string &item)
{
	if (item.empty())
		return "header";
	const size_t end = item.find_first_of(".[");
	const std::string first = item.substr(0, end);
	return first == "groupFlag" ? "header" : first;
}

// A reading stream over a file's bytes that follows the records as the
// library reads them: each raw transfer is a value of the current record,
// and the structured-mode hooks (on, since this stream sets the structured
// mode) mark where containers, their elements and version records begin and
// end. It offers the library no window, so every value passes through here.
class CTrackingStream : public KVMISC::IStream
{
public:
	CTrackingStream(const std::vector<uint8_t> &bytes, const std::string &name, CLoadResult &result,
	                bool keepOffsets)
		: IStream(true), _Bytes(bytes), _Name(name), _Result(result), _KeepOffsets(keepOffsets)
	{
		_XmlMode = true;
		_Frames.push_back(CFrame(EFrame::Record, ERecord::Group, ""));
	}
	using IStream::serialize;

	int32_t position() const override { return static_cast<int32_t>(_Pos); }
	std::string streamName() const override { return _Name; }
	int64_t bytesLeft() const override { return static_cast<int64_t>(_Bytes.size() - _Pos); }
	bool seek(int32_t, SeekOrigin) override { return false; }

	void serializeBuffer(uint8_t *buffer, uint32_t length) override
	{
		_ValueStart = _Pos;
		if (_InString == 0)
			beginValue(length);
		if (length > _Bytes.size() - _Pos)
		{
			_EndReached = true;
			throw KVMISC::EReadError(_Name);
		}
		if (length != 0)
			std::memcpy(buffer, _Bytes.data() + _Pos, length);
		_Pos += length;
	}

	void serializeBit(bool &bit) override
	{
		uint8_t byte = 0;
		serializeBuffer(&byte, 1);
		bit = byte != 0;
	}

	// The library's string, less its length assertion: a long string is
	// noted instead.
	void serialize(std::string &s) override
	{
		if (_InString == 0)
			beginItem(EItem::String);
		const uint64_t start = _Pos;
		++_InString;
		int32_t len = 0;
		serialize(len);
		checkCount(len, 1);
		if (len >= LongString)
		{
			_Result.Notes.push_back({"IG151", static_cast<int64_t>(start), _Path,
			                         "string of " + std::to_string(len) +
			                             " bytes: the engine's reader fails an assertion on 1000000 or more"});
		}
		s.resize(static_cast<size_t>(len));
		if (len != 0)
			serializeBuffer(reinterpret_cast<uint8_t *>(&s[0]), static_cast<uint32_t>(len));
		--_InString;
		CFrame &top = _Frames.back();
		if (top.Kind == EFrame::Record && top.Type == ERecord::MapKey)
			_LastKey = s;
	}

	bool xmlBeginNode(const char *name) override
	{
		const std::string node = name;
		CFrame &top = _Frames.back();
		if (node == "VERSION" || node == "CHECK")
		{
			const CItem item = beginItem(node == "VERSION" ? EItem::Version : EItem::Check);
			CFrame frame(node == "VERSION" ? EFrame::Version : EFrame::Check, ERecord::Index, _Path);
			frame.Start = _Pos;
			frame.Newest = item.Newest;
			frame.What = item.What;
			_Frames.push_back(frame);
		}
		else if (node == "VECTOR" || node == "MAP")
		{
			const CItem item = beginItem(node == "VECTOR" ? EItem::Vector : EItem::Map);
			CFrame frame(node == "VECTOR" ? EFrame::Vector : EFrame::Map, item.Child, _Path);
			frame.Name = item.Name;
			_Frames.push_back(frame);
		}
		else if (node == "ELM" || node == "KEY")
		{
			// Copies: the push below may move the parent frame.
			const EFrame parentKind = top.Kind;
			const bool inCells = top.InCells || (top.Kind == EFrame::Vector && top.Name == "cells");
			std::string path;
			ERecord type = top.Type;
			if (parentKind == EFrame::Vector)
			{
				path = top.Path + "[" + std::to_string(top.Next++) + "]";
			}
			else if (node == "KEY")
			{
				path = top.Path + "[" + std::to_string(top.Next) + "].key";
				type = ERecord::MapKey;
				_KeyStart = _Pos;
			}
			else
			{
				if (!top.Keys.insert(_LastKey).second)
				{
					_Result.Notes.push_back({"IG154", static_cast<int64_t>(_KeyStart),
					                         top.Path + "[" + std::to_string(top.Next) + "].key",
					                         "key \"" + _LastKey + "\" repeated: the entry read last wins"});
				}
				path = top.Path + "[" + std::to_string(top.Next++) + "]";
			}
			_Frames.push_back(CFrame(EFrame::Record, type, path));
			_Frames.back().InCells = inCells;
			remember(path, _Pos, inCells);
			_Path = path;
		}
		return true;
	}

	bool xmlCloseNode() override
	{
		if (_Frames.size() <= 1)
			return true;
		const CFrame done = _Frames.back();
		_Frames.pop_back();
		CFrame &parent = _Frames.back();
		if (done.Kind == EFrame::Version)
		{
			parent.Versions.push_back(storedVersion(done.Start));
			parent.Items = itemsOf(parent.Type, parent.Versions);
			if (_Frames.size() == 1 && parent.Versions.size() == 1)
				_Result.Version = parent.Versions[0];
		}
		else if (done.Kind == EFrame::Vector && _Frames.size() == 1 && done.Name == "clusters")
		{
			_ClusterCount = done.Count;
		}
		_Path = parent.Path;
		return true;
	}

	// Where the failure of the current read lies, and what it was.
	void describeFailure(const std::string &what, bool newer, bool invalid, bool memory)
	{
		CLoadNote &e = _Result.Error;
		e.Offset = static_cast<int64_t>(_ValueStart);
		e.Path = _Path;
		const CFrame &top = _Frames.back();
		if (memory)
		{
			e.Code = "IG008";
			e.Message = "out of memory while reading";
		}
		else if (newer && top.Kind == EFrame::Version)
		{
			e.Code = "IG003";
			e.Offset = static_cast<int64_t>(top.Start);
			e.Message = std::string(top.What) + " record version " + std::to_string(storedVersion(top.Start)) +
			            " is newer than " + std::to_string(top.Newest) + ", the newest this reader knows";
		}
		else if (invalid && top.Kind == EFrame::Check)
		{
			e.Code = "IG002";
			e.Message = "not an instance group: the file does not start with \"GRPT\"";
		}
		else if (invalid && _InLinks)
		{
			e.Code = "IG007";
			e.Message = "link to portal " + std::to_string(static_cast<int32_t>(valueAt(_ValueStart))) +
			            ", past the portal table";
		}
		else if (invalid && _ValueStart + 4 <= _Bytes.size() && static_cast<int32_t>(valueAt(_ValueStart)) < 0)
		{
			e.Code = "IG005";
			e.Message = std::string("negative ") + countKind() + " " +
			            std::to_string(static_cast<int32_t>(valueAt(_ValueStart)));
		}
		else if (_EndReached)
		{
			e.Code = "IG004";
			e.Offset = static_cast<int64_t>(_Pos);
			e.Message = "the file ends inside a record";
		}
		else if (!invalid && !newer && _ValueStart + 4 <= _Bytes.size())
		{
			e.Code = "IG006";
			const uint32_t stored = valueAt(_ValueStart);
			e.Message = std::string(countKind()) + " " +
			            (_LinkCount ? std::to_string(stored) : std::to_string(static_cast<int32_t>(stored))) +
			            " is more than the " + std::to_string(_Bytes.size() - _Pos) + " bytes left can hold";
		}
		else
		{
			e.Code = "IG009";
			e.Message = what;
		}
	}

	// Closes the sections after a load that got to the end.
	void finish()
	{
		closeSection();
		_Result.FileBytes = _Bytes.size();
		if (_Pos < _Bytes.size())
		{
			_Result.Notes.push_back({"IG150", static_cast<int64_t>(_Pos), "",
			                         std::to_string(_Bytes.size() - _Pos) +
			                             " bytes after the last instance, which the reader ignores"});
			_Result.Sections.push_back({"trailing", _Pos, _Bytes.size() - _Pos});
		}
	}

	void closeSection()
	{
		if (!_Result.Sections.empty())
			_Result.Sections.back().Bytes = _Pos - _Result.Sections.back().Offset;
	}

private:
	enum class EFrame
	{
		Record,
		Version,
		Check,
		Vector,
		Map,
	};

	struct CFrame
	{
		CFrame(EFrame kind, ERecord type, const std::string &path) : Kind(kind), Type(type), Path(path)
		{
			if (kind == EFrame::Record)
				Items = itemsOf(type, Versions);
		}
		EFrame Kind;
		ERecord Type;
		std::string Path;
		// Record frames: the items, the next one, the versions read.
		std::vector<CItem> Items;
		size_t Item = 0;
		std::vector<uint32_t> Versions;
		// Version frames: first byte, and what the reader knows.
		uint64_t Start = 0;
		uint32_t Newest = 0;
		const char *What = "";
		// Containers: item name, stored count, index of the next element,
		// keys seen.
		std::string Name;
		int64_t Count = -1;
		int64_t Next = 0;
		std::set<std::string> Keys;
		bool InCells = false;
	};

	const char *countKind() const
	{
		if (_InString > 0)
			return "string length";
		return _LinkCount ? "portal count" : "count";
	}

	uint32_t valueAt(uint64_t offset) const
	{
		uint32_t v = 0;
		if (offset + 4 <= _Bytes.size())
			std::memcpy(&v, _Bytes.data() + offset, 4);
		return v;
	}

	uint32_t storedVersion(uint64_t start) const
	{
		if (start >= _Bytes.size())
			return 0;
		const uint8_t b = _Bytes[start];
		return b == 255 ? valueAt(start + 1) : b;
	}

	void remember(const std::string &path, uint64_t offset, bool inCells)
	{
		if (!_KeepOffsets || inCells)
			return;
		_Result.Offsets.emplace(path, offset);
		// "position[0]" also gives the start of "position".
		if (!path.empty() && path.back() == ']')
		{
			const size_t open = path.rfind('[');
			if (open != std::string::npos && open > 0)
				_Result.Offsets.emplace(path.substr(0, open), offset);
		}
	}

	// A raw transfer outside strings and version records: a value of the
	// current record, or the count of the current container.
	void beginValue(uint32_t length)
	{
		CFrame &top = _Frames.back();
		if (top.Kind == EFrame::Vector || top.Kind == EFrame::Map)
		{
			if (top.Count < 0 && length == 4)
				top.Count = static_cast<int32_t>(valueAt(_Pos));
			_Path = top.Path;
			return;
		}
		if (top.Kind != EFrame::Record)
			return;
		beginItem(EItem::Value);
	}

	// Moves the current record on to its next item, which the stream shows
	// to be of kind; sets _Path to it. Answers the item.
	CItem beginItem(EItem kind)
	{
		CFrame &top = _Frames.back();
		if (top.Kind != EFrame::Record)
			return value("");
		_InLinks = false;
		_LinkCount = false;
		if (_Frames.size() == 1 && top.Item < top.Items.size() && top.Items[top.Item].Kind == EItem::Links)
		{
			if (kind == EItem::Value && _LinkCluster < _ClusterCount)
				return beginLink();
			++top.Item;
		}
		CItem item = top.Item < top.Items.size() ? top.Items[top.Item++] : value("?");
		_Path = join(top.Path, item.Name);
		remember(_Path, _Pos, top.InCells);
		if (_Frames.size() == 1)
			enterSection(sectionOf(item.Name));
		return item;
	}

	// A value of the link table: a cluster's portal count or one of its
	// portal indices.
	CItem beginLink()
	{
		enterSection("links");
		const std::string cluster = "clusters[" + std::to_string(_LinkCluster) + "].portals";
		if (_LinkLeft < 0)
		{
			_Path = cluster;
			_LinkCount = true;
			_LinkLeft = valueAt(_Pos);
			_LinkIndex = 0;
		}
		else
		{
			_InLinks = true;
			_Path = cluster + "[" + std::to_string(_LinkIndex++) + "]";
			--_LinkLeft;
		}
		remember(_Path, _Pos, false);
		if (_LinkLeft == 0)
		{
			++_LinkCluster;
			_LinkLeft = -1;
		}
		return value("");
	}

	void enterSection(const std::string &name)
	{
		if (!_Result.Sections.empty() && _Result.Sections.back().Name == name)
			return;
		closeSection();
		_Result.Sections.push_back({name, _Pos, 0});
	}

	const std::vector<uint8_t> &_Bytes;
	std::string _Name;
	CLoadResult &_Result;
	bool _KeepOffsets;
	uint64_t _Pos = 0;
	uint64_t _ValueStart = 0;
	int _InString = 0;
	bool _EndReached = false;
	std::vector<CFrame> _Frames;
	std::string _Path;
	std::string _LastKey;
	uint64_t _KeyStart = 0;
	int64_t _ClusterCount = 0;
	int64_t _LinkCluster = 0;
	int64_t _LinkLeft = -1;
	int64_t _LinkIndex = 0;
	bool _InLinks = false;
	bool _LinkCount = false;
};

void loadTracked(const std::vector<uint8_t> &bytes, const std::string &name, bool keepOffsets, CLoadResult &r)
{
	std::unique_ptr<KV3D::CInstanceGroup> group(new KV3D::CInstanceGroup());
	CTrackingStream stream(bytes, name, r, keepOffsets);
	try
	{
		group->serialize(stream);
		stream.finish();
		r.Group = std::move(group);
		return;
	}
	catch (const KVMISC::ENewerStream &e)
	{
		stream.describeFailure(e.what(), true, false, false);
	}
	catch (const KVMISC::EInvalidDataStream &e)
	{
		stream.describeFailure(e.what(), false, true, false);
	}
	catch (const KVMISC::Exception &e)
	{
		stream.describeFailure(e.what(), false, false, false);
	}
	catch (const std::bad_alloc &)
	{
		stream.describeFailure("", false, false, true);
	}
	stream.closeSection();
	r.FileBytes = bytes.size();
}

} // namespace

int64_t CLoadResult::offsetOf(const std::string &path) const
{
	std::string p = path;
	for (;;)
	{
		auto it = Offsets.find(p);
		if (it != Offsets.end())
			return static_cast<int64_t>(it->second);
		const size_t cut = p.find_last_of(".[");
		if (cut == std::string::npos || cut == 0)
			return p.empty() ? -1 : 0;
		p.erase(cut);
	}
}

CLoadResult loadGroupBytes(const std::vector<uint8_t> &bytes, const std::string &name, ELoadMode mode)
{
	CLoadResult r;
	r.FileBytes = bytes.size();
	if (bytes.size() > 0x7fffffffu)
	{
		r.Error = {"IG010", 0, "", "file of " + std::to_string(bytes.size()) + " bytes: the format ends at 2 GiB"};
		return r;
	}
	if (mode == ELoadMode::Fast)
	{
		std::unique_ptr<KV3D::CInstanceGroup> group(new KV3D::CInstanceGroup());
		try
		{
			CQuietMemStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()), name);
			group->serialize(stream);
			r.Group = std::move(group);
			// A group that loads starts with "GRPT" and its version record.
			r.Version = bytes[4];
			if (bytes[4] == 255)
			{
				uint32_t v = 0;
				std::memcpy(&v, bytes.data() + 5, 4);
				r.Version = v;
			}
			return r;
		}
		catch (const KVMISC::Exception &)
		{
		}
		catch (const std::bad_alloc &)
		{
		}
	}
	loadTracked(bytes, name, mode == ELoadMode::TrackedWithOffsets, r);
	return r;
}

bool readWholeFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &reason)
{
	errno = 0;
	std::ifstream in(path, std::ios::binary);
	if (!in)
	{
		reason = errno != 0 ? std::strerror(errno) : "cannot open";
		return false;
	}
	in.seekg(0, std::ios::end);
	const std::streamoff size = in.tellg();
	if (size < 0)
	{
		reason = "cannot tell its size (not a regular file?)";
		return false;
	}
	in.seekg(0, std::ios::beg);
	try
	{
		bytes.resize(static_cast<size_t>(size));
	}
	catch (const std::bad_alloc &)
	{
		reason = "out of memory";
		return false;
	}
	if (size > 0 && !in.read(reinterpret_cast<char *>(bytes.data()), size))
	{
		reason = errno != 0 ? std::strerror(errno) : "read error";
		return false;
	}
	return true;
}

std::vector<uint8_t> libraryBytes(KV3D::CInstanceGroup &group)
{
	KVMISC::CMemStream out;
	group.serialize(out);
	return out.bytes();
}

} // namespace IGKIT
