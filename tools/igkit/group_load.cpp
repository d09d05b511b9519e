#include "tools/igkit/group_load.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <string_view>

#include "misc/field_list.h"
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

// The section of the group a field of the group record belongs to.
std::string sectionOf(const std::string &field)
{
	const size_t end = field.find_first_of(".[");
	const std::string first = field.substr(0, end);
	return first == "groupFlag" ? "header" : first;
}

// A reading stream over a file's bytes that follows the records as the
// library reads them. It sets the structured mode, so the records name every
// field they store and the stream hooks mark where records, containers,
// their elements and version records begin and end: the record path of each
// value comes from the records themselves. It offers the library no window,
// so every value passes through here.
class CTrackingStream : public KVMISC::IStream
{
public:
	CTrackingStream(const std::vector<uint8_t> &bytes, const std::string &name, CLoadResult &result,
	                bool keepOffsets)
		: IStream(true), _Bytes(bytes), _Name(name), _Result(result), _KeepOffsets(keepOffsets)
	{
		_XmlMode = true;
		_Frames.push_back(CFrame(EFrame::Record, ""));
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
		const uint64_t start = _Pos;
		++_InString;
		enterPendingSection();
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
		if (_Frames.back().IsKey)
			_LastKey = s;
	}

	void xmlFieldName(const char *name) override
	{
		const CFrame &top = _Frames.back();
		_FieldName = name;
		// Built in place: this runs for every stored field.
		_Path.assign(top.Path);
		if (name[0] != '\0')
		{
			if (!_Path.empty() && name[0] != '[')
				_Path += '.';
			_Path += name;
		}
		remember(_Path, _Pos, top.InCells);
		if (_Frames.size() == 1)
			_PendingSection = sectionOf(name);
	}

	void xmlRecordVersion(const char *kind, uint32_t currentVersion) override
	{
		_VersionKind = kind;
		_VersionNewest = currentVersion;
	}

	bool xmlBeginNode(const char *name) override
	{
		const std::string_view node = name;
		if (_Frames.size() == 1)
		{
			if (node == "LINKS")
				_PendingSection = "links";
			else if (node == "VERSION" || node == "CHECK")
				_PendingSection = "header";
		}
		enterPendingSection();
		CFrame &top = _Frames.back();
		if (node == "VERSION" || node == "CHECK")
		{
			_Path = top.Path;
			CFrame frame(node == "VERSION" ? EFrame::Version : EFrame::Check, _Path);
			frame.Start = _Pos;
			frame.Newest = _VersionNewest;
			frame.What = _VersionKind;
			_VersionKind = "";
			_VersionNewest = 0;
			pushFrame(frame);
		}
		else if (node == "VECTOR" || node == "MAP" || node == "LINKS")
		{
			CFrame frame(node == "MAP" ? EFrame::Map : EFrame::Vector, _Path);
			frame.Name = _FieldName;
			frame.InLinks = node == "LINKS" || top.InLinks;
			frame.InCells = top.InCells || (node == "VECTOR" && std::strcmp(_FieldName, "cells") == 0);
			pushFrame(frame);
		}
		else if (node == "RECORD")
		{
			pushFrame(CFrame(EFrame::Record, _Path));
		}
		else if (node == "ELM" || node == "KEY")
		{
			std::string path;
			bool key = false;
			if (top.Kind == EFrame::Vector)
			{
				path = top.Path + "[" + std::to_string(top.Next++) + "]";
			}
			else if (node == "KEY")
			{
				path = top.Path + "[" + std::to_string(top.Next) + "].key";
				key = true;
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
			CFrame frame(EFrame::Record, path);
			frame.IsKey = key;
			frame.InLinks = top.InLinks;
			pushFrame(frame);
			remember(path, _Pos, _Frames.back().InCells);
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
		if (done.Kind == EFrame::Version && _Frames.size() == 1 && _Result.Version < 0)
			_Result.Version = storedVersion(done.Start);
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
			e.Message = top.What + " record version " + std::to_string(storedVersion(top.Start)) +
			            " is newer than " + std::to_string(top.Newest) + ", the newest this reader knows";
		}
		else if (invalid && top.Kind == EFrame::Check)
		{
			e.Code = "IG002";
			e.Message = "not an instance group: the file does not start with \"GRPT\"";
		}
		else if (invalid && top.InLinks && top.Kind == EFrame::Record)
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
			            (linkCount() ? std::to_string(stored) : std::to_string(static_cast<int32_t>(stored))) +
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
		CFrame(EFrame kind, const std::string &path) : Kind(kind), Path(path) {}
		EFrame Kind;
		std::string Path;
		// Version frames: first byte, and what the reader knows.
		uint64_t Start = 0;
		uint32_t Newest = 0;
		std::string What;
		// Containers: field name, stored count, index of the next element,
		// keys seen.
		std::string Name;
		int64_t Count = -1;
		int64_t Next = 0;
		std::set<std::string> Keys;
		bool InCells = false;
		// Inside the link table: the portal lists of the clusters.
		bool InLinks = false;
		// The key of a map entry.
		bool IsKey = false;
	};

	void pushFrame(CFrame frame)
	{
		const CFrame &top = _Frames.back();
		frame.InCells = frame.InCells || top.InCells;
		frame.InLinks = frame.InLinks || top.InLinks;
		_Frames.push_back(std::move(frame));
	}

	// The current value is the portal count of a cluster's link list.
	bool linkCount() const
	{
		const CFrame &top = _Frames.back();
		return _InString == 0 && top.Kind == EFrame::Vector && top.InLinks;
	}

	const char *countKind() const
	{
		if (_InString > 0)
			return "string length";
		return linkCount() ? "portal count" : "count";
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

	// A raw transfer outside strings: a value of the current record, or the
	// count of the current container.
	void beginValue(uint32_t length)
	{
		enterPendingSection();
		CFrame &top = _Frames.back();
		if (top.Kind == EFrame::Vector || top.Kind == EFrame::Map)
		{
			if (top.Count < 0 && length == 4)
				top.Count = static_cast<int32_t>(valueAt(_Pos));
			_Path = top.Path;
		}
	}

	// The section a field of the group named last opens, once its first
	// byte is reached.
	void enterPendingSection()
	{
		if (_PendingSection.empty())
			return;
		enterSection(_PendingSection);
		_PendingSection.clear();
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
	// The name given last; the records' names outlive the node they precede.
	const char *_FieldName = "";
	std::string _PendingSection;
	const char *_VersionKind = "";
	uint32_t _VersionNewest = 0;
	std::string _LastKey;
	uint64_t _KeyStart = 0;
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

std::vector<uint8_t> libraryBytes(KV3D::CInstanceGroup &group)
{
	KVMISC::CMemStream out;
	group.serialize(out);
	return out.bytes();
}

uint32_t recordVersionIn(uint32_t groupVersion, const char *kind, uint32_t newest)
{
	const std::string k = kind;
	uint32_t v = newest;
	if (k == "group")
		v = groupVersion;
	else if (k == "instance")
		v = groupVersion;
	else if (k == "cluster")
		v = groupVersion >= 2 ? 1 : 0;
	else if (k == "point light")
		v = groupVersion >= 4 ? 1 : 0;
	else if (k == "surface cell")
		v = groupVersion >= 5 ? 1 : 0;
	return v < newest ? v : newest;
}

namespace {

// A memory stream that writes every record in the form recordVersionIn
// gives for one group version.
class COlderLayoutStream : public KVMISC::CMemStream
{
public:
	explicit COlderLayoutStream(uint32_t groupVersion) : _GroupVersion(groupVersion) {}
	uint32_t writtenVersion(const char *kind, uint32_t currentVersion) const override
	{
		return recordVersionIn(_GroupVersion, kind, currentVersion);
	}

private:
	uint32_t _GroupVersion;
};

} // namespace

std::vector<uint8_t> libraryBytes(KV3D::CInstanceGroup &group, uint32_t groupVersion)
{
	COlderLayoutStream out(groupVersion);
	group.serialize(out);
	return out.bytes();
}

} // namespace IGKIT
