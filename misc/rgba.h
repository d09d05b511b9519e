// CRGBA: an 8-bit-per-channel colour, channels in the order R, G, B, A, which
// is also the order of its four stored bytes.
#pragma once

#include <cstdint>

#include "misc/stream.h"

namespace KVMISC {

class CRGBA
{
public:
	uint8_t R, G, B, A;

	// Black and fully transparent, so that no channel is ever read unset.
	constexpr CRGBA() : R(0), G(0), B(0), A(0) {}
	constexpr CRGBA(uint8_t r, uint8_t g, uint8_t b, uint8_t a) : R(r), G(g), B(b), A(a) {}

	bool operator==(const CRGBA &c) const { return R == c.R && G == c.G && B == c.B && A == c.A; }
	bool operator!=(const CRGBA &c) const { return !(*this == c); }

	// Reads or writes four bytes: R, G, B, A (also from the window readers).
	template <class Stream>
	void serialize(Stream &f)
	{
		f.serializeValue(R, "[0]");
		f.serializeValue(G, "[1]");
		f.serializeValue(B, "[2]");
		f.serializeValue(A, "[3]");
	}
};

template <>
struct CMinStoredSize<CRGBA>
{
	static const uint32_t Bytes = 4;
};
template <>
struct CMaxStoredSize<CRGBA>
{
	static const uint32_t Bytes = 4;
};

} // namespace KVMISC
