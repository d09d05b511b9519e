// The base of the format library's structured streams: every primitive the
// records move reaches one typed value hook, and every node one typed event,
// so that no stream repeats the primitive overloads or reads a node's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/stream.h"

namespace KVIG {

using KVMISC::TXmlNode;

// One primitive as a record moves it: its type and its place. Reading
// streams fill it, writing streams take it.
struct CValue
{
	enum EType : uint8_t
	{
		String16,
		String,
		Char,
		Bool,
		Double,
		Float,
		Int64,
		UInt64,
		Int32,
		UInt32,
		Int16,
		UInt16,
		Int8,
		UInt8,
		// A vector<bool>, vector<int8_t> or vector<uint8_t> moved whole.
		Bools,
		Int8s,
		UInt8s,
		// Length raw bytes that no record of a group stores.
		Buffer,
	};
	EType Type;
	void *Data;
	uint32_t Length = 0;

	template <class T>
	T &as() const
	{
		return *static_cast<T *>(Data);
	}
};

class CStructuredStream : public KVMISC::IStream
{
public:
	explicit CStructuredStream(bool input) : IStream(input) { _XmlMode = true; }
	using IStream::serialize;
	using IStream::serializeContainer;

	// The one hook of every primitive.
	virtual void value(const CValue &v) = 0;

	void serialize(KVMISC::string16 &s) override { value({CValue::String16, &s}); }
	void serialize(std::string &s) override { value({CValue::String, &s}); }
	void serialize(char &v) override { value({CValue::Char, &v}); }
	void serialize(bool &v) override { value({CValue::Bool, &v}); }
	void serialize(double &v) override { value({CValue::Double, &v}); }
	void serialize(float &v) override { value({CValue::Float, &v}); }
	void serialize(int64_t &v) override { value({CValue::Int64, &v}); }
	void serialize(uint64_t &v) override { value({CValue::UInt64, &v}); }
	void serialize(int32_t &v) override { value({CValue::Int32, &v}); }
	void serialize(uint32_t &v) override { value({CValue::UInt32, &v}); }
	void serialize(int16_t &v) override { value({CValue::Int16, &v}); }
	void serialize(uint16_t &v) override { value({CValue::UInt16, &v}); }
	void serialize(int8_t &v) override { value({CValue::Int8, &v}); }
	void serialize(uint8_t &v) override { value({CValue::UInt8, &v}); }
	void serializeContainer(std::vector<bool> &v) override { value({CValue::Bools, &v}); }
	void serializeContainer(std::vector<int8_t> &v) override { value({CValue::Int8s, &v}); }
	void serializeContainer(std::vector<uint8_t> &v) override { value({CValue::UInt8s, &v}); }
	void serializeBit(bool &bit) override { value({CValue::Bool, &bit}); }
	void serializeBuffer(uint8_t *buffer, uint32_t length) override { value({CValue::Buffer, buffer, length}); }

	// The typed events: a node of a kind begins; the rest of the structured
	// mode's hooks keep their own names.
	bool xmlBeginTypedNode(TXmlNode node) override = 0;
	// A stream that knows the kinds is never given a name to read.
	bool xmlBeginNode(const char *) final { return true; }

protected:
	// v moved as every stream stores it: its bytes through serializeBuffer
	// (the window first, when there is one), strings and byte vectors with
	// their counts.
	void storedValue(const CValue &v);
};

} // namespace KVIG
