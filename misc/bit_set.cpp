#include "misc/bit_set.h"

#include "misc/report_forms.h"

namespace KVMISC {

void CBitSet::set(int32_t bitNumber, bool value)
{
	assertCheck(bitNumber>=0 && bitNumber<NumBits);
	if (bitNumber < 0 || bitNumber >= NumBits)
		return;
	const uint32_t mask = 1u << (bitNumber & 31);
	if (value)
		data()[bitNumber >> 5] |= mask;
	else
		data()[bitNumber >> 5] &= ~mask;
}

bool CBitSet::get(int32_t bitNumber) const
{
	assertCheck(bitNumber>=0 && bitNumber<NumBits);
	if (bitNumber < 0 || bitNumber >= NumBits)
		return false;
	const uint32_t mask = 1u << (bitNumber & 31);
	return (data()[bitNumber >> 5] & mask) != 0;
}

void CBitSet::zeroAll()
{
	uint32_t *w = data();
	for (uint32_t i = 0, n = wordsFor(NumBits); i < n; ++i)
		w[i] = 0;
}

void CBitSet::release()
{
	freeHeap();
	Store.Inline[0] = Store.Inline[1] = 0;
	NumBits = 0;
	LastWordMask = 0;
}

// Built for callers that compare or list the words; the set keeps its own
// storage, inline or on the heap, to itself, so that the layout can change
// without them.
std::vector<uint32_t> CBitSet::words() const
{
	const uint32_t *w = data();
	return std::vector<uint32_t>(w, w + wordsFor(NumBits));
}

void CBitSet::resize(int32_t n)
{
	assertCheck(n>=0);
	if (n < 0)
		n = 0;
	if (n == 0)
		release();
	setSize(n);
	zeroAll();
}

void CBitSet::resizeKeep(int32_t n, bool value)
{
	assertCheck(n>=0);
	if (n < 0)
		n = 0;
	if (n == 0)
		release();
	const int32_t oldSize = NumBits;
	setSize(n);
	for (int32_t bit = oldSize; bit < n; ++bit)
		set(bit, value);
}

void CBitSet::setSize(int32_t n)
{
	const uint32_t oldWords = wordsFor(NumBits), newWords = wordsFor(n);
	if (newWords != oldWords)
	{
		const uint32_t kept = oldWords < newWords ? oldWords : newWords;
		if (newWords <= InlineWords)
		{
			// Back inside the object (or still there): the kept words stay in
			// place or come down from the heap block.
			if (oldWords > InlineWords)
			{
				uint32_t *heap = Store.Heap;
				for (uint32_t i = 0; i < kept; ++i)
					Store.Inline[i] = heap[i];
				delete[] heap;
			}
			for (uint32_t i = kept; i < InlineWords; ++i)
				Store.Inline[i] = 0;
		}
		else
		{
			// A block of exactly the new size, made before the old one goes.
			uint32_t *block = new uint32_t[newWords];
			const uint32_t *old = data();
			for (uint32_t i = 0; i < kept; ++i)
				block[i] = old[i];
			for (uint32_t i = kept; i < newWords; ++i)
				block[i] = 0;
			freeHeap();
			Store.Heap = block;
		}
	}
	NumBits = n;
	const int32_t rest = n & 31;
	LastWordMask = rest == 0 ? 0xFFFFFFFFu : (1u << rest) - 1;
}

void CBitSet::copyHeap(const CBitSet &other)
{
	const uint32_t n = wordsFor(other.NumBits);
	Store.Heap = new uint32_t[n];
	for (uint32_t i = 0; i < n; ++i)
		Store.Heap[i] = other.Store.Heap[i];
}

CBitSet::CBitSet(CBitSet &&other) noexcept
	: Store(other.Store), NumBits(other.NumBits), LastWordMask(other.LastWordMask)
{
	other.Store.Inline[0] = other.Store.Inline[1] = 0;
	other.NumBits = 0;
	other.LastWordMask = 0;
}

CBitSet &CBitSet::operator=(const CBitSet &other)
{
	// Copied first, so that a failed allocation leaves this set as it was.
	return *this = CBitSet(other);
}

CBitSet &CBitSet::operator=(CBitSet &&other) noexcept
{
	if (this != &other)
	{
		freeHeap();
		Store = other.Store;
		NumBits = other.NumBits;
		LastWordMask = other.LastWordMask;
		other.Store.Inline[0] = other.Store.Inline[1] = 0;
		other.NumBits = 0;
		other.LastWordMask = 0;
	}
	return *this;
}

} // namespace KVMISC
