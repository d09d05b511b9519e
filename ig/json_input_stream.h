// An input stream that reads a record from its JSON form: the record's
// serialize, in the structured mode, names each field it reads, and the
// stream gives it the value of that name in the document. The reading side
// of CJsonOutputStream, with the same places for every value.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "misc/stream.h"
#include "ig/json_read.h"

namespace KVIG {

// Every member is optional: a field whose name the document lacks keeps the
// value it holds (a freshly constructed record's), a container whose name it
// lacks is read empty. Records read in their newest version, but for one
// shorthand of the form: a surface cell of 3 values is the version 0 cell,
// which gives its fourth value 255. Check records are not part of the form.
// A bool may be an integer 0 to 255, the byte stored for it.
//
// Errors raise json exceptions with the pointer of the value at fault: a
// value of the wrong type or range, an array of indexed fields that holds
// more or fewer values than the record reads, a map entry without "key" or
// with a key given twice. Members that no record read are errors too, raised
// by finish(), once the walk is over (the links of a group come back to its
// clusters). A record whose serialize does not name what it reads raises
// std::logic_error.
class CJsonInputStream : public KVMISC::IStream
{
public:
	// document must outlive the stream.
	explicit CJsonInputStream(const json &document);
	using IStream::serialize;
	using IStream::serializeContainer;

	// A member of the document that its caller reads itself.
	void skipMember(const char *name);
	// After the walk: raises for the first member that nothing read.
	void finish();
	// The value read last, for errors that a record raises on a value it
	// has read (EInvalidDataStream); null before any.
	const json *lastValue() const { return _Last; }
	// True while the walk is in the link table of a group.
	bool readingLinks() const;
	// Bools given as an integer 0 to 255: those other than 0 and 1 are
	// noted here, by the address of the field read.
	void noteBoolBytes(std::unordered_map<const bool *, uint8_t> *bytes) { _BoolBytes = bytes; }
	// Plain fields whose name the document lacks are noted here, by their
	// address: they kept their value (see applyFormDefaults).
	void noteAbsentFields(TAbsentFields *absent) { _Absent = absent; }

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
	void xmlRecordVersion(const char *kind, uint32_t currentVersion) override;
	bool xmlBeginTypedNode(KVMISC::TXmlNode node) override;
	bool xmlEndNodeHeader() override;
	bool xmlCloseNode() override;

private:
	enum class EFrame
	{
		// A record: its fields are named.
		Record,
		// A vector or a map: its count, then its elements (and keys).
		Vector,
		Map,
		// The elements of an array read before, read again for more fields.
		Links,
		// One element or key: a plain value, or the fields of a record.
		Element,
		Key,
		// A version record: the stream gives the version to read.
		Version,
		// A check record, which the form does not keep: what is read in it
		// keeps the value the reading code gives it.
		Check,
	};

	// The members of an object that were read, by their place in it.
	struct CAsked
	{
		uint64_t Low = 0;
		std::vector<bool> High;
		void mark(size_t i);
		bool has(size_t i) const;
	};

	struct CFrame
	{
		CFrame(EFrame kind, const json *value) : Kind(kind), Value(value) {}
		EFrame Kind;
		// The frame's value in the document; null when it has none.
		const json *Value;
		CAsked Asked;
		// Arrays whose values the frame's fields name by index, each with
		// the highest index named.
		std::vector<std::pair<const json *, size_t>> Indexed;
		// Containers: the element the next node opens; the count was read.
		size_t Next = 0;
		bool HeaderEnded = false;
		// Maps: the entry of the key read last, its members read so far,
		// and every key read, for keys given twice.
		const json *Entry = nullptr;
		CAsked EntryAsked;
		std::set<std::string> Keys;
		// Maps: the name the map is stored under, for its messages.
		std::string Name;
		// Objects left with unread members: their place in _Unread.
		size_t Unread = SIZE_MAX;
		// An element of the link table whose first walk read all of it.
		bool ReadBefore = false;
		// Version records: the version given.
		uint32_t Version = 0;
	};

	// An object with members unread when its frame closed.
	struct CUnread
	{
		const json *Object;
		CAsked Asked;
	};

	// The value of the item named last in the current frame.
	const json *take();
	const json *resolve(CFrame &frame, const char *name);
	// Raises for a wrong count of indexed values; keeps an object with
	// unread members for finish().
	void closeFrame(CFrame &frame);
	// A plain value for the next item: null when the document has none.
	const json *value();
	template <class T>
	void readInteger(T &v);
	template <class T>
	void readArray(std::vector<T> &v);
	[[noreturn]] void fail(const std::string &what) const;
	// Not the temporary of a check record, which the form does not keep.
	void noteAbsent(const void *field)
	{
		if (_Absent != nullptr && _Frames.back().Kind != EFrame::Check)
			_Absent->insert(field);
	}

	std::vector<CFrame> _Frames;
	std::vector<CUnread> _Unread;
	std::unordered_map<const json *, size_t> _UnreadPlace;
	const char *_Name = nullptr;
	const json *_Last = nullptr;
	std::unordered_map<const bool *, uint8_t> *_BoolBytes = nullptr;
	TAbsentFields *_Absent = nullptr;
	// The version chosen for the version record that comes next.
	bool _VersionGiven = false;
	uint32_t _NextVersion = 0;
};

// A double: a number, or one of the strings "inf", "-inf", "nan", "-nan";
// a json exception for anything else.
double doubleFromJson(const json &j);

} // namespace KVIG
