#include "ig/group_load.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>
#include <unordered_set>

#include "misc/field_list.h"
#include "misc/mem_stream.h"
#include "ig/quiet_stream.h"
#include "ig/structured_stream.h"

namespace KVIG {

namespace {

// The library checks string lengths against this with an assertion; igkit
// reads such strings without one and reports them instead.
const int32_t LongString = 1000000;

// The section of the group a field of the group record belongs to.
std::string sectionOf(const std::string &field)
{
	const size_t end = field.find_first_of(".[");
	const std::string first = field.substr(0, end);
	return first == "groupFlag" ? "header" : first;
}

// A set of strings in a table of their hashes, one probe of which answers
// for most strings asked about that are not in it.
class CStringSet
{
public:
	CStringSet() : _Slots(16) {}

	bool has(const char *p, size_t n) const
	{
		const uint64_t h = hashOf(p, n);
		for (size_t i = h & (_Slots.size() - 1);; i = (i + 1) & (_Slots.size() - 1))
		{
			const CSlot &slot = _Slots[i];
			if (slot.Index == Empty)
				return false;
			if (slot.Hash == h)
			{
				const std::string &path = _Paths[slot.Index];
				if (path.size() == n && std::memcmp(path.data(), p, n) == 0)
					return true;
			}
		}
	}
	bool has(const std::string &path) const { return has(path.data(), path.size()); }

	void insert(const std::string &path)
	{
		if (has(path))
			return;
		if ((_Paths.size() + 1) * 2 > _Slots.size())
		{
			std::vector<CSlot> old(_Slots.size() * 2);
			old.swap(_Slots);
			for (const CSlot &slot : old)
			{
				if (slot.Index != Empty)
					place(slot);
			}
		}
		_Paths.push_back(path);
		place(CSlot{hashOf(path.data(), path.size()), static_cast<uint32_t>(_Paths.size() - 1)});
	}

private:
	static constexpr uint32_t Empty = UINT32_MAX;

	struct CSlot
	{
		uint64_t Hash = 0;
		uint32_t Index = Empty;
	};

	static uint64_t hashOf(const char *p, size_t n) { return std::hash<std::string_view>()(std::string_view(p, n)); }

	void place(const CSlot &slot)
	{
		size_t i = slot.Hash & (_Slots.size() - 1);
		while (_Slots[i].Index != Empty)
			i = (i + 1) & (_Slots.size() - 1);
		_Slots[i] = slot;
	}

	std::vector<std::string> _Paths;
	std::vector<CSlot> _Slots;
};

// The record paths whose offsets a load keeps. Most fields of a record
// that holds a wanted path are not wanted: their names are looked up first
// among the last parts of the wanted paths, a set small enough to stay in
// the cache.
class CPathSet
{
public:
	bool has(const char *p, size_t n) const { return _Paths.has(p, n); }
	bool has(const std::string &path) const { return _Paths.has(path); }

	void insert(const std::string &path)
	{
		_Paths.insert(path);
		// The field name a path ends with: what follows its last ".", or
		// the whole of a field of the group itself. An element of a table
		// of the group ("instances[5]") is no field name.
		const size_t dot = path.rfind('.');
		if (dot != std::string::npos)
			_Tails.insert(path.substr(dot + 1));
		else if (path.find('[') == std::string::npos)
			_Tails.insert(path);
	}

	// False when no path of a field of that name, or of the array it is an
	// element of, can be wanted, whatever the record it is a field of (a
	// name "[i]" is not looked at).
	bool mayHoldField(const char *name) const
	{
		if (name[0] == '[' || std::strchr(name, '.') != nullptr)
			return true;
		const size_t n = std::strlen(name);
		if (_Tails.has(name, n))
			return true;
		const char *open = n != 0 && name[n - 1] == ']' ? std::strrchr(name, '[') : nullptr;
		return open != nullptr && _Tails.has(name, static_cast<size_t>(open - name));
	}

private:
	CStringSet _Paths;
	CStringSet _Tails;
};

// What a tracked load keeps of the first bytes of records and fields.
enum class EOffsets
{
	None,
	// Every record and field but the single surface cells.
	All,
	// Only the paths of a given set (see loadGroupOffsets).
	Wanted,
};

// A reading stream over a file's bytes that follows the records as the
// library reads them. It sets the structured mode, so the records name every
// field they store and the stream hooks mark where records, containers,
// their elements and version records begin and end: the record path of each
// value comes from the records themselves.
//
// What no note, failure or kept offset can come from, the library reads
// from a window, as from any stream's: the elements of the instance, cluster
// and portal tables whose offsets are not kept (offerElementWindow), and the
// cells of a grid once a look at their bytes shows that all of them are of
// the common form and complete (xmlEndNodeHeader). Everything else, and
// every value that does not fit a window, passes through here.
//
// Paths are built only when something asks for one (a note, the failure, a
// wanted offset): each frame keeps what it adds to the path of the frame
// below it, and the current path is the top frame's and the field named
// last.
class CTrackingStream final : public CStructuredStream
{
public:
	CTrackingStream(const std::vector<uint8_t> &bytes, const std::string &name, CLoadResult &result,
	                EOffsets offsets, const CPathSet *wanted)
		: CStructuredStream(true), _Bytes(bytes), _Name(name), _Result(result), _Offsets(offsets), _Wanted(wanted)
	{
		_Frames.reserve(64);
		CFrame root(EFrame::Record);
		root.Live = offsets != EOffsets::None;
		_Frames.push_back(root);
		if (root.Live)
			_LivePaths.emplace_back();
	}
	using CStructuredStream::serialize;

	int32_t position() const override { return static_cast<int32_t>(currentPosition()); }
	std::string streamName() const override { return _Name; }
	int64_t bytesLeft() const override { return static_cast<int64_t>(_Bytes.size() - currentPosition()); }
	bool seek(int32_t, SeekOrigin) override { return false; }

	void serializeBuffer(uint8_t *buffer, uint32_t length) override
	{
		if (_CellsEnd != 0)
			endCellsWindow();
		sync();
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
		// The window of an element (see xmlEndNodeHeader) reaches the end
		// of the bytes: it moves on with every transfer made here.
		if (hasWindow())
			takeWindowBytes(length);
	}

	void serializeBit(bool &bit) override
	{
		uint8_t byte = 0;
		CTrackingStream::serializeBuffer(&byte, 1);
		bit = byte != 0;
	}

	// The plain values the library moves through the stream's operations
	// rather than its window, as IStream moves them without a window:
	// through serializeBuffer, without a second call through the table of
	// virtual operations.
	void value(const CValue &v) override
	{
		switch (v.Type)
		{
		case CValue::Bool:
			CTrackingStream::serializeBit(v.as<bool>());
			return;
		case CValue::Char:
		case CValue::Int8:
		case CValue::UInt8:
			CTrackingStream::serializeBuffer(static_cast<uint8_t *>(v.Data), 1);
			return;
		case CValue::Int16:
		case CValue::UInt16:
			CTrackingStream::serializeBuffer(static_cast<uint8_t *>(v.Data), 2);
			return;
		case CValue::Float:
		case CValue::Int32:
		case CValue::UInt32:
			CTrackingStream::serializeBuffer(static_cast<uint8_t *>(v.Data), 4);
			return;
		case CValue::Double:
		case CValue::Int64:
		case CValue::UInt64:
			CTrackingStream::serializeBuffer(static_cast<uint8_t *>(v.Data), 8);
			return;
		case CValue::Buffer:
			CTrackingStream::serializeBuffer(static_cast<uint8_t *>(v.Data), v.Length);
			return;
		default:
			// Strings of 16-bit units and byte vectors, as every stream
			// stores them.
			storedValue(v);
			return;
		}
	}

	// The library's string, less its length assertion: a long string is
	// noted instead.
	void serialize(std::string &s) override
	{
		sync();
		const uint64_t start = _Pos;
		++_InString;
		enterPendingSection();
		int32_t len = 0;
		serialize(len);
		checkCount(len, 1);
		if (len >= LongString)
		{
			_Result.Notes.push_back({"IG151", static_cast<int64_t>(start), currentPath(),
			                         "string of " + std::to_string(len) +
			                             " bytes: the engine's reader fails an assertion on 1000000 or more"});
		}
		s.resize(static_cast<size_t>(len));
		if (len != 0)
			CTrackingStream::serializeBuffer(reinterpret_cast<uint8_t *>(&s[0]), static_cast<uint32_t>(len));
		--_InString;
		if (_Frames.back().IsKey)
			_LastKey = s;
	}

	void xmlFieldName(const char *name) override
	{
		sync();
		const CFrame &top = _Frames.back();
		_FieldName = name;
		_PathName = name;
		if (top.Live && !top.InCells && (_Offsets == EOffsets::All || _Wanted->mayHoldField(name)))
		{
			std::string path = _LivePaths[_Frames.size() - 1];
			appendName(path, name);
			remember(path);
		}
		if (_Frames.size() == 1)
			_PendingSection = sectionOf(name);
	}

	void xmlRecordVersion(const char *kind, uint32_t currentVersion) override
	{
		_VersionKind = kind;
		_VersionNewest = currentVersion;
	}

	bool xmlBeginTypedNode(TXmlNode node) override
	{
		sync();
		if (_Frames.size() == 1)
		{
			if (node == TXmlNode::Links)
				_PendingSection = "links";
			else if (node == TXmlNode::Version || node == TXmlNode::Check)
				_PendingSection = "header";
		}
		enterPendingSection();
		switch (node)
		{
		case TXmlNode::Version:
		case TXmlNode::Check:
		{
			_PathName = nullptr;
			CFrame &frame = openFrame(node == TXmlNode::Version ? EFrame::Version : EFrame::Check);
			frame.Start = _Pos;
			frame.Newest = _VersionNewest;
			frame.What = _VersionKind;
			_VersionKind = "";
			_VersionNewest = 0;
			frameOpened();
			break;
		}
		case TXmlNode::Vector:
		case TXmlNode::Map:
		case TXmlNode::Links:
		{
			const bool topLevel = _Frames.size() == 1;
			CFrame &frame = openFrame(node == TXmlNode::Map ? EFrame::Map : EFrame::Vector);
			const bool cells = node == TXmlNode::Vector && std::strcmp(_FieldName, "cells") == 0;
			frame.Cells = cells && !frame.InCells;
			frame.InLinks = frame.InLinks || node == TXmlNode::Links;
			frame.InCells = frame.InCells || cells;
			frame.Suffix = _PathName != nullptr ? ESuffix::Name : ESuffix::None;
			frame.Name = _PathName;
			frame.Windowed = node == TXmlNode::Vector && topLevel && _PathName != nullptr &&
			                 (std::strcmp(_PathName, "instances") == 0 || std::strcmp(_PathName, "clusters") == 0 ||
			                  std::strcmp(_PathName, "portals") == 0);
			frameOpened();
			break;
		}
		case TXmlNode::Record:
		{
			CFrame &frame = openFrame(EFrame::Record);
			frame.Suffix = _PathName != nullptr ? ESuffix::Name : ESuffix::None;
			frame.Name = _PathName;
			frameOpened();
			break;
		}
		case TXmlNode::Element:
		case TXmlNode::Key:
		{
			const size_t parentDepth = _Frames.size() - 1;
			CFrame &top = _Frames[parentDepth];
			ESuffix suffix = ESuffix::Index;
			int64_t index = 0;
			bool key = false;
			if (top.Kind == EFrame::Vector)
			{
				index = top.Next++;
			}
			else if (node == TXmlNode::Key)
			{
				suffix = ESuffix::Key;
				index = top.Next;
				key = true;
				_KeyStart = _Pos;
			}
			else
			{
				std::unordered_set<std::string> &keys = keysOf(parentDepth);
				// The key before this one in the file, while the map's set
				// holds it (the set empties for each new map).
				if (_PreviousKeys.size() <= parentDepth)
					_PreviousKeys.resize(parentDepth + 1);
				std::string &previous = _PreviousKeys[parentDepth];
				const bool first = keys.empty();
				const auto keyPath = [&] {
					return framePath(parentDepth) + "[" + std::to_string(top.Next) + "].key";
				};
				if (!keys.insert(_LastKey).second)
					_Result.Notes.push_back({"IG154", static_cast<int64_t>(_KeyStart), keyPath(),
					                         "key \"" + _LastKey + "\" repeated: the entry read last wins"});
				else if (!first && _LastKey < previous)
					_Result.Notes.push_back({"IG155", static_cast<int64_t>(_KeyStart), keyPath(),
					                         "key \"" + _LastKey + "\" stored after \"" + previous +
					                             "\": a rewrite stores the keys in ascending order"});
				previous = _LastKey;
				index = top.Next++;
			}
			CFrame &frame = openFrame(EFrame::Record);
			frame.Suffix = suffix;
			frame.Index = index;
			frame.IsKey = key;
			frameOpened();
			CFrame &parent = _Frames[parentDepth];
			if (parent.Live && !_Frames[parentDepth + 1].InCells)
			{
				// The first element gives its container's first byte too,
				// when the container has none yet; the others cannot.
				remember(_LivePaths[parentDepth + 1], !parent.ArrayKept);
				parent.ArrayKept = true;
			}
			_PathName = nullptr;
			break;
		}
		}
		return true;
	}

	// The header of an element of the instance, cluster or portal table
	// ends: its window, unless its offsets are kept (offerElementWindow).
	// The header of the cells vector of a grid ends after its count: when
	// the cells that follow are all of the common form (a version byte that
	// stands for itself and raises nothing, then three or four values) and
	// the file holds them all, the library reads them from a window over
	// their bytes, as from any stream's, and all but the last value of the
	// last cell without a call into this stream. The structured mode is off
	// meanwhile, so the library takes that window (IStream::setWindow) and
	// reads the sequence as it reads one outside the structured mode: the
	// last value comes through serializeBuffer, which goes back to the
	// structured mode and ends the vector, whose node the library does not
	// close then (endCellsWindow). Nothing inside the cells has an offset
	// kept, a note or a failure; any other cells go through the hooks.
	bool xmlEndNodeHeader() override
	{
		CFrame &top = _Frames.back();
		if (top.Kind == EFrame::Record && _Frames.size() == 3 && _Frames[1].Windowed && !top.Live && !hasWindow())
		{
			offerElementWindow();
			return true;
		}
		if (!top.Cells || top.Count <= 0 || _InString != 0 || hasWindow())
			return true;
		top.Cells = false;
		const uint8_t *data = _Bytes.data();
		const uint8_t *p = data + _Pos;
		const uint8_t *end = data + _Bytes.size();
		for (int64_t i = 0; i < top.Count; ++i)
		{
			// Cells of the newest version, the common case, first.
			if (end - p >= 5 && *p == CellVersion)
			{
				p += 5;
				continue;
			}
			if (p == end || !versionByteAccepted(*p, CellVersion))
				return true;
			const ptrdiff_t bytes = *p >= 1 ? 5 : 4;
			if (end - p < bytes)
				return true;
			p += bytes;
		}
		_CellsEnd = static_cast<uint64_t>(p - data);
		uint8_t *base = const_cast<uint8_t *>(data);
		_XmlMode = false;
		setWindow(base, 0, base + _Pos, base + _CellsEnd - 1);
		return true;
	}

	bool xmlCloseNode() override
	{
		if (_Frames.size() <= 1)
			return true;
		if (_WindowDepth == _Frames.size() - 1)
			takeElementWindow();
		const CFrame &done = _Frames.back();
		if (done.Kind == EFrame::Version && _Frames.size() == 2 && _Result.Version < 0)
			_Result.Version = storedVersion(done.Start);
		_Frames.pop_back();
		_PathName = nullptr;
		return true;
	}

	// Where the failure of the current read lies, and what it was.
	void describeFailure(const std::string &what, bool newer, bool invalid)
	{
		sync();
		CLoadNote &e = _Result.Error;
		e.Offset = static_cast<int64_t>(_ValueStart);
		e.Path = currentPath();
		const CFrame &top = _Frames.back();
		if (newer && top.Kind == EFrame::Version)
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
		sync();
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
		sync();
		if (!_Result.Sections.empty())
			_Result.Sections.back().Bytes = _Pos - _Result.Sections.back().Offset;
	}

private:
	// The newest surface cell record version (3d/ig_surface_light.h).
	static const uint32_t CellVersion = 1;

	enum class EFrame : uint8_t
	{
		Record,
		Version,
		Check,
		Vector,
		Map,
	};

	// What a frame's path adds to the path of the frame below it.
	enum class ESuffix : uint8_t
	{
		None,
		Name,  // a field name
		Index, // "[Index]"
		Key,   // "[Index].key"
	};

	struct CFrame
	{
		explicit CFrame(EFrame kind) : Kind(kind) {}
		EFrame Kind;
		ESuffix Suffix = ESuffix::None;
		// Inside the link table: the portal lists of the clusters.
		bool InLinks = false;
		// The key of a map entry.
		bool IsKey = false;
		bool InCells = false;
		// The cells vector of a grid, whose cells may be read from a window.
		bool Cells = false;
		// Its path is kept (_LivePaths): offsets are kept in or under it.
		bool Live = false;
		// A table whose elements are read with a window (see
		// offerElementWindow).
		bool Windowed = false;
		// An element of it was remembered: the path of the container is.
		bool ArrayKept = false;
		// Version frames: what the reader knows.
		uint32_t Newest = 0;
		const char *Name = nullptr;
		int64_t Index = 0;
		// Version frames: first byte.
		uint64_t Start = 0;
		const char *What = "";
		// Containers: stored count, index of the next element.
		int64_t Count = -1;
		int64_t Next = 0;
	};

	static void appendName(std::string &path, const char *name)
	{
		if (name[0] == '\0')
			return;
		if (!path.empty() && name[0] != '[')
			path += '.';
		path += name;
	}

	static void appendSuffix(std::string &path, const CFrame &f)
	{
		switch (f.Suffix)
		{
		case ESuffix::None:
			break;
		case ESuffix::Name:
			appendName(path, f.Name);
			break;
		case ESuffix::Index:
		case ESuffix::Key:
			path += '[';
			path += std::to_string(f.Index);
			path += ']';
			if (f.Suffix == ESuffix::Key)
				path += ".key";
			break;
		}
	}

	// The record path of the frame at depth.
	std::string framePath(size_t depth) const
	{
		if (_Frames[depth].Live)
			return _LivePaths[depth];
		std::string path;
		for (size_t i = 1; i <= depth; ++i)
			appendSuffix(path, _Frames[i]);
		return path;
	}

	// The path of the current value: the top frame's, and the field named
	// last in it.
	std::string currentPath() const
	{
		std::string path = framePath(_Frames.size() - 1);
		if (_PathName != nullptr)
			appendName(path, _PathName);
		return path;
	}

	// A new frame on top, within the cells and the link table when the one
	// below is; frameOpened once the caller has set what it adds to the
	// path.
	CFrame &openFrame(EFrame kind)
	{
		const CFrame &top = _Frames.back();
		const bool inCells = top.InCells, inLinks = top.InLinks;
		_Frames.emplace_back(kind);
		CFrame &frame = _Frames.back();
		frame.InCells = inCells;
		frame.InLinks = inLinks;
		return frame;
	}

	void frameOpened()
	{
		const size_t depth = _Frames.size() - 1;
		CFrame &frame = _Frames[depth];
		if (_Frames[depth - 1].Live && !frame.InCells)
		{
			// Kept when the frame's own path is wanted (or is its parent's):
			// no path under one that is not can be wanted. A frame that is
			// not live keeps its path here only until the next push, for the
			// element's own offset; the string keeps its storage for the
			// next frame of its depth.
			if (_LivePaths.size() <= depth)
				_LivePaths.resize(depth + 1);
			std::string &path = _LivePaths[depth];
			path.assign(_LivePaths[depth - 1]);
			appendSuffix(path, frame);
			frame.Live = frame.Suffix == ESuffix::None || _Offsets == EOffsets::All || _Wanted->has(path);
		}
		if (depth < _KeySets.size() && _KeySets[depth] != nullptr && !_KeySets[depth]->empty())
			_KeySets[depth]->clear();
	}

	// The keys a map frame has seen.
	std::unordered_set<std::string> &keysOf(size_t depth)
	{
		if (_KeySets.size() <= depth)
			_KeySets.resize(depth + 1);
		if (_KeySets[depth] == nullptr)
			_KeySets[depth].reset(new std::unordered_set<std::string>());
		return *_KeySets[depth];
	}

	uint64_t currentPosition() const { return hasWindow() ? static_cast<uint64_t>(windowPosition()) : _Pos; }

	// The current position into _Pos, while the library reads from a
	// window.
	void sync()
	{
		if (hasWindow())
			_Pos = static_cast<uint64_t>(windowPosition());
	}

	// The elements of the instance, cluster and portal tables, but those
	// whose offsets are kept: a window from the element's first byte to the
	// end of the bytes, structured mode on. The library then reads the plain
	// values, version bytes, strings, plain vectors and small fixed records
	// that the window holds (IStream::serializeValue) without a call into
	// this stream, and names none of them; it calls the hooks of the
	// containers and other records still, and everything it cannot take
	// from the window (a value past the end, a count or a string it refuses,
	// a version record of an uncommon form) comes here with its name, as it
	// would without the window. No such element holds what a reading failure
	// describes by a value read earlier (the link table does), nor a map,
	// whose keys are noted; a failure is then described as without the
	// window, and a load that succeeds reads the same values.
	void offerElementWindow()
	{
		uint8_t *base = const_cast<uint8_t *>(_Bytes.data());
		const bool xml = _XmlMode;
		_XmlMode = false;
		setWindow(base, 0, base + _Pos, base + _Bytes.size());
		_XmlMode = xml;
		_WindowDepth = _Frames.size() - 1;
	}

	void takeElementWindow()
	{
		sync();
		clearWindow();
		_WindowDepth = 0;
	}

	// The library reached the last value of the last cell (see
	// xmlEndNodeHeader): back to the structured mode, and the cells vector
	// ends as its node would have.
	void endCellsWindow()
	{
		_Pos = static_cast<uint64_t>(windowPosition());
		clearWindow();
		_XmlMode = true;
		_CellsEnd = 0;
		_Frames.pop_back();
		_PathName = nullptr;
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

	// Keeps the first byte of path (the current position), and of the array
	// path[N] is an element of; the first one kept stands.
	void remember(const std::string &path, bool array = true)
	{
		if (_Offsets == EOffsets::All || _Wanted->has(path))
			_Result.Offsets.emplace(path, _Pos);
		// "position[0]" also gives the start of "position".
		if (array && !path.empty() && path.back() == ']')
		{
			const size_t open = path.rfind('[');
			if (open != std::string::npos && open > 0 && (_Offsets == EOffsets::All || _Wanted->has(path.data(), open)))
				_Result.Offsets.emplace(path.substr(0, open), _Pos);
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
			_PathName = nullptr;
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
	EOffsets _Offsets;
	const CPathSet *_Wanted;
	uint64_t _Pos = 0;
	uint64_t _ValueStart = 0;
	// While the cells of a grid are read from a window: the end of their
	// bytes; else 0.
	uint64_t _CellsEnd = 0;
	// While an element is read with a window: the depth of its frame; else 0.
	size_t _WindowDepth = 0;
	int _InString = 0;
	bool _EndReached = false;
	std::vector<CFrame> _Frames;
	// The paths of the live frames, by depth.
	std::vector<std::string> _LivePaths;
	// The keys seen by the map frame of each depth.
	std::vector<std::unique_ptr<std::unordered_set<std::string>>> _KeySets;
	// The key read last by the map frame of each depth.
	std::vector<std::string> _PreviousKeys;
	// The field named last in the top frame, or null (the path is the
	// frame's own).
	const char *_PathName = nullptr;
	// The name given last; the records' names outlive the node they precede.
	const char *_FieldName = "";
	std::string _PendingSection;
	const char *_VersionKind = "";
	uint32_t _VersionNewest = 0;
	std::string _LastKey;
	uint64_t _KeyStart = 0;
};

void loadTracked(const std::vector<uint8_t> &bytes, const std::string &name, EOffsets offsets,
                 const CPathSet *wanted, CLoadResult &r)
{
	std::unique_ptr<KV3D::CInstanceGroup> group(new KV3D::CInstanceGroup());
	CTrackingStream stream(bytes, name, r, offsets, wanted);
	try
	{
		group->serialize(stream);
		stream.finish();
		r.Group = std::move(group);
		return;
	}
	// A std::bad_alloc goes on to the caller: the counts are checked against
	// the bytes left before anything is allocated, so memory that runs out
	// is the machine's failure, not the file's.
	catch (const KVMISC::ENewerStream &e)
	{
		stream.describeFailure(e.what(), true, false);
	}
	catch (const KVMISC::EInvalidDataStream &e)
	{
		stream.describeFailure(e.what(), false, true);
	}
	catch (const KVMISC::Exception &e)
	{
		stream.describeFailure(e.what(), false, false);
	}
	stream.closeSection();
	r.FileBytes = bytes.size();
}

// What offsetOf looks up for path: path, then each shorter path up to a
// "." or "[", down to the first name.
template <class F>
void lookedUp(const std::string &path, F f)
{
	std::string p = path;
	for (;;)
	{
		f(p);
		const size_t cut = p.find_last_of(".[");
		if (cut == std::string::npos || cut == 0)
			return;
		p.erase(cut);
	}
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

namespace {

// False, with the error, for a file past the format's bounds.
bool withinFormat(CLoadResult &r)
{
	if (r.FileBytes <= 0x7fffffffu)
		return true;
	r.Error = {"IG010", 0, "", "file of " + std::to_string(r.FileBytes) + " bytes: the format ends at 2 GiB"};
	return false;
}

// The library's own reading of a group from stream; false when it refuses
// the bytes.
bool fastLoad(CQuietMemStream &stream, CLoadResult &r)
{
	std::unique_ptr<KV3D::CInstanceGroup> group(new KV3D::CInstanceGroup());
	try
	{
		group->serialize(stream);
	}
	catch (const KVMISC::Exception &)
	{
		return false;
	}
	r.Group = std::move(group);
	// A group that loads starts with "GRPT" and its version record.
	const uint8_t *data = stream.data();
	uint32_t version = data[4];
	if (version == 255)
		std::memcpy(&version, data + 5, 4);
	r.Version = version;
	return true;
}

} // namespace

CLoadResult loadGroupBytes(const std::vector<uint8_t> &bytes, const std::string &name, ELoadMode mode)
{
	CLoadResult r;
	r.FileBytes = bytes.size();
	if (!withinFormat(r))
		return r;
	if (mode == ELoadMode::Fast)
	{
		CQuietMemStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()), name);
		if (fastLoad(stream, r))
			return r;
	}
	loadTracked(bytes, name, mode == ELoadMode::TrackedWithOffsets ? EOffsets::All : EOffsets::None, nullptr, r);
	return r;
}

CLoadResult loadGroupBytes(std::vector<uint8_t> &&bytes, const std::string &name, ELoadMode mode)
{
	CLoadResult r;
	r.FileBytes = bytes.size();
	if (mode != ELoadMode::Fast || !withinFormat(r))
		return loadGroupBytes(static_cast<const std::vector<uint8_t> &>(bytes), name, mode);
	// The fast load reads the bytes it was given; the tracked one, which
	// says where and why, gets them back.
	std::vector<uint8_t> back;
	{
		CQuietMemStream stream(std::move(bytes), name);
		if (fastLoad(stream, r))
			return r;
		back = stream.takeBytes();
	}
	loadTracked(back, name, EOffsets::None, nullptr, r);
	return r;
}

CLoadResult loadGroupOffsets(const std::vector<uint8_t> &bytes, const std::string &name,
                             const std::vector<std::string> &paths)
{
	CLoadResult r;
	r.FileBytes = bytes.size();
	if (!withinFormat(r))
		return r;
	CPathSet wanted;
	for (const std::string &path : paths)
		lookedUp(path, [&](const std::string &p) { wanted.insert(p); });
	loadTracked(bytes, name, EOffsets::Wanted, &wanted, r);
	return r;
}

std::vector<uint8_t> libraryBytes(KV3D::CInstanceGroup &group)
{
	KVMISC::CMemStream out;
	group.serialize(out);
	return out.takeBytes();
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
	return out.takeBytes();
}

} // namespace KVIG
