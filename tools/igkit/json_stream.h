// An output stream that builds the JSON form of what a record's serialize
// writes: the structured mode's names and nodes place each value in the
// document, so the layout of every record comes from its serialize alone.
#pragma once

#include <string>
#include <vector>

#include "misc/stream.h"
#include "tools/igkit/ig_json.h"

namespace IGKIT {

// Fields become members of an object, or elements of an array when named by
// an index ("[0]", "lightValues[3]"); containers become arrays; maps become
// arrays of {"key": ..., <the entry's members>} in key order; a node "LINKS"
// adds the members of each of its elements to the element of the same index
// of the array it names. Version records and check records leave nothing.
// Floats and strings take the forms of floatToJson and stringToJson. A
// value that has no place (no name in a record, a name given twice) raises
// std::logic_error: the record's serialize does not name what it stores.
class CJsonOutputStream : public KVMISC::IStream
{
public:
	CJsonOutputStream();
	using IStream::serialize;
	using IStream::serializeContainer;

	// The fields written so far at the top level, as one object.
	json &document() { return _Frames.front().Value; }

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
	bool xmlBeginNode(const char *name) override;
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
		CFrame(EFrame kind, std::string name) : Kind(kind), Name(std::move(name)) {}
		EFrame Kind;
		// Where the frame's value goes in the enclosing one.
		std::string Name;
		json Value;
		// Containers: their elements, made one array when the container
		// closes (see arrayOf).
		json::array_t Elements;
		// Maps: the key of the entry whose value comes next.
		json Key;
		// Containers: their count was written.
		bool HeaderEnded = false;
	};

	// A value of the item named last, or of the current element.
	void put(json value);
	void place(CFrame &frame, const char *name, json value);
	[[noreturn]] void fail(const std::string &what) const;

	std::vector<CFrame> _Frames;
	// The name given for the next item, until that item takes it.
	const char *_Name = nullptr;
};

} // namespace IGKIT
