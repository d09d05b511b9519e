// IStream, the two-way serialization stream: one serialize operation per type
// reads the value on an input stream and writes it on an output stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "misc/common.h"

namespace KVMISC {

// A string of 16-bit units.
using string16 = std::u16string;

// The nodes of the structured mode: around a version record, a check
// record, a vector, a map, an element, a key, a record stored as a named
// field, and the links that extend the elements of an array written before.
enum class TXmlNode : uint8_t
{
	Version,
	Check,
	Vector,
	Map,
	Element,
	Key,
	Record,
	Links,
};
// "VERSION", "CHECK", "VECTOR", "MAP", "ELM", "KEY", "RECORD", "LINKS".
const char *xmlNodeName(TXmlNode node);

class IStream;

// Fewest bytes one stored value of T takes. Stored counts are checked against
// it before anything is allocated. Records take at least one byte (every
// record of the formats starts with a version or a field); a record type that
// knows better may specialise this.
template <class T, class Enable = void>
struct CMinStoredSize
{
	static const uint32_t Bytes = 1;
};

template <class T>
struct CMinStoredSize<T, typename std::enable_if<std::is_arithmetic<T>::value>::type>
{
	static const uint32_t Bytes = sizeof(T);
};

// Strings and containers start with their 32-bit count.
template <class C, class Tr, class A>
struct CMinStoredSize<std::basic_string<C, Tr, A>>
{
	static const uint32_t Bytes = 4;
};

template <class T, class A>
struct CMinStoredSize<std::vector<T, A>>
{
	static const uint32_t Bytes = 4;
};

template <class K, class V, class C, class A>
struct CMinStoredSize<std::map<K, V, C, A>>
{
	static const uint32_t Bytes = 4;
};

namespace StreamDetail {

// True when T has a member serialize(IStream&).
template <class T, class = void>
struct HasSerialize : std::false_type
{
};

template <class T>
struct HasSerialize<T, decltype(std::declval<T &>().serialize(std::declval<IStream &>()), void())> : std::true_type
{
};

} // namespace StreamDetail

class CWindowReader;

// Most bytes one stored value of a record T can take, in every version it
// reads: 0 when there is no such bound. A record that reads from the window
// readers (see CWindowReader) and gives a bound here is read without a bound
// check per value while the window surely holds it.
template <class T>
struct CMaxStoredSize
{
	static const uint32_t Bytes = 0;
};

namespace StreamDetail {

// True when T has a member serialize that also takes a CWindowReader.
template <class T, class = void>
struct HasWindowSerialize : std::false_type
{
};

template <class T>
struct HasWindowSerialize<T, decltype(std::declval<T &>().serialize(std::declval<CWindowReader &>()), void())>
	: std::true_type
{
};

} // namespace StreamDetail

// Plain records: records whose serialize is a template over the stream (see
// CWindowReader), that store at most one version record, first, then plain
// numbers and bools, and that test no value they read. A structured stream
// may move a whole sequence of them at once (IStream::xmlPlainRecords), by
// the plan of each version: the values serialize moves, in order, with their
// types, places in the record and names.
enum class TPlainType : uint8_t
{
	Bool,
	Int8,
	UInt8,
	Int16,
	UInt16,
	Int32,
	UInt32,
	Int64,
	UInt64,
	Float,
	Double,
};

struct CPlainField
{
	TPlainType Type;
	uint32_t Offset;
	const char *Name;
};

struct CPlainPlan
{
	// The kind and newest version of the version record; null without one.
	const char *Kind = nullptr;
	uint32_t CurrentVersion = 0;
	// The version the plan moves: the one read, or the one written.
	uint32_t Version = 0;
	std::vector<CPlainField> Fields;
	// Reading: a record as its serialize leaves it before any value is read
	// (the values an older version does not store take their defaults);
	// every record read starts as these bytes.
	std::vector<uint8_t> Start;

	// When the values are named by their indices, "[0]" to "[n-1]" each
	// once, as an array's elements are: byIndex[k] is the field of "[k]"
	// (room for max). False for any other naming, more than max values, or
	// none.
	bool indexedFields(const CPlainField **byIndex, size_t max) const;
};

// The elements of one sequence of plain records, held in one block, for the
// stream that moves them.
class CPlainRecords
{
public:
	using TRecorder = bool (*)(uint32_t version, bool input, CPlainPlan &plan);
	CPlainRecords(const IStream &stream, void *data, size_t count, size_t size, TRecorder recorder);

	void *Data;
	size_t Count;
	size_t Size;

	// Writing: the plan of the version the stream writes them in (its
	// writtenVersion, asked once here: only a stream that takes the records
	// asks); null when the record is not plain at that version.
	const CPlainPlan *written();

	// The plan of a stored version (writing: of the version written when
	// the newest is asked for with ~0); null when the record is not plain at
	// that version.
	const CPlainPlan *plan(uint32_t version);

private:
	const IStream &_Stream;
	bool _Input;
	TRecorder _Recorder;
	bool _WrittenKnown = false;
	const CPlainPlan *_Written = nullptr;
	// By the version asked for; null for a version that is not plain.
	std::vector<std::pair<uint32_t, std::unique_ptr<CPlainPlan>>> _Plans;
};

// Records whose serialize moves the record's own fields and touches nothing
// else: a structured stream may move a sequence of them on several threads
// (IStream::xmlRecordSequence), each element through a stream of its own. A
// record type says so by specialising this.
template <class T>
struct CIndependentRecords : std::false_type
{
};

// A sequence of independent records for xmlRecordSequence: element i, inside
// its element node, moved through a stream of the same direction and mode.
class CRecordSequence
{
public:
	using TMove = void (*)(void *sequence, IStream &stream, size_t index);
	CRecordSequence(void *sequence, size_t count, TMove move) : Count(count), _Sequence(sequence), _Move(move) {}

	size_t Count;
	void move(IStream &stream, size_t index) const { _Move(_Sequence, stream, index); }

private:
	void *_Sequence;
	TMove _Move;
};

class IStream
{
public:
	enum SeekOrigin
	{
		FromBegin = 0,
		FromCurrent = 1,
		FromEnd = 2
	};

	// Raise EOlderStream / ENewerStream when a stored version is older /
	// newer than the reading code's. One setting for the whole process.
	static bool _RaiseOnOlderVersion;
	static bool _RaiseOnNewerVersion;

	// What reading a stored version must do, by the two settings above: the
	// one rule of the fast paths and of the full version record.
	enum TVersionVerdict
	{
		VersionAccepted,
		VersionTooOld,
		VersionTooNew
	};
	static TVersionVerdict versionVerdict(uint32_t stored, uint32_t current)
	{
		// The current version first: it needs no look at the settings.
		if (stored == current)
			return VersionAccepted;
		if (stored < current)
			return _RaiseOnOlderVersion ? VersionTooOld : VersionAccepted;
		return _RaiseOnNewerVersion ? VersionTooNew : VersionAccepted;
	}
	// True when b, read as a one-byte version record, stands for itself (it
	// is below 255) and raises nothing: what the fast paths take.
	static bool versionByteAccepted(uint32_t b, uint32_t current)
	{
		// The current version first: it needs no look at the settings.
		return b == current ? b < 255 : b < 255 && versionVerdict(b, current) == VersionAccepted;
	}

	explicit IStream(bool input);
	IStream(const IStream &) = delete;
	IStream &operator=(const IStream &) = delete;
	virtual ~IStream();

	bool isInput() const { return _Input; }

	virtual void serialize(string16 &s);
	virtual void serialize(std::string &s);
	virtual void serialize(char &v) { serializeRaw(v); }
	virtual void serialize(bool &v);
	virtual void serialize(double &v) { serializeRaw(v); }
	virtual void serialize(float &v) { serializeRaw(v); }
	virtual void serialize(int64_t &v) { serializeRaw(v); }
	virtual void serialize(uint64_t &v) { serializeRaw(v); }
	virtual void serialize(int32_t &v) { serializeRaw(v); }
	virtual void serialize(uint32_t &v) { serializeRaw(v); }
	virtual void serialize(int16_t &v) { serializeRaw(v); }
	virtual void serialize(uint16_t &v) { serializeRaw(v); }
	virtual void serialize(int8_t &v) { serializeRaw(v); }
	virtual void serialize(uint8_t &v) { serializeRaw(v); }
	virtual void serializeContainer(std::vector<bool> &v);
	virtual void serializeContainer(std::vector<int8_t> &v);
	virtual void serializeContainer(std::vector<uint8_t> &v);

	// The IStream versions raise ESeekNotSupported.
	virtual bool seek(int32_t offset, SeekOrigin origin);
	virtual int32_t position() const;
	// Empty for a stream without a name; stream errors quote it.
	virtual std::string streamName() const;

	// Structured-mode hooks, called only while _XmlMode is set. The binary
	// streams keep these versions, which do nothing and return true.
	//
	// The name of the item that comes next in the current record, as record
	// paths and the JSON form call it ("shape", "position"): records pass it
	// to the operations below, which hand it on here in structured mode
	// only. An index names an element of an array ("lightValues[3]", "[0]").
	virtual void xmlFieldName(const char *name);
	// The kind of record ("instance") whose version record comes next, and
	// the newest version the reading code knows.
	virtual void xmlRecordVersion(const char *kind, uint32_t currentVersion);
	// Nodes: "VERSION" and "CHECK" around those records, "VECTOR" and "MAP"
	// around containers (their count first), "ELM" and "KEY" around an
	// element and a key, "RECORD" around a record stored as a named field.
	// A false answer skips only the end of the node's header: the value
	// inside is moved and the node closed all the same.
	virtual bool xmlBeginNode(const char *name);
	// The node of the given kind, as the record operations open it: a
	// stream that knows the kinds takes the kind here and never reads the
	// name; the others see xmlBeginNode(xmlNodeName(node)).
	virtual bool xmlBeginTypedNode(TXmlNode node);
	virtual bool xmlEndNodeHeader();
	virtual bool xmlCloseNode();
	virtual bool xmlSetAttribute(const char *name);
	virtual bool xmlLineBreak();
	virtual bool xmlAddComment();
	// Structured mode: moves every element of a sequence of plain records
	// at once, after the sequence's header, in place of an element node for
	// each. False, with nothing moved, leaves them to the element nodes; the
	// IStream version answers false.
	virtual bool xmlPlainRecords(CPlainRecords &records);
	// Structured mode: moves every element of a sequence of independent
	// records at once, after the sequence's header, in place of the element
	// nodes of this stream. False, with nothing moved, leaves them to those;
	// the IStream version answers false.
	virtual bool xmlRecordSequence(const CRecordSequence &records);

	// The raw transfer of length bytes, the only one: concrete streams
	// implement it.
	virtual void serializeBuffer(uint8_t *buffer, uint32_t length) = 0;
	// A bool through one byte.
	virtual void serializeBit(bool &bit) = 0;
	// length as uint32_t, then that many bytes. Reading refuses a stored
	// length above the given one with EInvalidDataStream, so the buffer is
	// never overrun.
	virtual void serializeSizedBuffer(uint8_t *buffer, uint32_t length);

	// Bytes the stream still holds for reading; -1 when it cannot tell.
	virtual int64_t bytesLeft() const;

	// Writing: the version in which a record of the given kind (the kind
	// its serialize gives serializeVersion) is written, at most its newest:
	// the newest by default. A stream that writes an older layout answers
	// an older one, and each record then writes the fields of that version.
	virtual uint32_t writtenVersion(const char *kind, uint32_t currentVersion) const;

	// One value as the operation of its type moves it, but straight through
	// the window when it holds all of the value's stored bytes, with no call
	// into the stream: plain numbers, bools, 8-bit strings (as one block),
	// vectors of plain numbers; records go to their own serialize. Records
	// stored in large numbers use these. A stream that lends no window sees
	// every value through its virtual operations, as with serialize.
	//
	// Each operation that moves a stored field takes the field's name, for
	// the structured forms only: it costs nothing on the window's paths.
	void serializeValue(bool &v, const char *name = nullptr)
	{
		if (!bitInWindow(v))
			serializeOutsideWindow(v, name);
	}
	void serializeValue(std::string &s, const char *name = nullptr)
	{
		if (!stringInWindow(s))
			serializeOutsideWindow(s, name);
	}
	template <class T>
	void serializeValue(T &v, const char *name = nullptr);

	// Records with a member serialize(IStream&).
	template <class T, typename std::enable_if<StreamDetail::HasSerialize<T>::value, int>::type = 0>
	void serialize(T &object)
	{
		object.serialize(*this);
	}
	// Vectors and maps as elements of other containers.
	template <class T, class A>
	void serialize(std::vector<T, A> &v)
	{
		serializeContainer(v);
	}
	template <class K, class V, class C, class A>
	void serialize(std::map<K, V, C, A> &m)
	{
		serializeMap(m);
	}

	// A vector of any other element type: the count, then each element.
	template <class T, class A>
	void serializeContainer(std::vector<T, A> &v, const char *name = nullptr);
	// Any indexed sequence with value_type, size() and operator[], stored as
	// a vector is. Reading calls replace(n), which must leave the sequence
	// holding n new elements in place of its whole previous content. When
	// the elements also read from a CWindowReader, the sequence must hold
	// them in one block offered by data().
	template <class C, class Replace>
	void serializeSequence(C &c, Replace replace, const char *name = nullptr);
	// The count, then key and value of each entry, in ascending key order
	// when writing. On reading, a repeated key keeps the value read last.
	template <class K, class V, class C, class A>
	void serializeMap(std::map<K, V, C, A> &m, const char *name = nullptr);
	// An enumeration as int32_t.
	template <class E>
	void serializeEnum(E &e);
	// The version record: one byte below 255, else 255 and the uint32_t.
	// Returns the stored version when reading, currentVersion when writing.
	// kind names the record it is the version of, for the structured forms.
	uint32_t serializeVersion(uint32_t currentVersion, const char *kind = nullptr)
	{
		// The common case, one version byte that raises nothing, read
		// straight from the window.
		if (_Input && windowRoom() != 0)
		{
			const uint32_t b = *_WindowPos;
			if (versionByteAccepted(b, currentVersion))
			{
				++_WindowPos;
				return b;
			}
		}
		return serializeVersionRecord(currentVersion, kind);
	}
	// Writes value; reading raises EInvalidDataStream when the stored value
	// differs. In structured mode the value goes inside a node "CHECK"; the
	// value read starts as value, so a form that keeps no check records
	// passes the check by leaving it alone.
	template <class T>
	void serializeCheck(const T &value);

	// Reading: the bytes from the current position on that a record may take
	// at once, without a call into the stream; count is set to their number
	// (0, with null, when the stream offers none). For records stored in
	// large numbers, which decode their common form from these bytes and
	// read everything else through the operations above.
	const uint8_t *windowBytes(uint32_t &count) const
	{
		count = _Input ? static_cast<uint32_t>(windowRoom()) : 0;
		return count != 0 ? _WindowPos : nullptr;
	}
	// Reading: moves the position count bytes on, within the bytes
	// windowBytes gave.
	void takeWindowBytes(uint32_t count) { _WindowPos += count; }

	// True while the stream produces or reads the structured form: records
	// that store containers of their own call the structured-mode hooks then.
	bool xmlMode() const { return _XmlMode; }

	// Refuses a stored count before anything is allocated: a negative one
	// raises EInvalidDataStream, one whose elements (at least
	// minBytesPerElement each) cannot fit in bytesLeft() raises
	// EReadError(streamName()). For records that store counts of their own.
	void checkCount(int32_t count, uint64_t minBytesPerElement);
	// Raises EReadError(streamName()) when bytesLeft() is known and smaller.
	void checkBytesLeft(uint64_t bytes);

protected:
	// In structured mode: the name of the next item, when there is one.
	void nameNext(const char *name)
	{
		if (_XmlMode && name != nullptr)
			xmlFieldName(name);
	}
	// A value that did not go through the window, with its name: in
	// structured mode a record goes inside a node of its own. Kept out of
	// line, so that what the window's paths inline stays as small as it
	// would be without names.
	template <class T>
	__attribute__((noinline)) void serializeOutsideWindow(T &v, const char *name);

	// In structured mode: a node that holds one value (its header ended
	// when the node was begun), and its end.
	void xmlOpenElement(TXmlNode node)
	{
		if (_XmlMode && xmlBeginTypedNode(node))
			xmlEndNodeHeader();
	}
	void xmlCloseElement()
	{
		if (_XmlMode)
			xmlCloseNode();
	}

	// The byte vectors of both signs: the count, then one raw block.
	template <class T>
	void serializeByteVector(std::vector<T> &v);

	// Bytes the window offers to the fast paths, none without a window: the
	// one room test of every path. A stream in structured mode lends no
	// window (setWindow), so that every value and name reaches its hooks.
	size_t windowRoom() const { return static_cast<size_t>(_WindowEnd - _WindowPos); }
	// The string, or the vector of plain numbers, moved whole through the
	// window: false, with nothing moved, when the window does not hold all of
	// it, or when the stored length is one the ordinary path refuses or
	// checks. The string's form is inlined into each record's read: as a
	// call, its entry and exit cost a third of the copy.
	__attribute__((always_inline)) bool stringInWindow(std::string &s);
	// A bool through one window byte: any nonzero byte reads as true, and
	// it is written as 0 or 1.
	bool bitInWindow(bool &v)
	{
		if (windowRoom() == 0)
			return false;
		if (_Input)
			v = *_WindowPos != 0;
		else
			*_WindowPos = v ? 1 : 0;
		++_WindowPos;
		return true;
	}
	template <class T, class A>
	bool plainVectorInWindow(std::vector<T, A> &v);
	// Reads the n elements of c, records whose serialize also takes a
	// CWindowReader, held in one block (c.data()): as many as the window
	// holds straight from it, each of the others (across the window's end,
	// of an uncommon form, or in error) through this stream.
	template <class C>
	void readRecordsFromWindow(C &c, size_t n);
	// Structured mode: the n elements of c, plain records, through
	// xmlPlainRecords; false when the stream leaves them to element nodes.
	template <class C>
	bool plainRecords(C &c, size_t n);

	// A value of a fixed-size type: through the window when it holds the
	// bytes, else through serializeBuffer.
	template <class T>
	void serializeRaw(T &v)
	{
		if (sizeof(T) <= windowRoom())
		{
			if (_Input)
				std::memcpy(&v, _WindowPos, sizeof(T));
			else
				std::memcpy(_WindowPos, &v, sizeof(T));
			_WindowPos += sizeof(T);
			return;
		}
		serializeBuffer(reinterpret_cast<uint8_t *>(&v), sizeof(T));
	}

	// The window: bytes of the concrete stream's own buffer that the
	// primitive operations move directly, without a call into the stream
	// (read from on an input stream, written to on an output one). The byte
	// at base stands at stream position basePosition; the stream offers a
	// window only where every transfer would succeed, and takes it back
	// (windowPosition, then clearWindow) before any operation of its own.
	void setWindow(uint8_t *base, int64_t basePosition, uint8_t *pos, uint8_t *end)
	{
		if (_XmlMode)
			return;
		_WindowBase = base;
		_WindowBasePosition = basePosition;
		_WindowPos = pos;
		_WindowEnd = end;
	}
	void clearWindow()
	{
		_WindowBase = _WindowPos = _WindowEnd = nullptr;
	}
	bool hasWindow() const { return _WindowPos != nullptr; }
	// The stream position the window has reached.
	int64_t windowPosition() const { return _WindowBasePosition + (_WindowPos - _WindowBase); }

	// Takes the window that a stream of type S lends back for one operation
	// of its own (S::takeWindow), and lends it again (S::offerWindow) on
	// every way out of the operation, an exception included.
	template <class S>
	class CWindowTaken
	{
	public:
		explicit CWindowTaken(S &stream) : _Stream(stream) { _Stream.takeWindow(); }
		~CWindowTaken() { _Stream.offerWindow(); }
		CWindowTaken(const CWindowTaken &) = delete;
		CWindowTaken &operator=(const CWindowTaken &) = delete;

	private:
		S &_Stream;
	};

	// The position a seek asks for, in 64 bits: offset from the start, from
	// current or from end. False for an origin that is none of the three.
	static bool seekTarget(int32_t offset, SeekOrigin origin, int64_t current, int64_t end, int64_t &target)
	{
		switch (origin)
		{
		case FromBegin:
			target = offset;
			return true;
		case FromCurrent:
			target = current + offset;
			return true;
		case FromEnd:
			target = end + offset;
			return true;
		}
		return false;
	}

	bool _Input;
	// For references between stored objects: id to object. Emptied when a
	// file stream closes; no stored record uses it.
	std::map<uint32_t, void *> _ObjectTable;
	bool _XmlMode;

private:
	// serializeVersion in full: structured mode, the escaped form, errors.
	uint32_t serializeVersionRecord(uint32_t currentVersion, const char *kind);

	uint8_t *_WindowBase;
	int64_t _WindowBasePosition;
	uint8_t *_WindowPos;
	uint8_t *_WindowEnd;
};

namespace StreamDetail {

// One plain number or bool of the window readers from its stored bytes at
// pos (any nonzero byte reads as true); answers the position after it.
template <class T>
inline const uint8_t *readStoredValue(T &v, const uint8_t *pos)
{
	static_assert(std::is_arithmetic<T>::value, "the window readers read plain numbers and bools");
	if constexpr (std::is_same<T, bool>::value)
		v = *pos != 0;
	else
		std::memcpy(&v, pos, sizeof(T));
	return pos + sizeof(T);
}

} // namespace StreamDetail

// Reads records straight from the bytes of a stream's window, through the
// same serialize a record has for streams: a record stored by the thousands
// makes its serialize a template over the stream type, and sequences of it
// are read through this reader while the window holds them (see
// IStream::serializeSequence). The reader offers what such a record calls:
// isInput, serializeVersion and serializeValue of plain numbers and bools. It
// declines anything but the common form (a value past the window's end, an
// escaped version or one the stream would refuse); the record is then read
// again from its start through the stream, which reports any error.
class CWindowReader
{
public:
	CWindowReader(const uint8_t *pos, const uint8_t *end) : _Pos(pos), _End(end), _Declined(false) {}

	bool isInput() const { return true; }
	bool xmlMode() const { return false; }
	const uint8_t *position() const { return _Pos; }
	// True once something was declined: what was read since is not to be
	// used.
	bool declined() const { return _Declined; }

	uint32_t serializeVersion(uint32_t currentVersion, const char * = nullptr)
	{
		if (_Pos != _End)
		{
			const uint32_t b = *_Pos;
			if (IStream::versionByteAccepted(b, currentVersion))
			{
				++_Pos;
				return b;
			}
		}
		decline();
		return currentVersion;
	}
	template <class T>
	void serializeValue(T &v, const char * = nullptr)
	{
		if (sizeof(T) > static_cast<size_t>(_End - _Pos))
		{
			decline();
			return;
		}
		_Pos = StreamDetail::readStoredValue(v, _Pos);
	}

private:
	void decline()
	{
		_Declined = true;
		_End = _Pos;
	}

	const uint8_t *_Pos;
	const uint8_t *_End;
	bool _Declined;
};

// The window reader for one record of a type T that gives CMaxStoredSize<T>,
// when the window is known to hold that many bytes from the record's start:
// values are read with no bound check. It declines what CWindowReader
// declines but a value past the window's end, which cannot happen here.
class CWindowRecordReader
{
public:
	explicit CWindowRecordReader(const uint8_t *pos) : _Pos(pos), _Declined(false) {}

	bool isInput() const { return true; }
	bool xmlMode() const { return false; }
	const uint8_t *position() const { return _Pos; }
	bool declined() const { return _Declined; }

	uint32_t serializeVersion(uint32_t currentVersion, const char * = nullptr)
	{
		const uint32_t b = *_Pos;
		if (__builtin_expect(IStream::versionByteAccepted(b, currentVersion), 1))
		{
			++_Pos;
			return b;
		}
		// The record goes on reading its values, still within its bound;
		// what it reads is not used.
		_Declined = true;
		return currentVersion;
	}
	template <class T>
	void serializeValue(T &v, const char * = nullptr)
	{
		_Pos = StreamDetail::readStoredValue(v, _Pos);
	}

private:
	const uint8_t *_Pos;
	bool _Declined;
};

} // namespace KVMISC

#include "misc/stream_inline.h"
