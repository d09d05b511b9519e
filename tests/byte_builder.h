// Builds stored byte sequences by hand for tests: little-endian numbers,
// strings with their 32-bit length, version bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace KVTEST {

// Each call appends to the end of Data and returns the same object, so a chain of calls lays out
// the bytes in the order it is written.
class CBytes
{
public:
	std::vector<uint8_t> Data;

	CBytes &u8(uint8_t v)
	{
		Data.push_back(v);
		return *this;
	}
	CBytes &boolean(bool v) { return u8(v ? 1 : 0); }
	CBytes &u32(uint32_t v)
	{
		// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
		for (int i = 0; i < 4; ++i)
			Data.push_back(static_cast<uint8_t>(v >> (8 * i)));
		return *this;
	}
	CBytes &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
	CBytes &f32(float v)
	{
		uint32_t bits;
		std::memcpy(&bits, &v, 4);
		return u32(bits);
	}
	CBytes &vec(float x, float y, float z) { return f32(x).f32(y).f32(z); }
	CBytes &str(const std::string &s)
	{
		// The length counts bytes and no terminator follows: "ab" becomes 02 00 00 00 61 62, an
		// empty string four zero bytes.
		i32(static_cast<int32_t>(s.size()));
		Data.insert(Data.end(), s.begin(), s.end());
		return *this;
	}
	CBytes &version(uint8_t v) { return u8(v); }
	CBytes &raw(const std::vector<uint8_t> &bytes)
	{
		Data.insert(Data.end(), bytes.begin(), bytes.end());
		return *this;
	}
	size_t size() const { return Data.size(); }
};

} // namespace KVTEST
