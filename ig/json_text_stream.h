// Reads a group's JSON form straight from its text, as the records' walk
// asks for each value, without building a document first: the quick road
// for the text igkit writes, or one edited without reordering much.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "3d/instance_group.h"
#include "misc/stream.h"
#include "ig/json_read.h"
#include "ig/json_lex.h"

namespace KVIG {

// Where a counted array can be cut into blocks for several threads: commas,
// each with the index of the element after it.
using TSplits = std::vector<std::pair<const char *, size_t>>;
struct CCount
{
	size_t Count = 0;
	TSplits Splits;
};

// Fills a freshly constructed group from text as groupFromJson fills it from
// the text's document, with the same values, version and stored form. It
// answers false, leaving group unspecified, for any text it does not read
// exactly as that document would be read: a member unknown, a value out of
// range, a string that is no UTF-8, "recordVersions", a syntax error. The
// caller then reads the document, which names the fault when there is one.
bool groupFromJsonText(const char *text, size_t size, KV3D::CInstanceGroup &group, uint32_t &version,
                       CStoredForm *form = nullptr);

// The stream behind groupFromJsonText: the reading side of CJsonOutputStream
// in the manner of CJsonInputStream, but over the text. It reads members in
// the order the text gives them and looks further only when the walk asks
// for another; elements come in order. What it cannot read as the document
// would be read raises CJsonTextInputStream::CDecline.
class CJsonTextInputStream : public KVMISC::IStream
{
public:
	struct CDecline
	{
	};

	// text must outlive the stream.
	CJsonTextInputStream(const char *text, size_t size);
	using IStream::serialize;
	using IStream::serializeContainer;

	// Before the walk: opens the document and reads its "version" (5 when it
	// has none).
	uint32_t begin();
	// After the walk: the document must be over, every member read.
	void finish();
	void noteBoolBytes(std::unordered_map<const bool *, uint8_t> *bytes) { _BoolBytes = bytes; }
	// Plain fields the text has no member for, as CJsonInputStream notes
	// them.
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
	// A vector of plain records whose values are named by their indices
	// (cells): each element an array, read straight into the records.
	bool xmlPlainRecords(KVMISC::CPlainRecords &records) override;
	// A large vector of independent records (instances), its blocks read on
	// several threads.
	bool xmlRecordSequence(const KVMISC::CRecordSequence &records) override;

private:
	// The kinds of frame whose fields or own value are plain values first.
	enum class EKind : uint8_t
	{
		Record,
		Element,
		Key,
		Vector,
		Map,
		Links,
		Version,
		// A check record, which the form does not keep.
		Check,
	};

	enum class EState : uint8_t
	{
		// The value starts at Value and is not entered.
		Pending,
		Object,
		Array,
		// A plain value of its own, read.
		Done,
		// A record or container the text has no member for: its fields
		// keep their values, and it is read empty.
		Absent,
	};

	// What the end of a value read tells the frame it was found in.
	enum class EAdvance : uint8_t
	{
		// The next item of the frame in sequence starts after it.
		Sequence,
		// It was the frame's own value: the frame ends with it.
		Own,
		// Found by a search: its end changes nothing.
		Nothing,
	};

	// A member whose values the fields name by index ("flags[1]").
	struct CFieldArray
	{
		const char *Name = nullptr;
		size_t Length = 0;
		std::vector<const char *> Items;
		size_t Highest = 0;
	};

	// A member found by a search, past the ones read in sequence.
	struct CMember
	{
		std::string Key;
		const char *Value = nullptr;
		bool Read = false;
	};

	struct CFrame
	{
		EKind Kind = EKind::Record;
		EState State = EState::Pending;
		EAdvance Advance = EAdvance::Nothing;
		bool First = true;
		// The container's closing byte was reached in sequence.
		bool Closed = false;
		// The members after Seq were searched: Rest holds them.
		bool Searched = false;
		bool HeaderEnded = false;
		bool MapEntry = false;
		// A vector that is a member of the document itself.
		bool TopVector = false;
		bool KeyIsString = false;
		const char *Value = nullptr;
		// Past the last item taken in sequence (or the opening byte).
		const char *Seq = nullptr;
		// Past the value, once known.
		const char *End = nullptr;
		size_t Index = 0;
		uint32_t Version = 0;
		// Maps: where the entry of the key read last goes on.
		const char *EntrySeq = nullptr;
		// Arrays[0, ArrayCount) are in use; the others keep their room.
		std::vector<CFieldArray> Arrays;
		size_t ArrayCount = 0;
		std::vector<CMember> Rest;
		std::unordered_set<std::string> Keys;
		std::string Name;
		std::string KeyText;
		// Vectors: the commas that blocks of elements start from on the
		// threads of xmlRecordSequence, each with its element's index.
		TSplits Splits;
	};

	struct CPlace
	{
		const char *At;
		EAdvance Advance;
	};

	[[noreturn]] static void decline() { throw CDecline(); }
	CFrame &top() { return _Frames[_Top]; }
	CFrame &pushFrame(EKind kind);
	// The value the item named name of frame f has in the text.
	CPlace place(CFrame &f, const char *name);
	// The place of the next plain value, after the checks of the kind of the
	// current frame.
	CPlace valuePlace();
	// Tells the frame the value found at p ended at end.
	void advance(CFrame &f, EAdvance how, const char *end);
	void enter(CFrame &f, char open);
	// The start of the next item of f in sequence; null when f closes there.
	const char *nextInSequence(CFrame &f, char closer);
	const char *member(CFrame &f, const char *name, size_t length, EAdvance &how);
	void search(CFrame &f, const char *from);
	// The elements of the array at p, into a; past its end.
	const char *split(const char *p, CFieldArray &a);
	CFieldArray &newArray(CFrame &f, const char *name, size_t length);
	// Indexed fields read every value of their array.
	void checkArrays(const CFrame &f);
	void closeObject(CFrame &f);
	bool beginElement();
	// A number at p into n; its end.
	const char *number(const char *p, JSONLEX::CNumber &n);
	// The integer n within low to high, as the document reads it.
	static int64_t integerOf(const JSONLEX::CNumber &n, int64_t low, int64_t high);
	template <class T>
	void readInteger(T &v);
	// False, with v left alone, when the text has no member for it.
	template <class T>
	bool readArray(std::vector<T> &v);
	// A float or a double: a number, or one of the strings of the form.
	template <class T>
	void readReal(T &v);
	// One plain value of a plain record from the number n into at.
	void plainValue(KVMISC::TPlainType type, const JSONLEX::CNumber &n, uint8_t *at);

	const char *_Text;
	const char *_End;
	// Counts of large arrays found while counting those around them; a
	// stream of xmlRecordSequence's threads also looks in its parent's.
	std::unordered_map<const char *, CCount> _Counts;
	const std::unordered_map<const char *, CCount> *_SharedCounts = nullptr;
	std::vector<CFrame> _Frames;
	size_t _Top = 0;
	const char *_Name = nullptr;
	std::unordered_map<const bool *, uint8_t> *_BoolBytes = nullptr;
	TAbsentFields *_Absent = nullptr;
	// Not the temporary of a check record, which the form does not keep.
	void noteAbsent(const void *field)
	{
		if (_Absent != nullptr && top().Kind != EKind::Check)
			_Absent->insert(field);
	}
	bool _VersionGiven = false;
	uint32_t _NextVersion = 0;
	// Elements of a vector of the document left with members for a later
	// walk (the links of the clusters): where each goes on.
	struct CLeft
	{
		bool Open = false;
		// The members the first walk did not read.
		std::vector<CMember> Rest;
	};
	std::string _LeftName;
	std::vector<CLeft> _Left;
	size_t _LeftOpen = 0;
};

} // namespace KVIG
