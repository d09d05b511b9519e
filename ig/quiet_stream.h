// A memory stream whose strings are read without the length assertion of
// the library's string operation (the same checks otherwise), so that a
// hostile file never stops igkit on an assertion report: igkit reports long
// strings itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/mem_stream.h"

namespace KVIG {

class CQuietMemStream : public KVMISC::CMemStream
{
public:
	CQuietMemStream(const uint8_t *data, uint32_t size, const std::string &name) : CMemStream(data, size, name) {}
	CQuietMemStream(std::vector<uint8_t> &&data, const std::string &name) : CMemStream(std::move(data), name) {}
	using CMemStream::serialize;

	void serialize(std::string &s) override
	{
		int32_t len = 0;
		serialize(len);
		checkCount(len, 1);
		s.resize(static_cast<size_t>(len));
		if (len != 0)
			serializeBuffer(reinterpret_cast<uint8_t *>(&s[0]), static_cast<uint32_t>(len));
	}
};

} // namespace KVIG
