// The fields a record stores, as its serialize names them, in stored order:
// for bindings and tools that show records field by field without a list of
// their own. Walks the record on a structured writing stream that stores
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/stream.h"

namespace KVMISC {

enum TFieldType
{
	FieldBool,
	FieldInt8,
	FieldUInt8,
	FieldInt16,
	FieldUInt16,
	FieldInt32,
	FieldUInt32,
	FieldInt64,
	FieldUInt64,
	FieldFloat,
	FieldDouble,
	FieldChar,
	FieldString,
	FieldString16,
	FieldSequence, // a vector or array of elements, listed as one field
	FieldMap,      // a map of entries, listed as one field
};

// Name of a type as the field list shows it: "bool", "uint8", "float",
// "string", "sequence", ...
const char *fieldTypeName(TFieldType type);

// The record path of field name inside path, as record paths are written:
// "instances[3]" and "shape" give "instances[3].shape", with "[0]" they give
// "instances[3][0]"; an empty name gives path itself.
std::string joinFieldPath(const std::string &path, const std::string &name);

struct CFieldInfo
{
	// The record path of the field inside the record, as in igkit's record
	// paths: "shape", "position[0]", "lightValues[3]".
	std::string Path;
	TFieldType Type;
	// The version record of the record or sub-record it belongs to, as
	// written: every field of the newest version is listed.
	std::string RecordKind;
};

// A writing stream in structured mode that records each field it is given
// instead of storing it.
class CFieldListStream : public IStream
{
public:
	CFieldListStream();
	using IStream::serialize;

	const std::vector<CFieldInfo> &fields() const { return _Fields; }

	void serialize(std::string &s) override;
	void serialize(string16 &s) override;
	void serialize(char &v) override { add(FieldChar); (void)v; }
	void serialize(bool &v) override { add(FieldBool); (void)v; }
	void serialize(double &v) override { add(FieldDouble); (void)v; }
	void serialize(float &v) override { add(FieldFloat); (void)v; }
	void serialize(int64_t &v) override { add(FieldInt64); (void)v; }
	void serialize(uint64_t &v) override { add(FieldUInt64); (void)v; }
	void serialize(int32_t &v) override { add(FieldInt32); (void)v; }
	void serialize(uint32_t &v) override { add(FieldUInt32); (void)v; }
	void serialize(int16_t &v) override { add(FieldInt16); (void)v; }
	void serialize(uint16_t &v) override { add(FieldUInt16); (void)v; }
	void serialize(int8_t &v) override { add(FieldInt8); (void)v; }
	void serialize(uint8_t &v) override { add(FieldUInt8); (void)v; }

	void serializeBuffer(uint8_t *buffer, uint32_t length) override;
	void serializeBit(bool &bit) override { add(FieldBool); (void)bit; }

	void xmlFieldName(const char *name) override;
	void xmlRecordVersion(const char *kind, uint32_t currentVersion) override;
	bool xmlBeginTypedNode(TXmlNode node) override;
	bool xmlEndNodeHeader() override;
	bool xmlCloseNode() override;

private:
	struct CFrame
	{
		std::string Path;
		std::string Kind;
		bool Container = false; // a sequence or map: nothing inside is listed
		bool InHeader = false;  // before the container's first element: its count
		bool Version = false;   // a version or check record: not a field
	};

	void add(TFieldType type);

	std::vector<CFrame> _Frames;
	std::string _Path;
	std::string _Kind;
	std::vector<CFieldInfo> _Fields;
};

// The fields of a record of type T, constructed by default.
template <class T>
std::vector<CFieldInfo> fieldsOf()
{
	T record;
	CFieldListStream stream;
	stream.serialize(record);
	return stream.fields();
}

} // namespace KVMISC
