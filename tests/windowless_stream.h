// A reading stream over bytes that lends no window: every value reaches
// serializeBuffer, which counts the transfers. Reads through it are the
// ordinary path that the window's short paths must agree with.
#pragma once

#include <cstring>
#include <vector>

#include "misc/stream.h"

namespace KVTEST {

class CWindowlessStream : public KVMISC::IStream
{
public:
	explicit CWindowlessStream(const std::vector<uint8_t> &data) : IStream(true), Data(data) {}
	std::vector<uint8_t> Data;
	size_t Pos = 0;
	size_t Transfers = 0;
	void serializeBuffer(uint8_t *buffer, uint32_t length) override
	{
		++Transfers;
		if (Pos + length > Data.size())
			throw KVMISC::EReadError("windowless");
		std::memcpy(buffer, Data.data() + Pos, length);
		Pos += length;
	}
	void serializeBit(bool &bit) override
	{
		uint8_t b = 0;
		serializeBuffer(&b, 1);
		bit = b != 0;
	}
};

} // namespace KVTEST
