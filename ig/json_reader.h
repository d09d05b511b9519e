// The one reader of the JSON form (docs/ig-json.md): a structured stream that
// gives a record's serialize each value it asks for, straight from the text
// through simdjson's On-Demand parser, with the form's rules kept here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "ig/json_read.h"
#include "ig/structured_stream.h"

namespace KVIG {

namespace SJ = simdjson::ondemand;

// One value of the text taken ahead of the walk's asking for it (a member
// passed on the way to another, an element of an array read by index).
struct CJsonScalar
{
	enum EType : uint8_t
	{
		Null,
		Bool,
		Signed,
		Unsigned,
		Double,
		String,
		// Containers, not entered: only their type is known.
		Array,
		Object,
	};
	EType Type = Null;
	bool B = false;
	int64_t I = 0;
	uint64_t U = 0;
	double D = 0;
	std::string_view S;
	// The number's text, for messages.
	std::string_view Text;
};

class CJsonReader;

// The place of a value, made into its JSON pointer only for a message.
struct CWhere
{
	const CJsonReader *Reader = nullptr;
	std::string_view Key;
	int64_t Index = -1;
	std::string Text;
	CWhere() = default;
	CWhere(const std::string &text) : Text(text) {}
	CWhere(const char *text) : Text(text) {}
	CWhere(const CJsonReader *reader, std::string_view key, int64_t index) : Reader(reader), Key(key), Index(index) {}
	std::string str() const;
	CWhere operator+(const std::string &more) const { return CWhere(str() + more); }
};

// Members of one object may come in any order or be left out: each object
// is scanned once, in its order, as the walk asks for members, and the plain
// values and flat arrays passed on the way are kept for later; a member that
// holds containers and was passed is reached again by rewinding the object.
// Errors raise json exceptions whose text is "(pointer) message" (see
// jsonErrorText); a fault of the text's syntax raises CJsonReader::CSyntax.
class CJsonReader : public CStructuredStream
{
public:
	struct CSyntax
	{
		simdjson::error_code Code;
	};
	// A member given twice after its first value was read: the text is read
	// again with lastWins.
	struct CRepeated
	{
	};

	// text has padding readable bytes after size (at least SIMDJSON_PADDING)
	// and outlives the reader; begin() opens its document.
	CJsonReader(const char *text, size_t size, bool lastWins = false);
	void begin();
	// After the walk: the document's members are all read, and nothing
	// follows it.
	void finish();
	// The group's own members, "version" and "recordVersions", read before
	// finish().
	void readGroupMembers(uint32_t &version, CStoredForm &form);
	void noteBoolBytes(std::unordered_map<const bool *, uint8_t> *bytes) { _BoolBytes = bytes; }
	void noteAbsentFields(TAbsentFields *absent) { _Absent = absent; }
	// The integer read last and its pointer, for a value that a record
	// refuses once read (a link to a portal outside the table).
	bool lastInteger(int64_t &value, CWhere &where) const;
	bool readingLinks() const;
	[[noreturn]] static void fail(const CWhere &where, const std::string &message, bool type = false);
	// The JSON pointer of the frame upTo (the top one when null), and of its
	// member key or element index.
	std::string pointer(const void *upTo = nullptr, std::string_view key = {}, int64_t index = -1) const;

	void value(const CValue &v) override;
	void xmlFieldName(const char *name) override { _Name = name; }
	void xmlRecordVersion(const char *kind, uint32_t currentVersion) override;
	bool xmlBeginTypedNode(TXmlNode node) override;
	bool xmlEndNodeHeader() override;
	bool xmlCloseNode() override;

	// Syntax validation of the whole text, for the first fault's place:
	// "byte N: parse error at line L, column C: detail", or empty.
	static std::string syntaxError(const char *text, size_t size, simdjson::error_code hint);

	// A member as a scan found it.
	struct CMember
	{
		std::string_view Key;
		uint32_t Ordinal = 0;
		enum EState : uint8_t
		{
			// Kept in the pool: a plain value, or an array of values.
			Kept,
			// An object, or what the walk read live: reached by rewinding.
			Passed,
		} State = Kept;
		bool Asked = false;
		bool IsArray = false;
		// An array that holds containers.
		bool Nested = false;
		uint32_t First = 0, Count = 0;
		int32_t Highest = -1;
	};

private:
	enum class EKind : uint8_t
	{
		Record,
		Vector,
		Map,
		Links,
		Element,
		// A map entry: its key, then its value, in one object.
		Entry,
		Version,
		Check,
	};
	enum class EBack : uint8_t
	{
		Absent,
		Object,
		Array,
		// An array kept in a pool: Kept[0, KeptCount).
		Kept,
		// A plain value of its own, or a value of the wrong type.
		Scalar,
	};
	struct CFrame
	{
		EKind Kind = EKind::Record;
		EBack Back = EBack::Absent;
		bool HeaderEnded = false;
		bool AtEnd = false;
		bool Pending = false;
		bool InKey = false;
		bool KeepLeft = false;
		bool FromLeft = false;
		// The pointer's part: a key, or an index.
		bool HasPath = false;
		bool PathIsIndex = false;
		std::string_view PathKey;
		uint32_t PathIndex = 0;
		SJ::value Value;
		SJ::object Obj;
		SJ::object_iterator It;
		uint32_t Position = 0, Scanned = 0;
		std::vector<CMember> Members;
		std::vector<CJsonScalar> Pool;
		// Arrays: live, the elements passed so far, or kept.
		SJ::array Arr;
		SJ::array_iterator AIt;
		uint32_t Passed = 0;
		bool ArrEnd = false;
		const CJsonScalar *KeptAt = nullptr;
		uint32_t KeptCount = 0;
		int32_t Highest = -1;
		CJsonScalar Own;
		// Containers.
		uint32_t Count = 0, Next = 0;
		uint32_t Version = 0;
		std::string_view Name;
		std::unordered_set<std::string> Keys;
		std::string LastKey;
	};
	struct CLeft
	{
		std::vector<CMember> Members;
		std::vector<CJsonScalar> Pool;
	};

	CFrame &top() { return _Frames[_Top]; }
	CFrame &push(EKind kind);
	// Object scans.
	bool scanOne(CFrame &f, std::string_view stop);
	int find(CFrame &f, std::string_view name, bool live);
	SJ::value rewind(CFrame &f, CMember &m);
	void keep(CFrame &f, SJ::value v, CMember &m);
	void closeObject(CFrame &f);
	// Arrays.
	const CJsonScalar *element(CFrame &f, uint32_t k);
	uint32_t arrayCount(CFrame &f);
	void setFrom(CFrame &child, SJ::value v);
	void setFromKept(CFrame &child, const CJsonScalar *at, uint32_t count, const CJsonScalar &self);
	// The scalar of the next item, or null when absent; live values go to
	// Own of the top frame. where: its pointer.
	const CJsonScalar *item(CWhere &where, SJ::object *&obj);
	int64_t integerOf(const CJsonScalar &s, int64_t low, int64_t high, const CWhere &where) const;
	void closeArray(CFrame &f);
	void openNode(CFrame &parent, CFrame &child, const char *name);
	CJsonScalar scalar(SJ::value v);
	std::string stringOf(const CJsonScalar *s, SJ::object *obj, const CWhere &where);
	void checkType(const CFrame &f, bool named);

	const char *_Text;
	size_t _Size;
	bool _LastWins;
	SJ::parser _Parser;
	SJ::document _Doc;
	std::vector<CFrame> _Frames;
	size_t _Top = 0;
	const char *_Name = nullptr;
	bool _VersionGiven = false;
	uint32_t _NextVersion = 0;
	std::vector<CLeft> _Left;
	std::unordered_map<const bool *, uint8_t> *_BoolBytes = nullptr;
	TAbsentFields *_Absent = nullptr;
	CWhere _LastWhere;
	bool _LastWasInteger = false;
	int64_t _LastInteger = 0;
	bool _Stopped = false;
	CJsonScalar _Tmp;
	SJ::object _TmpObj;
	const CJsonScalar *_ArrAt = nullptr;
	uint32_t _ArrCount = 0;
};

} // namespace KVIG
