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
		Words[static_cast<size_t>(bitNumber >> 5)] |= mask;
	else
		Words[static_cast<size_t>(bitNumber >> 5)] &= ~mask;
}

bool CBitSet::get(int32_t bitNumber) const
{
	assertCheck(bitNumber>=0 && bitNumber<NumBits);
	if (bitNumber < 0 || bitNumber >= NumBits)
		return false;
	const uint32_t mask = 1u << (bitNumber & 31);
	return (Words[static_cast<size_t>(bitNumber >> 5)] & mask) != 0;
}

void CBitSet::zeroAll()
{
	for (uint32_t &w : Words)
		w = 0;
}

void CBitSet::release()
{
	Words.clear();
	Words.shrink_to_fit();
	NumBits = 0;
	LastWordMask = 0;
}

void CBitSet::setSize(int32_t n)
{
	NumBits = n;
	// In 64 bits, so that sizes near the int32 limit do not overflow.
	const size_t numWords = static_cast<size_t>((static_cast<int64_t>(n) + 31) / 32);
	Words.resize(numWords, 0);
	const int32_t rest = n & 31;
	LastWordMask = rest == 0 ? 0xFFFFFFFFu : (1u << rest) - 1;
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

} // namespace KVMISC
