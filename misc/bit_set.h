// CBitSet: a growable array of bits packed into 32-bit words, with range-
// checked access to single bits. Scene objects keep their touch flags in it.
// Up to InlineWords words live inside the object; only a larger set takes a
// heap block, so the few flags of a scene object cost no allocation.
#pragma once

#include <cstdint>
#include <vector>

namespace KVMISC {

class CBitSet
{
public:
	// The words kept inside the object: up to 64 bits.
	static const uint32_t InlineWords = 2;

	// Empty: no words, no bits, LastWordMask 0.
	CBitSet() : NumBits(0), LastWordMask(0) { Store.Inline[0] = Store.Inline[1] = 0; }
	// Copies and assignment copy every word: a copy is independent of its
	// source. A move leaves the source empty.
	CBitSet(const CBitSet &other) : NumBits(other.NumBits), LastWordMask(other.LastWordMask)
	{
		if (other.onHeap())
			copyHeap(other);
		else
			Store = other.Store;
	}
	CBitSet(CBitSet &&other) noexcept;
	CBitSet &operator=(const CBitSet &other);
	CBitSet &operator=(CBitSet &&other) noexcept;
	~CBitSet() { freeHeap(); }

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
	// A copy of the words, (size() + 31) / 32 of them.
	std::vector<uint32_t> words() const;

private:
	// The words that n bits take.
	static uint32_t wordsFor(int32_t n) { return (static_cast<uint32_t>(n) + 31u) >> 5; }
	bool onHeap() const { return wordsFor(NumBits) > InlineWords; }
	uint32_t *data() { return onHeap() ? Store.Heap : Store.Inline; }
	const uint32_t *data() const { return onHeap() ? Store.Heap : Store.Inline; }
	void freeHeap()
	{
		if (onHeap())
			delete[] Store.Heap;
	}
	// Store.Heap takes a block of its own with other's words.
	void copyHeap(const CBitSet &other);
	// Word count and LastWordMask for n bits, keeping existing words; words
	// added are clear.
	void setSize(int32_t n);

	// Bit k is bit k mod 32 (0 = least significant) of word k / 32. The words
	// are Inline while they fit, else in the block Heap points to, which
	// holds exactly wordsFor(NumBits) words.
	union
	{
		uint32_t Inline[InlineWords];
		uint32_t *Heap;
	} Store;
	int32_t NumBits;
	// The used bits of the last word; all ones when NumBits is a multiple of
	// 32.
	uint32_t LastWordMask;
};

} // namespace KVMISC
