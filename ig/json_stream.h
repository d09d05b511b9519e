// The writer of the JSON form: an output stream that writes the text of what
// a record's serialize writes as the walk goes, in prettyJson's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ig/json_write.h"
#include "ig/structured_stream.h"

namespace KVIG {

// Fields become members of an object, or elements of an array when named by
// an index ("[0]", "lightValues[3]"); containers become arrays; maps become
// arrays of {"key": ..., <the entry's members>} in key order; a node "LINKS"
// adds the members of each of its elements to the element of the same index
// of the array it names. Version and check records leave nothing. Floats and
// strings take the forms of floatJsonText and stringToJson; a bool found in
// rawBools is its byte, an integer. A value that has no place (no name in a
// record, a name given twice) raises std::logic_error.
//
// A record's members wait until it closes, or until a container starts in it
// (the members so far are written, then the container's elements one by one);
// a top-level "clusters", and what follows it, waits for the "LINKS" that
// gives each cluster its portals. A container's first element tells whether
// it is an array of plain values, written on one line.
class CJsonOutputStream : public CStructuredStream
{
public:
	// writer receives the text in pieces; after it answers false, nothing
	// more is given to it.
	explicit CJsonOutputStream(TTextWriter writer, const std::unordered_map<const bool *, uint8_t> *rawBools = nullptr);
	// A stream that keeps its text for document().
	CJsonOutputStream();

	// The fields written at the top level, as one object: the walk is over
	// (a stream made without a writer).
	json &document();
	// A member of the top-level object ahead of what the walk writes.
	void topMember(const char *name, const json &value);
	// After the walk: closes the document and hands on the rest of the
	// text; false when the writer refused a piece.
	bool finish();

	void value(const CValue &v) override;
	void xmlFieldName(const char *name) override { _Name = name; }
	bool xmlBeginTypedNode(TXmlNode node) override;
	bool xmlEndNodeHeader() override;
	bool xmlCloseNode() override;

private:
	// Text that grows at its end; held text is addressed by offsets, as it
	// moves when it grows.
	class CText
	{
	public:
		size_t size() const { return _Size; }
		char *data() { return _Data.get(); }
		void resize(size_t n) { _Size = n; }
		char *extend(size_t n)
		{
			if (n > _Capacity - _Size)
				grow(n);
			char *p = _Data.get() + _Size;
			_Size += n;
			return p;
		}
		void append(const char *p, size_t n)
		{
			if (n != 0)
				std::memcpy(extend(n), p, n);
		}
		void append(char c) { *extend(1) = c; }

	private:
		void grow(size_t n);
		std::unique_ptr<char[]> _Data;
		size_t _Size = 0;
		size_t _Capacity = 0;
	};

	// Skip: version and check records, and everything inside them.
	enum class EFrame : uint8_t { Record, Vector, Map, Links, Element, Key, Skip };
	static bool isContainer(EFrame kind) { return kind == EFrame::Vector || kind == EFrame::Map; }
	// A held value: Scalar is plain (an array of them is written on one
	// line); Held is a top-level container kept element by element.
	enum EPiece : uint8_t { Null, Scalar, Array, Object, Held };

	// A value waiting in a frame: a member, an indexed element, an element's
	// own value, or an element of a container. Text and names are in _Hold.
	struct CEntry
	{
		size_t Name = 0;
		uint32_t NameLength = 0;
		// -1 a member (or a container's element), -2 an element's own
		// value, else the index of "name[i]".
		int32_t Index = -1;
		EPiece Type = Null;
		bool Done = false;
		bool PlainName = true;
		size_t Text = 0, Length = 0;
		// Members a link table added to an object, each after ",\n".
		size_t Extra = 0, ExtraLength = 0;
		// Held: its elements in _Elements.
		size_t First = 0, Count = 0;
	};

	struct CFrame
	{
		EFrame Kind = EFrame::Record;
		// Held: its value goes, whole, into the enclosing frame (nothing of it
		// reaches the text before). HoldChildren: the root after "clusters"
		// began. Open: its text has begun (a record's "{", a container's
		// name). Transparent: an element whose value is the node inside it.
		// HeldRoot: a top-level container held element by element.
		bool Held = false, HoldChildren = false, Open = false, Bracket = false, Flat = false;
		bool Transparent = false, HeaderEnded = false, InMap = false, HeldRoot = false, HasKey = false;
		// Indentation of the line its value starts on.
		uint32_t Depth = 0;
		size_t Name = 0;
		uint32_t NameLength = 0;
		// Its name parsed (see parseName).
		size_t Member = 0;
		int32_t Index = -1;
		bool PlainName = true;
		// Its held text and entries start here.
		size_t Base = 0;
		size_t EntryStart = 0;
		// Members or elements written; a link table's elements seen.
		size_t Written = 0;
		// A bit for each name held or written, and the names written.
		uint64_t Bits = 0;
		std::string Flushed;
		// "[0]" to "[7]" held in the frame itself while it holds nothing else:
		// a bit for each index given, and their texts.
		uint8_t SmallMask = 0;
		size_t SmallText[8];
		uint32_t SmallLength[8];
		// A map: the key of the next element. A link table: its target.
		CEntry Key;
		size_t First = 0, Count = 0;
	};

	[[noreturn]] __attribute__((noinline, cold)) void fail(const char *what) const;
	// what, then name quoted (its quote closed by after).
	[[noreturn]] __attribute__((noinline, cold)) void failAbout(const char *what, const char *name, size_t length,
	                                                              const char *after) const;
	[[noreturn]] void raise(const std::string &what) const;
	CFrame &push(EFrame kind, const char *name, size_t length);
	// A field's name: the member's length and the index of "member[i]"
	// (-1 none, -3 no name at all); plain when it needs no escape.
	void parseName(const char *name, size_t &member, int32_t &index, bool &plain) const;
	// A new entry of frame i, its name stored at storedAt or copied, checked
	// against what the frame holds and wrote.
	CEntry &addEntry(size_t i, const char *name, size_t member, int32_t index, bool plain, size_t storedAt = SIZE_MAX);
	void checkName(size_t i, const char *name, size_t member, int32_t index);
	static void noteWritten(CFrame &f, const char *name, size_t length);
	size_t entriesOf(size_t i) const
	{
		return (i == _Top ? _Entries.size() : _Frames[i + 1].EntryStart) - _Frames[i].EntryStart;
	}
	// The indices frame i holds in itself, made entries.
	void spill(size_t i);
	EPiece writeString(const std::string &s, uint32_t depth);
	EPiece writeScalar(const CValue &v);
	template <class T>
	void writeNumber(T n);
	template <class Values>
	void writeArray(const Values &values, size_t n);

	// Layout: the value of a closed frame (classify tells its type), the
	// members of entries first to first + n (each after count's separator;
	// open, when given, notes the names written), the elements of one
	// indexed name, a list of items (null: a hole), a held value.
	EPiece classify(const CFrame &f) const;
	void writeFrameValue(CText &out, const CFrame &f);
	void writeMembers(CText &out, size_t first, size_t n, uint32_t depth, size_t &count, CFrame *open);
	void writeIndexed(CText &out, size_t from, size_t to, uint32_t depth);
	template <class Item>
	void writeList(CText &out, size_t n, Item item, uint32_t depth);
	void writePiece(CText &out, const CEntry &e, uint32_t depth);
	void writeName(CText &out, const char *name, size_t length, bool plain);
	void copyHold(CText &out, size_t at, size_t length)
	{
		// Extended first: out may be _Hold itself.
		char *to = out.extend(length);
		if (length != 0)
			std::memcpy(to, _Hold.data() + at, length);
	}
	static constexpr char Breaks[] = ",\n                                                                "
	                                 "                                                                ";
	// A line break, after a comma when asked, and the indentation of depth.
	static void newline(CText &out, bool comma, uint32_t depth)
	{
		const size_t n = (comma ? 2 : 1) + static_cast<size_t>(depth) * 2;
		if (n > sizeof Breaks - 2)
			return deepNewline(out, comma, depth);
		std::memcpy(out.extend(n), comma ? Breaks : Breaks + 1, n);
	}
	static void deepNewline(CText &out, bool comma, uint32_t depth);

	// Output: what comes ahead of a new value in frame i, the opening of
	// record i, the held members of open frame i, an element's separator;
	// the value of frame i when it closes unopened.
	void slotFor(size_t i, const char *name, size_t length);
	void openRecord(size_t i);
	void flush(size_t i);
	void elementSlot(CFrame &container, bool plain);
	void closeInto(size_t i);
	void drain();

	TTextWriter _Writer;
	bool _WriterFailed = false;
	bool _Finished = false;
	std::string _Kept;
	json _Document;
	CText _Out;
	CText _Hold;
	std::vector<CEntry> _Entries;
	std::vector<CEntry> _Elements;
	// The slots of writeIndexed past 16.
	std::vector<size_t> _Slots;
	std::string _Scratch;
	const std::unordered_map<const bool *, uint8_t> *_RawBools;
	// Frames are kept for reuse: _Top is the current one.
	std::vector<CFrame> _Frames;
	size_t _Top = 0;
	const char *_Name = nullptr;
};

} // namespace KVIG
