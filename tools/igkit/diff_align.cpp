#include "tools/igkit/diff_align.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace IGKIT {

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

void CHashStream::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	_Bytes.append(reinterpret_cast<const char *>(buffer), length);
}

void CHashStream::serializeBit(bool &bit) { _Bytes += bit ? '\1' : '\0'; }

uint64_t CHashStream::take()
{
	const uint64_t h = std::hash<std::string_view>{}(_Bytes);
	_Bytes.clear();
	return h;
}

namespace {

class CAligner
{
public:
	CAligner(const std::vector<CRecordKey> &a, const std::vector<CRecordKey> &b)
		: _A(a), _B(b), _MatchA(a.size(), -1), _MatchB(b.size(), -1)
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
		_KeyedA = keyed(_A);
		_KeyedB = keyed(_B);
		matchKeys(lo, hiA, hiB);
		std::vector<size_t> ua, ub;
		for (size_t i = lo; i < hiA; ++i)
			if (_MatchA[i] < 0)
				ua.push_back(i);
		for (size_t j = lo; j < hiB; ++j)
			if (_MatchB[j] < 0)
				ub.push_back(j);
		alignRest(ua, ub);
		return _MatchA;
	}

private:
	// Which records bear a key unique in their table.
	static std::vector<bool> keyed(const std::vector<CRecordKey> &t)
	{
		std::unordered_map<std::string_view, int> seen;
		seen.reserve(t.size());
		// Each record's count, held where the map keeps it (its entries
		// stay in place), so that each key is looked up once.
		std::vector<const int *> count(t.size(), nullptr);
		for (size_t i = 0; i < t.size(); ++i)
		{
			if (t[i].Key.empty())
				continue;
			int &c = seen[t[i].Key];
			++c;
			count[i] = &c;
		}
		std::vector<bool> out(t.size());
		for (size_t i = 0; i < t.size(); ++i)
			out[i] = count[i] != nullptr && *count[i] == 1;
		return out;
	}

	void pair(size_t i, size_t j)
	{
		_MatchA[i] = static_cast<int64_t>(j);
		_MatchB[j] = static_cast<int64_t>(i);
	}

	// Within the records left between the common ends.
	void matchKeys(size_t lo, size_t hiA, size_t hiB)
	{
		std::unordered_map<std::string_view, size_t> keysB;
		keysB.reserve(hiB - lo);
		for (size_t j = lo; j < hiB; ++j)
			if (_KeyedB[j])
				keysB.emplace(_B[j].Key, j);
		for (size_t i = lo; i < hiA; ++i)
		{
			if (!_KeyedA[i])
				continue;
			auto it = keysB.find(_A[i].Key);
			if (it != keysB.end())
				pair(i, it->second);
		}
	}

	bool same(size_t i, size_t j) const { return _A[i].Hash == _B[j].Hash; }

	// Records left between two aligned ones, paired in order; with
	// equalCounts, only when both sides have as many.
	void pairGap(const std::vector<size_t> &ga, const std::vector<size_t> &gb, bool equalCounts)
	{
		if (equalCounts && ga.size() != gb.size())
			return;
		for (size_t k = 0; k < ga.size() && k < gb.size(); ++k)
		{
			// Two records that both bear a key are the same record only
			// when the keys are, and those were matched already.
			if (!(_KeyedA[ga[k]] && _KeyedB[gb[k]]))
				pair(ga[k], gb[k]);
		}
	}

	void alignRest(const std::vector<size_t> &ua, const std::vector<size_t> &ub)
	{
		size_t lo = 0, hiA = ua.size(), hiB = ub.size();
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
		const std::vector<size_t> ma(ua.begin() + static_cast<long>(lo), ua.begin() + static_cast<long>(hiA));
		const std::vector<size_t> mb(ub.begin() + static_cast<long>(lo), ub.begin() + static_cast<long>(hiB));
		if (static_cast<uint64_t>(ma.size()) * mb.size() > AlignCellLimit)
			alignByAnchors(ma, mb);
		else
			alignMiddle(ma, mb);
	}

	// Too long a middle part for the table of alignMiddle: the records whose
	// content is unique on both sides, in an order both sides keep (the
	// longest increasing run of them), anchor it, and the parts between
	// anchors are aligned alone. With no anchor, records are paired by
	// position.
	void alignByAnchors(const std::vector<size_t> &ma, const std::vector<size_t> &mb)
	{
		std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> where; // hash: index in ma, in mb (-2: twice)
		for (size_t i = 0; i < ma.size(); ++i)
		{
			auto r = where.emplace(_A[ma[i]].Hash, std::make_pair(int64_t(i), int64_t(-1)));
			if (!r.second)
				r.first->second.first = -2;
		}
		for (size_t j = 0; j < mb.size(); ++j)
		{
			auto it = where.find(_B[mb[j]].Hash);
			if (it != where.end())
				it->second.second = it->second.second == -1 ? int64_t(j) : -2;
		}
		std::vector<std::pair<size_t, size_t>> anchors;
		for (size_t i = 0; i < ma.size(); ++i)
		{
			const auto &w = where[_A[ma[i]].Hash];
			if (w.first >= 0 && w.second >= 0)
				anchors.emplace_back(i, static_cast<size_t>(w.second));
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
			alignRest(slice(ma, fromA, anchor.first), slice(mb, fromB, anchor.second));
			pair(ma[anchor.first], mb[anchor.second]);
			fromA = anchor.first + 1;
			fromB = anchor.second + 1;
		}
		alignRest(slice(ma, fromA, ma.size()), slice(mb, fromB, mb.size()));
	}

	static std::vector<size_t> slice(const std::vector<size_t> &v, size_t from, size_t to)
	{
		return std::vector<size_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
	}

	// The longest run of pairs (in increasing first) whose seconds increase
	// too, by patience sorting.
	static std::vector<std::pair<size_t, size_t>> increasingRun(const std::vector<std::pair<size_t, size_t>> &pairs)
	{
		std::vector<size_t> tails;                              // index in pairs of the last of each run length
		std::vector<int64_t> previous(pairs.size(), -1);
		for (size_t k = 0; k < pairs.size(); ++k)
		{
			auto at = std::lower_bound(tails.begin(), tails.end(), pairs[k].second,
			                           [&pairs](size_t t, size_t second) { return pairs[t].second < second; });
			if (at != tails.begin())
				previous[k] = static_cast<int64_t>(*(at - 1));
			if (at == tails.end())
				tails.push_back(k);
			else
				*at = k;
		}
		std::vector<std::pair<size_t, size_t>> run;
		for (int64_t k = tails.empty() ? -1 : static_cast<int64_t>(tails.back()); k >= 0; k = previous[static_cast<size_t>(k)])
			run.push_back(pairs[static_cast<size_t>(k)]);
		std::reverse(run.begin(), run.end());
		return run;
	}

	// The longest common subsequence of the two runs by content, then the
	// records between its pairs.
	void alignMiddle(const std::vector<size_t> &ma, const std::vector<size_t> &mb)
	{
		const size_t n = ma.size(), m = mb.size();
		if (n == 0 || m == 0)
			return;
		// lcs[i * (m + 1) + j]: the length for ma[i..] and mb[j..].
		std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
		for (size_t i = n; i-- > 0;)
			for (size_t j = m; j-- > 0;)
				lcs[i * (m + 1) + j] = same(ma[i], mb[j]) ? lcs[(i + 1) * (m + 1) + j + 1] + 1
				                                          : std::max(lcs[(i + 1) * (m + 1) + j], lcs[i * (m + 1) + j + 1]);
		std::vector<size_t> ga, gb;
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
	std::vector<int64_t> _MatchA, _MatchB;
	std::vector<bool> _KeyedA, _KeyedB;
};

} // namespace

std::vector<int64_t> alignTables(const std::vector<CRecordKey> &a, const std::vector<CRecordKey> &b)
{
	return CAligner(a, b).run();
}

} // namespace IGKIT
