#include "ig/diff_align.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace KVIG {

void CHashStream::serialize(float &v)
{
	float f = v == 0.0f ? 0.0f : v;
	serializeBuffer(reinterpret_cast<uint8_t *>(&f), sizeof f);
}

void CHashStream::serialize(double &v)
{
	double d = v == 0.0 ? 0.0 : v;
	serializeBuffer(reinterpret_cast<uint8_t *>(&d), sizeof d);
}

void runTogether(const std::vector<std::function<void()>> &work)
{
	std::vector<std::exception_ptr> raised(work.size());
	auto runOne = [&work, &raised](size_t k) {
		try
		{
			work[k]();
		}
		catch (...)
		{
			raised[k] = std::current_exception();
		}
	};
	std::vector<std::thread> threads;
	threads.reserve(work.size());
	size_t started = 1;
	for (; started < work.size(); ++started)
	{
		try
		{
			threads.emplace_back(runOne, started);
		}
		catch (const std::exception &)
		{
			break;
		}
	}
	if (!work.empty())
		runOne(0);
	for (size_t k = started; k < work.size(); ++k)
		runOne(k);
	for (std::thread &t : threads)
		t.join();
	for (const std::exception_ptr &e : raised)
		if (e)
			std::rethrow_exception(e);
}

void CHashStream::serialize(std::string &s)
{
	put(static_cast<int32_t>(s.size()));
	append(s.data(), s.size());
}

namespace {

__extension__ typedef unsigned __int128 CWide;

// The 128-bit product of a and b, its halves folded into 64 bits.
uint64_t fold(uint64_t a, uint64_t b)
{
	const CWide p = static_cast<CWide>(a) * b;
	return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

uint64_t load64(const char *p)
{
	uint64_t v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

// A hash of n bytes, 16 at a time through a wide multiply: records are
// hashed by the million, and a byte-wise hash is a large part of their cost.
uint64_t hashBytes(const char *p, size_t n)
{
	const uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
	uint64_t h = fold(n ^ k0, k1);
	for (; n >= 16; p += 16, n -= 16)
		h = fold(load64(p) ^ k1 ^ h, load64(p + 8) ^ k2);
	if (n != 0)
	{
		// The length went in first: the zeros after the last bytes cannot
		// make two contents alike.
		char tail[16] = {};
		std::memcpy(tail, p, n);
		h = fold(load64(tail) ^ k1 ^ h, load64(tail + 8) ^ k2);
	}
	return fold(h ^ k0, k2 ^ k1);
}

} // namespace

bool CHashStream::holdsNegativeZero() const
{
	// Records are short, and 0x80 is common in the bytes of floats: a plain
	// pass over the bytes costs less than a search for each 0x80.
	const unsigned char *b = reinterpret_cast<const unsigned char *>(_Bytes.data());
	for (size_t k = 3; k < _Used; ++k)
		if (b[k] == 0x80 && b[k - 1] == 0 && b[k - 2] == 0 && b[k - 3] == 0)
			return true;
	return false;
}

uint64_t CHashStream::take()
{
	takeWindow();
	const uint64_t h = hashBytes(_Bytes.data(), _Used);
	_Used = 0;
	return h;
}

namespace {

// Above this many records, the two tables' keys are counted in two threads.
constexpr size_t ParallelKeysFrom = 20000;

// The smallest power of two that holds n entries at most half full.
size_t slotsFor(size_t n)
{
	size_t slots = 16;
	while (slots < 2 * n)
		slots *= 2;
	return slots;
}

// Whether two records bear the same key (both none included).
bool sameKey(const CRecordKey &a, const CRecordKey &b)
{
	return a.KeyHash == b.KeyHash && (a.KeyHash == 0 || *a.Key == *b.Key);
}

// The same key, told without reading the keys when the records hash alike
// (their content holds the key), as equal records are told at both ends.
bool sameKeyOrContent(const CRecordKey &a, const CRecordKey &b)
{
	return (a.Hash == b.Hash && a.KeyHash == b.KeyHash) || sameKey(a, b);
}

// The keys of one table in an open-addressed table: for each distinct key,
// its first record and whether another bears it too. Record indices are 32
// bits: a group file (at most 2 GiB) holds fewer records.
class CKeyTable
{
public:
	explicit CKeyTable(const std::vector<CRecordKey> &t) : _T(t)
	{
		size_t named = 0;
		for (const CRecordKey &r : t)
			named += r.KeyHash != 0 ? 1 : 0;
		_Slots.resize(slotsFor(named));
		const size_t mask = _Slots.size() - 1;
		// The slots are all over a table that outgrows the caches: each is
		// fetched a few records ahead.
		constexpr size_t Ahead = 16;
		for (size_t i = 0; i < t.size(); ++i)
		{
			if (i + Ahead < t.size())
				__builtin_prefetch(&_Slots[home(t[i + Ahead].KeyHash, mask)], 1);
			if (t[i].KeyHash == 0)
				continue;
			CSlot &s = _Slots[find(t[i])];
			if (s.Record == 0)
			{
				s.Record = static_cast<uint32_t>(i) + 1;
				s.Tag = tagOf(t[i].KeyHash);
			}
			else
				s.Tag |= 1;
		}
	}

	// Which records bear a key unique in their table.
	std::vector<bool> unique() const
	{
		std::vector<bool> out(_T.size(), false);
		for (const CSlot &s : _Slots)
			if (s.Record != 0 && (s.Tag & 1) == 0)
				out[s.Record - 1] = true;
		return out;
	}

	// The record of this table that bears the key of r (a record of
	// either table) when it is the only one that does, else -1.
	int64_t uniqueRecord(const CRecordKey &r) const
	{
		const CSlot &s = _Slots[find(r)];
		return s.Record != 0 && (s.Tag & 1) == 0 ? static_cast<int64_t>(s.Record - 1) : -1;
	}

private:
	struct CSlot
	{
		uint32_t Record = 0; // the first record bearing the key, plus 1; 0: empty
		uint32_t Tag = 0;    // 31 bits of the key's hash, then 1 when more records bear it
	};

	// A key's first slot (its hash's lowest bit is always set), and the
	// bits of the hash its slot keeps.
	static size_t home(uint64_t h, size_t mask) { return static_cast<size_t>(h >> 1) & mask; }
	static uint32_t tagOf(uint64_t h) { return static_cast<uint32_t>(h >> 32) & ~1u; }

	// The slot of the key of r: the one that holds it, or the empty one
	// where it would go.
	size_t find(const CRecordKey &r) const
	{
		const size_t mask = _Slots.size() - 1;
		const uint32_t tag = tagOf(r.KeyHash);
		for (size_t at = home(r.KeyHash, mask);; at = (at + 1) & mask)
		{
			const CSlot &s = _Slots[at];
			if (s.Record == 0 || ((s.Tag & ~1u) == tag && sameKey(_T[s.Record - 1], r)))
				return at;
		}
	}

	const std::vector<CRecordKey> &_T;
	std::vector<CSlot> _Slots;
};

// A run of record indices within a longer vector.
struct CSpan
{
	const uint32_t *Data = nullptr;
	size_t Size = 0;

	uint32_t operator[](size_t k) const { return Data[k]; }
	CSpan part(size_t from, size_t to) const { return {Data + from, to - from}; }
};

CSpan spanOf(const std::vector<uint32_t> &v) { return {v.data(), v.size()}; }

class CAligner
{
public:
	CAligner(const std::vector<CRecordKey> &a, const std::vector<CRecordKey> &b)
		: _A(a), _B(b), _MatchA(a.size(), -1), _MatchedB(b.size(), false)
	{
	}

	std::vector<int64_t> run()
	{
		// Equal records at both ends pair first: for identical tables that
		// is all the work.
		size_t lo = 0, hiA = _A.size(), hiB = _B.size();
		for (; lo < hiA && lo < hiB && same(lo, lo); ++lo)
			pair(lo, lo);
		for (; hiA > lo && hiB > lo && same(hiA - 1, hiB - 1); --hiA, --hiB)
			pair(hiA - 1, hiB - 1);
		if (lo == hiA && lo == hiB)
			return _MatchA;
		// Which keys are unique is a question of each whole table; the two
		// tables are counted apart, in two threads when large.
		std::unique_ptr<CKeyTable> keysB;
		auto countA = [this] { _KeyedA = CKeyTable(_A).unique(); };
		auto countB = [this, &keysB] {
			keysB.reset(new CKeyTable(_B));
			_KeyedB = keysB->unique();
		};
		if (_A.size() + _B.size() >= ParallelKeysFrom)
			runTogether({countA, countB});
		else
		{
			countA();
			countB();
		}
		matchKeys(*keysB, lo, hiA, hiB);
		keysB.reset();
		std::vector<uint32_t> ua, ub;
		for (size_t i = lo; i < hiA; ++i)
			if (_MatchA[i] < 0)
				ua.push_back(static_cast<uint32_t>(i));
		for (size_t j = lo; j < hiB; ++j)
			if (!_MatchedB[j])
				ub.push_back(static_cast<uint32_t>(j));
		alignRest(spanOf(ua), spanOf(ub));
		return _MatchA;
	}

private:
	void pair(size_t i, size_t j)
	{
		_MatchA[i] = static_cast<int64_t>(j);
		_MatchedB[j] = true;
	}

	// Within the records left between the common ends: a record of a whose
	// key is unique in both tables pairs with the one of b that bears it,
	// when that one is there too. The record as far on in b as the last
	// pair's is tried first: where the keyed records kept their order, it
	// is the one, found without the table.
	void matchKeys(const CKeyTable &keysB, size_t lo, size_t hiA, size_t hiB)
	{
		int64_t shift = 0;
		for (size_t i = lo; i < hiA; ++i)
		{
			if (!_KeyedA[i])
				continue;
			int64_t j = static_cast<int64_t>(i) + shift;
			if (!(j >= static_cast<int64_t>(lo) && j < static_cast<int64_t>(hiB) && _KeyedB[static_cast<size_t>(j)] &&
			      sameKeyOrContent(_A[i], _B[static_cast<size_t>(j)])))
				j = keysB.uniqueRecord(_A[i]);
			if (j >= static_cast<int64_t>(lo) && j < static_cast<int64_t>(hiB))
			{
				pair(i, static_cast<size_t>(j));
				shift = j - static_cast<int64_t>(i);
			}
		}
	}

	bool same(size_t i, size_t j) const { return _A[i].Hash == _B[j].Hash; }

	// Records left between two aligned ones, paired in order; with
	// equalCounts, only when both sides have as many.
	void pairGap(const std::vector<uint32_t> &ga, const std::vector<uint32_t> &gb, bool equalCounts)
	{
		pairGap(spanOf(ga), spanOf(gb), equalCounts);
	}
	void pairGap(CSpan ga, CSpan gb, bool equalCounts)
	{
		if (equalCounts && ga.Size != gb.Size)
			return;
		for (size_t k = 0; k < ga.Size && k < gb.Size; ++k)
		{
			// Two records that both bear a key are the same record only
			// when the keys are, and those were matched already.
			if (!(_KeyedA[ga[k]] && _KeyedB[gb[k]]))
				pair(ga[k], gb[k]);
		}
	}

	void alignRest(CSpan ua, CSpan ub)
	{
		size_t lo = 0, hiA = ua.Size, hiB = ub.Size;
		while (lo < hiA && lo < hiB && same(ua[lo], ub[lo]))
		{
			pair(ua[lo], ub[lo]);
			++lo;
		}
		while (hiA > lo && hiB > lo && same(ua[hiA - 1], ub[hiB - 1]))
		{
			pair(ua[hiA - 1], ub[hiB - 1]);
			--hiA;
			--hiB;
		}
		const CSpan ma = ua.part(lo, hiA), mb = ub.part(lo, hiB);
		if (ma.Size == 0 || mb.Size == 0)
			return;
		if (static_cast<uint64_t>(ma.Size) * mb.Size > AlignCellLimit)
			alignByAnchors(ma, mb);
		else
			alignMiddle(ma, mb);
	}

	// For each content hash of a middle part: where it stands in ma and in
	// mb, -1 where it is not and -2 where it is more than once.
	class CHashPlaces
	{
	public:
		explicit CHashPlaces(size_t n) : _Slots(slotsFor(n)) {}

		struct CSlot
		{
			uint64_t Hash = 0;
			int32_t InA = Empty;
			int32_t InB = -1;
		};
		static constexpr int32_t Empty = -3;

		// Fetches the first slot of h ahead of at(h): the slots are all over
		// a table that outgrows the caches.
		void prefetch(uint64_t h) const { __builtin_prefetch(&_Slots[static_cast<size_t>(h) & (_Slots.size() - 1)], 1); }

		// The slot of h: the one that holds it, or the empty one where it
		// would go.
		CSlot &at(uint64_t h)
		{
			const size_t mask = _Slots.size() - 1;
			for (size_t k = static_cast<size_t>(h) & mask;; k = (k + 1) & mask)
				if (_Slots[k].InA == Empty || _Slots[k].Hash == h)
					return _Slots[k];
		}

	private:
		std::vector<CSlot> _Slots;
	};

	// Too long a middle part for the table of alignMiddle: the records whose
	// content is unique on both sides, in an order both sides keep (the
	// longest increasing run of them), anchor it, and the parts between
	// anchors are aligned alone. With no anchor, records are paired by
	// position. A middle part this long holds fewer than 2^31 records.
	void alignByAnchors(CSpan ma, CSpan mb)
	{
		CHashPlaces where(ma.Size);
		constexpr size_t Ahead = 16;
		for (size_t i = 0; i < ma.Size; ++i)
		{
			if (i + Ahead < ma.Size)
				where.prefetch(_A[ma[i + Ahead]].Hash);
			CHashPlaces::CSlot &s = where.at(_A[ma[i]].Hash);
			if (s.InA == CHashPlaces::Empty)
			{
				s.Hash = _A[ma[i]].Hash;
				s.InA = static_cast<int32_t>(i);
			}
			else
				s.InA = -2;
		}
		for (size_t j = 0; j < mb.Size; ++j)
		{
			if (j + Ahead < mb.Size)
				where.prefetch(_B[mb[j + Ahead]].Hash);
			CHashPlaces::CSlot &s = where.at(_B[mb[j]].Hash);
			if (s.InA != CHashPlaces::Empty)
				s.InB = s.InB == -1 ? static_cast<int32_t>(j) : -2;
		}
		std::vector<std::pair<uint32_t, uint32_t>> anchors;
		for (size_t i = 0; i < ma.Size; ++i)
		{
			if (i + Ahead < ma.Size)
				where.prefetch(_A[ma[i + Ahead]].Hash);
			const CHashPlaces::CSlot &s = where.at(_A[ma[i]].Hash);
			if (s.InA >= 0 && s.InB >= 0)
				anchors.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(s.InB));
		}
		anchors = increasingRun(anchors);
		if (anchors.empty())
		{
			pairGap(ma, mb, false);
			return;
		}
		size_t fromA = 0, fromB = 0;
		for (const auto &anchor : anchors)
		{
			alignRest(ma.part(fromA, anchor.first), mb.part(fromB, anchor.second));
			pair(ma[anchor.first], mb[anchor.second]);
			fromA = anchor.first + 1;
			fromB = anchor.second + 1;
		}
		alignRest(ma.part(fromA, ma.Size), mb.part(fromB, mb.Size));
	}

	// The longest run of pairs (in increasing first) whose seconds increase
	// too, by patience sorting.
	static std::vector<std::pair<uint32_t, uint32_t>> increasingRun(const std::vector<std::pair<uint32_t, uint32_t>> &pairs)
	{
		std::vector<size_t> tails;                              // index in pairs of the last of each run length
		std::vector<int64_t> previous(pairs.size(), -1);
		for (size_t k = 0; k < pairs.size(); ++k)
		{
			// Most pairs extend the longest run: no search for those.
			auto at = !tails.empty() && pairs[tails.back()].second < pairs[k].second
			              ? tails.end()
			              : std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
			                                 [&pairs](size_t t, size_t second) { return pairs[t].second < second; });
			if (at != tails.begin())
				previous[k] = static_cast<int64_t>(*(at - 1));
			if (at == tails.end())
				tails.push_back(k);
			else
				*at = k;
		}
		std::vector<std::pair<uint32_t, uint32_t>> run;
		for (int64_t k = tails.empty() ? -1 : static_cast<int64_t>(tails.back()); k >= 0; k = previous[static_cast<size_t>(k)])
			run.push_back(pairs[static_cast<size_t>(k)]);
		std::reverse(run.begin(), run.end());
		return run;
	}

	// The longest common subsequence of the two runs by content, then the
	// records between its pairs.
	void alignMiddle(CSpan ma, CSpan mb)
	{
		const size_t n = ma.Size, m = mb.Size;
		// lcs[i * (m + 1) + j]: the length for ma[i..] and mb[j..].
		std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
		for (size_t i = n; i-- > 0;)
			for (size_t j = m; j-- > 0;)
				lcs[i * (m + 1) + j] = same(ma[i], mb[j]) ? lcs[(i + 1) * (m + 1) + j + 1] + 1
				                                          : std::max(lcs[(i + 1) * (m + 1) + j], lcs[i * (m + 1) + j + 1]);
		std::vector<uint32_t> ga, gb;
		size_t i = 0, j = 0;
		while (i < n || j < m)
		{
			if (i < n && j < m && same(ma[i], mb[j]))
			{
				pairGap(ga, gb, true);
				ga.clear();
				gb.clear();
				pair(ma[i++], mb[j++]);
			}
			else if (j == m || (i < n && lcs[(i + 1) * (m + 1) + j] >= lcs[i * (m + 1) + j + 1]))
				ga.push_back(ma[i++]);
			else
				gb.push_back(mb[j++]);
		}
		pairGap(ga, gb, true);
	}

	const std::vector<CRecordKey> &_A, &_B;
	std::vector<int64_t> _MatchA;
	std::vector<bool> _MatchedB;
	std::vector<bool> _KeyedA, _KeyedB;
};

} // namespace

std::vector<int64_t> alignTables(const std::vector<CRecordKey> &a, const std::vector<CRecordKey> &b)
{
	return CAligner(a, b).run();
}

} // namespace KVIG
