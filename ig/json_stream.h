// An output stream that writes the JSON text of what a record's serialize
// writes, as it goes: the structured mode's names and nodes place each value
// in the document, so the layout of every record comes from its serialize
// alone. The text is prettyJson's layout of the same document.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "misc/stream.h"
#include "ig/json_write.h"

namespace KVIG {

// Fields become members of an object, or elements of an array when named by
// an index ("[0]", "lightValues[3]"); containers become arrays; maps become
// arrays of {"key": ..., <the entry's members>} in key order; a node "LINKS"
// adds the members of each of its elements to the element of the same index
// of the array it names. Version records and check records leave nothing.
// Floats and strings take the forms of floatToJson and stringToJson; a bool
// found in rawBools is its byte, an integer. A value that has no place (no
// name in a record, a name given twice) raises std::logic_error: the
// record's serialize does not name what it stores.
//
// What a record has written is held only until it can be placed in the
// text: the members of one record until it closes or a container inside it
// starts, and a top-level "clusters" until the "LINKS" that comes back to it.
// Once a container has opened the record, a member that nothing can add to
// (not an array) is written at once when nothing is held ahead of it.
// A container's elements are of one type: its first element tells whether
// it is an array of plain values, written on one line.
class CJsonOutputStream : public KVMISC::IStream
{
public:
	// writer receives the text in pieces; after it answers false, nothing
	// more is given to it.
	explicit CJsonOutputStream(TTextWriter writer, const std::unordered_map<const bool *, uint8_t> *rawBools = nullptr);
	// A stream that keeps its text for document().
	CJsonOutputStream();
	using IStream::serialize;
	using IStream::serializeContainer;

	// The fields written at the top level, as one object: the walk is over
	// (a stream made without a writer).
	json &document();
	// A member of the top-level object ahead of what the walk writes.
	void topMember(const char *name, const json &value);
	// After the walk: closes the document and hands on the rest of the
	// text; false when the writer refused a piece.
	bool finish();

	void serialize(KVMISC::string16 &s) override;
	void serialize(std::string &s) override;
	void serialize(char &v) override;
	void serialize(bool &v) override;
	void serialize(double &v) override;
	void serialize(float &v) override;
	void serialize(int64_t &v) override;
	void serialize(uint64_t &v) override;
	void serialize(int32_t &v) override;
	void serialize(uint32_t &v) override;
	void serialize(int16_t &v) override;
	void serialize(uint16_t &v) override;
	void serialize(int8_t &v) override;
	void serialize(uint8_t &v) override;
	void serializeContainer(std::vector<bool> &v) override;
	void serializeContainer(std::vector<int8_t> &v) override;
	void serializeContainer(std::vector<uint8_t> &v) override;
	void serializeBuffer(uint8_t *buffer, uint32_t length) override;
	void serializeBit(bool &bit) override;

	void xmlFieldName(const char *name) override;
	bool xmlBeginTypedNode(KVMISC::TXmlNode node) override;
	bool xmlEndNodeHeader() override;
	bool xmlCloseNode() override;
	// A vector of plain records whose values are named by their indices, as
	// cells are: each record one array on its line, written straight from
	// the records.
	bool xmlPlainRecords(KVMISC::CPlainRecords &records) override;
	// A large vector of independent records (instances): blocks of
	// elements written on several threads, each by a stream of its own that
	// goes on from the vector as this one left it, their texts handed on in
	// order.
	bool xmlRecordSequence(const KVMISC::CRecordSequence &records) override;

	// A value not yet written: a scalar's JSON text, or an array or object
	// of such values (holes are null). The nodes under a frame's value and
	// all their text live in the stream's pool, which is emptied whenever
	// nothing is held.
	struct CNode
	{
		enum EType : uint8_t
		{
			Null,
			Scalar,
			// An array of scalars, its text made: the same at any depth.
			FlatArray,
			Array,
			Object,
		};
		EType Type = Null;
		// The name needs no escape.
		bool PlainName = false;
		// Scalar and FlatArray: the text, in the pool's text.
		size_t Text = 0;
		size_t Length = 0;
		// As a member of an object: its name, in the pool's text.
		size_t Name = 0;
		size_t NameLength = 0;
		// Array elements, or object members, in the pool (0: none).
		uint32_t First = 0;
		uint32_t Last = 0;
		uint32_t Count = 0;
		// The next element or member of the same array or object.
		uint32_t Next = 0;
		// The items are the nodes First to Last, in order.
		bool Dense = true;
		// Field by field: a copy of a fresh node goes through the stack.
		void clear()
		{
			Type = Null;
			PlainName = false;
			Text = Length = Name = NameLength = 0;
			First = Last = Count = Next = 0;
			Dense = true;
		}
		void clearItems()
		{
			First = Last = Count = 0;
			Dense = true;
		}
	};

private:
	// Text that grows at its end, written in place.
	class CText
	{
	public:
		size_t size() const { return _Size; }
		bool empty() const { return _Size == 0; }
		const char *data() const { return _Data.get(); }
		void clear() { _Size = 0; }
		// Keeps the first n bytes.
		void truncate(size_t n) { _Size = n; }
		// n more bytes at the end, to be written by the caller.
		char *extend(size_t n)
		{
			if (n > _Capacity - _Size)
				grow(n);
			char *p = _Data.get() + _Size;
			_Size += n;
			return p;
		}
		void append(const char *p, size_t n) { copy(extend(n), p, n); }
		// The same through memcpy, for bytes of a local array.
		void appendBytes(const char *p, size_t n) { std::memcpy(extend(n), p, n); }
		void append(const std::string &s) { append(s.data(), s.size()); }
		void operator+=(char c) { *extend(1) = c; }

		// Copies the few bytes of a name, a number or an indentation with
		// fixed-size moves, which a call to memcpy costs more than.
		static void copy(char *to, const char *from, size_t n)
		{
			if (n >= 16 && n <= 32)
			{
				std::memcpy(to, from, 16);
				std::memcpy(to + n - 16, from + n - 16, 16);
			}
			else if (n >= 8 && n < 16)
			{
				std::memcpy(to, from, 8);
				std::memcpy(to + n - 8, from + n - 8, 8);
			}
			else if (n >= 4 && n < 8)
			{
				std::memcpy(to, from, 4);
				std::memcpy(to + n - 4, from + n - 4, 4);
			}
			else if (n < 4)
			{
				for (size_t i = 0; i < n; ++i)
					to[i] = from[i];
			}
			else
			{
				std::memcpy(to, from, n);
			}
		}

	private:
		void grow(size_t n);
		std::unique_ptr<char[]> _Data;
		size_t _Size = 0;
		size_t _Capacity = 0;
	};

	enum class EFrame
	{
		// A record: its fields are named.
		Record,
		// A vector or a map: its count, then its elements (and keys).
		Vector,
		Map,
		// Elements that extend those of an array written before.
		Links,
		// One element or key: a plain value, or the fields of a record.
		Element,
		Key,
		// Version and check records, and everything inside them.
		Skip,
	};

	struct CFrame
	{
		EFrame Kind = EFrame::Record;
		// Where the frame's value goes in the enclosing one.
		std::string Name;
		// What is not written yet: all of it until the frame is open, then
		// the members or elements that came after the last written one.
		CNode Value;
		// Maps: the key of the entry whose value comes next.
		CNode Key;
		// Containers: their count was written.
		bool HeaderEnded = false;
		// Nothing of the frame is written until its enclosing frame takes
		// its value.
		bool Held = false;
		// The root: frames that begin are held (until the links close).
		bool HoldChildren = false;
		// Its opening is written: '{' for an object, '[' for an array.
		bool Open = false;
		// Open as the one value of an element, whose text is that value's.
		bool Transparent = false;
		bool Object = false;
		bool Flat = false;
		size_t Written = 0;
		// Open objects: the members already written, as (start, length) in
		// WrittenText.
		std::vector<std::pair<size_t, size_t>> WrittenNames;
		std::string WrittenText;
		// A bit for each written name (see nameBit): a name whose bit is
		// clear was not written.
		uint64_t WrittenBits = 0;
		// Those from this one on were written as soon as placed, with
		// nothing held ahead of them: until the frame's held members are
		// written, they still answer for their name as held members do.
		size_t Early = 0;
		// Indentation level.
		int Depth = 0;
	};

	CFrame &top() { return _Frames[_Top]; }
	// The frame a node opens: Skip for version and check records.
	static EFrame nodeKind(KVMISC::TXmlNode node);
	CFrame &pushFrame(EFrame kind, const char *name);
	// The place of the item named last, or of the current element: null
	// when the value has none in the document (a count, a version).
	CNode *next();
	void put(const CNode &value);
	void putScalar(const char *text, size_t length);
	void place(CFrame &frame, const char *name, const CNode &value);
	// The place of name in frame, which must be free.
	CNode *placeOf(CFrame &frame, const char *name);
	// After a value was placed in frame: the one member an open object
	// holds, when no later name can add to it, is written at once.
	void settle(CFrame &frame)
	{
		if (frame.Open && frame.Object && frame.Value.Count == 1)
			settleMember(frame);
	}
	void settleMember(CFrame &frame);
	[[noreturn]] void fail(const std::string &what) const;

	// A name of length n as one of 64 bits, from its length and its first
	// and last bytes.
	static uint64_t nameBit(const char *name, size_t n)
	{
		if (n == 0)
			return 1;
		const size_t h = n * 31 + static_cast<unsigned char>(name[0]) * 7 + static_cast<unsigned char>(name[n - 1]);
		return uint64_t(1) << (h & 63);
	}
	// The pool: node i, a new node, a new last element or member of n.
	CNode &node(uint32_t i) { return _Chunks[i >> ChunkBits][i & (ChunkSize - 1)]; }
	const CNode &node(uint32_t i) const { return _Chunks[i >> ChunkBits][i & (ChunkSize - 1)]; }
	uint32_t newNode()
	{
		if ((_NodeCount >> ChunkBits) == _Chunks.size())
			addChunk();
		node(_NodeCount).clear();
		return _NodeCount++;
	}
	void addChunk();
	// The item after item i of n.
	uint32_t nextOf(const CNode &n, uint32_t i) const { return n.Dense ? i + 1 : node(i).Next; }
	CNode &append(CNode &n);
	// Element index of an array, made (with null holes) when missing.
	CNode &element(CNode &n, size_t index);
	// A member of object n, made with the given name.
	CNode &appendMember(CNode &n, const char *name, size_t length);
	CNode &appendMember(CNode &n, const char *name, size_t length, bool plain);
	// Takes value's content (not its name or sibling) into target.
	static void assign(CNode &target, const CNode &value);
	bool plain(const CNode &n) const { return n.Type == CNode::Scalar || n.Type == CNode::Null; }
	// A DOM value as a node, and the byte or bool containers as arrays.
	CNode nodeOf(const json &j);
	template <class Values>
	CNode arrayOf(const Values &values);
	// Empties the pool when no frame below frame holds anything.
	void recycle(size_t frame);

	// Text: writes the opening of frame (and of every frame around it).
	void open(size_t frame, bool object, bool flat);
	// Writes what comes ahead of frame's text: the frames around it open,
	// its separator and its name.
	void openSlot(size_t frame);
	// The frame is the value of a map entry.
	bool inMapEntry(size_t frame) const;
	// Writes what frame holds of its members or elements.
	void flushPending(size_t frame);
	// Writes the separator and indentation (and name) of the next member
	// or element of an open frame.
	void slot(CFrame &frame, const char *name, size_t length, bool plain);
	void writeNode(const CNode &n, int depth);
	// An array of scalars made one FlatArray.
	void flatten(CNode &n);
	// The value of a closed frame: into the text or the enclosing frame.
	void deliver(size_t frame);
	// A line break (after a comma) and the indentation of depth.
	void newline(bool comma, int depth);
	void drain();

	TTextWriter _Writer;
	bool _WriterFailed = false;
	// Bytes of text handed to the writer so far.
	size_t _Handed = 0;
	bool _Finished = false;
	// A stream without a writer: its text, and the document made of it.
	std::string _Kept;
	json _Document;
	CText _Out;
	// The pool of nodes, in chunks that never move, and their text.
	static constexpr uint32_t ChunkBits = 12;
	static constexpr uint32_t ChunkSize = 1u << ChunkBits;
	std::vector<std::unique_ptr<CNode[]>> _Chunks;
	uint32_t _NodeCount = 1;
	CText _Text;
	// A string's JSON text when it needs escapes.
	std::string _Scratch;
	const std::unordered_map<const bool *, uint8_t> *_RawBools;
	// Frames are kept for reuse: _Top is the current one.
	std::vector<CFrame> _Frames;
	size_t _Top = 0;
	// The name given for the next item, until that item takes it.
	const char *_Name = nullptr;
};

} // namespace KVIG
