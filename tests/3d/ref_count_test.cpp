#include "3d/ref_count.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace KV3D;

namespace {

struct CThing : public CRefCount
{
	int Value = 7;
};

// A script of steps on one object and three links to it.
enum TStep
{
	Assign0,  // link 0 = object
	Assign1,  // link 1 = object
	Copy1To2, // link 2 = link 1 (assignment between links)
	Null0,    // link 0 = null
	Release1, // link 1.release()
	KillObj,  // the object is destroyed
	Kill0,    // link 0 is destroyed
	Kill1,
	Kill2,
};

struct CScript
{
	const char *Name;
	std::vector<TStep> Steps;
	// After the steps: the record's count (-1: the object has no record),
	// and what each live link reads (true: the object).
	int32_t Count;
	bool Reads[3];
};

} // namespace

TEST(RefLink, SequencesKeepTheCountsAndReadNullAfterTheObjectDies)
{
	const CScript scripts[] = {
		{"assign and copy", {Assign0, Assign1, Copy1To2}, 3, {true, true, true}},
		{"assign null", {Assign0, Assign1, Null0}, 1, {false, true, false}},
		{"release", {Assign0, Release1}, 1, {true, false, false}},
		{"object first", {Assign0, Assign1, KillObj}, 2, {false, false, false}},
		{"object first, then the links", {Assign0, Assign1, KillObj, Kill0, Kill1}, 0, {false, false, false}},
		{"links first", {Assign0, Assign1, Kill0, Kill1}, -1, {false, false, false}},
		{"links first, then again", {Assign0, Kill0, Assign1}, 1, {false, true, false}},
		{"reassigning the same object", {Assign0, Assign0, Assign0}, 1, {true, false, false}},
	};
	for (const CScript &s : scripts)
	{
		SCOPED_TRACE(s.Name);
		auto thing = std::make_unique<CThing>();
		CThing *raw = thing.get();
		std::unique_ptr<CRefLink<CThing>> links[3];
		for (auto &l : links)
			l = std::make_unique<CRefLink<CThing>>();
		CRefInfo *record = nullptr;
		for (TStep step : s.Steps)
		{
			switch (step)
			{
			case Assign0:
				*links[0] = raw;
				break;
			case Assign1:
				*links[1] = raw;
				break;
			case Copy1To2:
				*links[2] = *links[1];
				break;
			case Null0:
				*links[0] = nullptr;
				break;
			case Release1:
				links[1]->release();
				break;
			case KillObj:
				thing.reset();
				break;
			case Kill0:
				links[0].reset();
				break;
			case Kill1:
				links[1].reset();
				break;
			case Kill2:
				links[2].reset();
				break;
			}
			if (thing && thing->_RefInfo != &NullRefInfo)
				record = thing->_RefInfo;
		}
		if (thing)
		{
			if (s.Count < 0)
				EXPECT_EQ(thing->_RefInfo, &NullRefInfo) << "the last link freed the record";
			else
			{
				ASSERT_NE(thing->_RefInfo, &NullRefInfo);
				EXPECT_EQ(thing->_RefInfo->RefCount, s.Count);
				EXPECT_EQ(thing->_RefInfo->Ptr, raw);
				EXPECT_FALSE(thing->_RefInfo->IsNullInfo);
			}
		}
		else if (s.Count > 0)
		{
			ASSERT_NE(record, nullptr);
			EXPECT_EQ(record->RefCount, s.Count) << "the record outlives the object";
			EXPECT_EQ(record->Ptr, nullptr);
		}
		for (int i = 0; i < 3; ++i)
		{
			if (links[i])
			{
				EXPECT_EQ(links[i]->get(), s.Reads[i] ? raw : nullptr) << "link " << i;
			}
		}
		for (auto &l : links)
			l.reset();
		thing.reset();
	}
}

TEST(RefLink, CopiesOfObjectsAndLinks)
{
	CThing a;
	CRefLink<CThing> la(&a);
	CRefLink<CThing> copy(la);
	EXPECT_EQ(a._RefInfo->RefCount, 2);
	EXPECT_EQ(copy.get(), &a);

	// A copied object is a new object; assignment keeps the destination's
	// own record.
	CThing b(a);
	EXPECT_EQ(b._RefInfo, &NullRefInfo);
	EXPECT_EQ(b._RefCount, 0);
	CThing c;
	CRefLink<CThing> lc(&c);
	CRefInfo *cInfo = c._RefInfo;
	c = a;
	EXPECT_EQ(c._RefInfo, cInfo);
	EXPECT_EQ(lc.get(), &c);
	EXPECT_EQ(a._RefInfo->RefCount, 2);
}

TEST(RefLink, NullRecordStartsANewRoundAtZero)
{
	EXPECT_EQ(NullRefInfo.Ptr, nullptr);
	EXPECT_TRUE(NullRefInfo.IsNullInfo);
	const int32_t saved = NullRefInfo.RefCount;
	NullRefInfo.RefCount = 1;
	{
		CRefLink<CThing> empty;
	}
	EXPECT_EQ(NullRefInfo.RefCount, 0x7FFFFFFF);
	// Copies of empty links count on the null record without overflowing.
	CRefLink<CThing> e;
	CRefLink<CThing> e2(e);
	EXPECT_EQ(NullRefInfo.RefCount, static_cast<int32_t>(0x80000000u));
	EXPECT_EQ(e2.get(), nullptr);
	NullRefInfo.RefCount = saved;
}

// Empty links on several threads share the null record: its count is the
// one value they all change (the thread sanitizer build checks the race).
TEST(RefLink, NullRecordSharedAcrossThreads)
{
	auto churn = [] {
		for (int i = 0; i < 20000; ++i)
		{
			CRefLink<CThing> empty;
			CRefLink<CThing> copy(empty);
			copy.release();
		}
	};
	std::thread a(churn), b(churn);
	a.join();
	b.join();
	EXPECT_EQ(NullRefInfo.Ptr, nullptr);
}
