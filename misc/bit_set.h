// CBitSet: a growable array of bits packed into 32-bit words, with range-
// checked access to single bits. Scene objects keep their touch flags in it.
#pragma once

#include <cstdint>
#include <vector>

namespace KVMISC {

class CBitSet
{
public:
	// Empty: no words, no bits, LastWordMask 0.
	CBitSet() : NumBits(0), LastWordMask(0) {}
	// Copies and assignment copy every word: a copy is independent of its
	// source.

	// Out-of-range bit numbers fail a check; set then changes nothing and get
	// answers false.
	void set(int32_t bitNumber, bool value);
	bool get(int32_t bitNumber) const;

	// Clears every bit; the size is unchanged.
	void zeroAll();
	// Drops every word: no bits, LastWordMask 0.
	void release();
	// n bits, all clear. A negative n fails a check and counts as 0.
	void resize(int32_t n);
	// n bits; those below the old size keep their state, the new ones take
	// value. A negative n fails a check and counts as 0.
	void resizeKeep(int32_t n, bool value);

	int32_t size() const { return NumBits; }
	uint32_t lastWordMask() const { return LastWordMask; }
	const std::vector<uint32_t> &words() const { return Words; }

private:
	// Word count and LastWordMask for n bits, keeping existing words.
	void setSize(int32_t n);

	// Bit k is bit k mod 32 (0 = least significant) of word k / 32.
	std::vector<uint32_t> Words;
	int32_t NumBits;
	// The used bits of the last word; all ones when NumBits is a multiple of
	// 32.
	uint32_t LastWordMask;
};

} // namespace KVMISC
