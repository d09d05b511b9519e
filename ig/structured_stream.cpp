/*
 * Hands a typed value back to the base stream's own storing code, picked by the type tag. A
 * concrete stream calls it from its value hook for what it wants stored the usual way, and the
 * resulting bytes go on through serializeBuffer. The tag must match the object behind Data,
 * because the cast is unchecked.
 */
#include "ig/structured_stream.h"

#include <stdexcept>

namespace KVIG {

void CStructuredStream::storedValue(const CValue &v)
{
	switch (v.Type)
	{
	case CValue::String16:
		// The IStream:: prefix here and below bypasses the virtual overrides: an unqualified call
		// would reach value again and, from a hook that calls storedValue, recurse without end.
		IStream::serialize(v.as<KVMISC::string16>());
		return;
	case CValue::String:
		IStream::serialize(v.as<std::string>());
		return;
	case CValue::Char:
		IStream::serialize(v.as<char>());
		return;
	case CValue::Bool:
		IStream::serialize(v.as<bool>());
		return;
	case CValue::Double:
		IStream::serialize(v.as<double>());
		return;
	case CValue::Float:
		IStream::serialize(v.as<float>());
		return;
	case CValue::Int64:
		IStream::serialize(v.as<int64_t>());
		return;
	case CValue::UInt64:
		IStream::serialize(v.as<uint64_t>());
		return;
	case CValue::Int32:
		IStream::serialize(v.as<int32_t>());
		return;
	case CValue::UInt32:
		IStream::serialize(v.as<uint32_t>());
		return;
	case CValue::Int16:
		IStream::serialize(v.as<int16_t>());
		return;
	case CValue::UInt16:
		IStream::serialize(v.as<uint16_t>());
		return;
	case CValue::Int8:
		IStream::serialize(v.as<int8_t>());
		return;
	case CValue::UInt8:
		IStream::serialize(v.as<uint8_t>());
		return;
	case CValue::Bools:
		IStream::serializeContainer(v.as<std::vector<bool>>());
		return;
	case CValue::Int8s:
		IStream::serializeContainer(v.as<std::vector<int8_t>>());
		return;
	case CValue::UInt8s:
		IStream::serializeContainer(v.as<std::vector<uint8_t>>());
		return;
	case CValue::Buffer:
		// The raw transfer has no stored form of its own: the concrete
		// stream that moves bytes gives it.
		throw std::logic_error("a structured stream moved raw bytes it has no place for");
	}
}

} // namespace KVIG
