/*
 * Checks the hierarchical timers by replacing the tick source with a scripted counter, so that
 * durations come out as exact tick counts. Sections opened with before() and closed with after(),
 * or held by a scope object, build a tree of nodes under the root between startBench() and
 * endBench(), and the tests then read that tree, the timers' own parent links and the logged
 * report. Timers, tree, calibration and counter are all shared static state, so a test that
 * expects an untouched tree or calibration relies on no earlier test in the same process having
 * changed it. The calibration test alone measures with the real clock.
 */
#include "misc/hierarchical_timer.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "misc/mutex.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

// A scripted tick counter: every reading advances it by FakeStep, and work()
// stands for the time a section spends.
uint64_t FakeNow = 1000;
// Ticks that one reading costs. At 0 two readings in a row are equal, which is how the zero-tick
// case is produced; other tests count on 1.
uint64_t FakeStep = 1;

// The counter moves before it is returned, so a stop reading includes its own cost: from 1000, a
// start returns 1001, ten ticks of work lead to 1011, and the stop returns 1012, a duration of 11.
uint64_t fakeTicks()
{
	FakeNow += FakeStep;
	return FakeNow;
}

void work(uint64_t ticks)
{
	FakeNow += ticks;
}

// One timer can own several nodes, one for each path that leads to it, while its parent link is
// set once. These globals therefore carry state from one run to the next within a process.
CHierarchicalTimer TimerA("A");
CHierarchicalTimer TimerB("B");
CHierarchicalTimer TimerC("C");

// Puts the scripted counter behind every clock, with known calibration.
struct CScriptedClock
{
	CScriptedClock(double msPerTick, uint64_t overheadPerCall)
	{
		CTickClock::setTickSource(&fakeTicks);
		CHierarchicalTimer::setCalibration(msPerTick, overheadPerCall);
	}
	// Only the tick source is given back. The calibration stays, and the report test depends on
	// that when it displays the tree after this object is gone.
	~CScriptedClock() { CTickClock::setTickSource(nullptr); }
};

// Looks among the direct sons only and matches the owner by address, not by name. Null means that
// the timer never ran on this exact path, so callers check the result before using it.
const CTimerNode *sonFor(const CTimerNode &node, const CHierarchicalTimer &timer)
{
	for (const CTimerNode *son : node.sonNodes())
		if (son->owner() == &timer)
			return son;
	return nullptr;
}

const CTimerNode &root()
{
	return CHierarchicalTimer::rootNode();
}

// A { work 10; B { work 10 }; work 20 }. With every reading costing one
// tick, B measures its work plus its own stop reading: 11. A measures 40 of
// work and 7 readings (three in each of B's calls, its own stop), less the 2
// ticks that B's calls measured of themselves: 45.
void nestedRun()
{
	TimerA.before();
	work(10);
	TimerB.before();
	work(10);
	TimerB.after();
	work(20);
	TimerA.after();
}

CRecordingDisplayer &infoLines()
{
	return KVTEST::recordLog(InfoLog);
}

} // namespace

TEST(HierarchicalTimer, OffChangesNothing)
{
	// The scripted source is installed although nothing should be measured: a single stray reading
	// would move FakeNow away from start.
	CScriptedClock clock(1, 0);
	const uint64_t start = FakeNow;
	TimerA.before();
	TimerB.before();
	// Asking for a displayed line must have no effect either while measuring is off; the last
	// check of this test would notice the logging.
	TimerB.after(true);
	TimerA.after(true);
	{
		CTimerScope scope(TimerC);
	}
	EXPECT_EQ(FakeNow, start) << "no clock was read";
	EXPECT_TRUE(root().sonNodes().empty());
	EXPECT_EQ(root().numExecutions(), 0u);
	EXPECT_EQ(TimerA.parent(), nullptr);
	EXPECT_TRUE(CHierarchicalTimer::rootTimer().sons().empty());
	EXPECT_EQ(CHierarchicalTimer::currentNode(), &root());
	EXPECT_FALSE(debugIsSetUp()) << "nothing was logged";
}

TEST(HierarchicalTimer, NestingBuildsOneNodePerPath)
{
	CScriptedClock clock(1, 0);
	CHierarchicalTimer::startBench();
	nestedRun();
	nestedRun();
	CHierarchicalTimer::endBench();

	ASSERT_EQ(root().sonNodes().size(), 1u);
	const CTimerNode *a = sonFor(root(), TimerA);
	ASSERT_NE(a, nullptr);
	ASSERT_EQ(a->sonNodes().size(), 1u);
	const CTimerNode *b = sonFor(*a, TimerB);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->parentNode(), a);
	EXPECT_EQ(a->parentNode(), &root());

	EXPECT_EQ(b->numExecutions(), 2u);
	// Two runs of 11 ticks each, so the total doubles while minimum and maximum stay equal.
	EXPECT_EQ(b->totalTime(), 22u);
	EXPECT_EQ(b->minTime(), 11u);
	EXPECT_EQ(b->maxTime(), 11u);
	EXPECT_TRUE(b->sonNodes().empty());

	EXPECT_EQ(a->numExecutions(), 2u);
	EXPECT_EQ(a->totalTime(), 90u);
	// Equal extremes show that the second run was corrected like the first. Each run spans 47
	// ticks and loses 2; if the sons' overhead piled up to 4, the second would give 43 and pull
	// the minimum down.
	EXPECT_EQ(a->minTime(), 45u);
	EXPECT_EQ(a->maxTime(), 45u);
	EXPECT_EQ(a->sonsTotalTime(), 22u);
	EXPECT_EQ(a->lastSonsTotalTime(), 22u);
	EXPECT_EQ(a->sonsOverhead(), 2u) << "counted afresh in each execution";

	EXPECT_EQ(root().numExecutions(), 1u);
	EXPECT_EQ(root().sonsTotalTime(), 90u);
	// Only a lower bound, because the root also spans the ticks of readings that A's corrected
	// time leaves out.
	EXPECT_GT(root().totalTime(), 90u);

	// The timers' own tree: each timer's parent is the one current when it
	// first started.
	EXPECT_EQ(TimerA.parent(), &CHierarchicalTimer::rootTimer());
	EXPECT_EQ(TimerB.parent(), &TimerA);
	EXPECT_EQ(CHierarchicalTimer::rootTimer().sons(), std::vector<CHierarchicalTimer *>{&TimerA});
	EXPECT_EQ(TimerA.sons(), std::vector<CHierarchicalTimer *>{&TimerB});
	EXPECT_EQ(CHierarchicalTimer::currentTimer(), &CHierarchicalTimer::rootTimer());

	// Once measuring is off again, the timers read no clock and count nothing.
	const uint64_t now = FakeNow;
	nestedRun();
	EXPECT_EQ(FakeNow, now + 40) << "only the work advanced the counter";
	EXPECT_EQ(a->numExecutions(), 2u);
}

TEST(HierarchicalTimer, TwoPathsToOneTimerGetTwoNodes)
{
	CScriptedClock clock(1, 0);
	CHierarchicalTimer::startBench();
	TimerA.before();
	TimerC.before();
	work(5);
	TimerC.after();
	TimerA.after();
	TimerB.before();
	TimerC.before();
	work(7);
	TimerC.after();
	TimerB.after();
	CHierarchicalTimer::endBench();

	const CTimerNode *a = sonFor(root(), TimerA), *b = sonFor(root(), TimerB);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	const CTimerNode *ca = sonFor(*a, TimerC), *cb = sonFor(*b, TimerC);
	ASSERT_NE(ca, nullptr);
	ASSERT_NE(cb, nullptr);
	EXPECT_NE(ca, cb);
	// Each node holds its own work plus one stop reading, 5 + 1 here and 7 + 1 below. A node
	// shared by both paths would hold 14.
	EXPECT_EQ(ca->totalTime(), 6u);
	EXPECT_EQ(cb->totalTime(), 8u);
	EXPECT_EQ(ca->numExecutions(), 1u);
	EXPECT_EQ(cb->numExecutions(), 1u);
	EXPECT_EQ(sonFor(root(), TimerC), nullptr);
	// The timer keeps the first parent it met; leaving a section makes its
	// parent current again, so B starts under the root.
	EXPECT_EQ(TimerC.parent(), &TimerA);
	EXPECT_EQ(TimerB.parent(), &CHierarchicalTimer::rootTimer());
	EXPECT_TRUE(TimerB.sons().empty());
}

TEST(HierarchicalTimer, OverheadIsRemovedAndNegativeDurationsCountAsZero)
{
	// A section of 10 ticks of work measures 11 before overheads; each call
	// is charged overheadPerCall.
	struct Case
	{
		// The charge is taken twice, once for before() and once for after(): 11 - 2 * 2 = 7 and 11
		// - 2 * 5 = 1. With 6 the result would be -1, which has to become 0 and not wrap around to
		// a huge unsigned value.
		uint64_t overheadPerCall, expected;
	} cases[] = {{0, 11}, {2, 7}, {5, 1}, {6, 0}, {1000000, 0}};
	for (const Case &t : cases)
	{
		CScriptedClock clock(1, t.overheadPerCall);
		// Drops the node of the previous case; otherwise total, minimum and maximum would mix
		// several overheads.
		CHierarchicalTimer::clear();
		CHierarchicalTimer::startBench();
		TimerA.before();
		work(10);
		TimerA.after();
		CHierarchicalTimer::endBench();
		const CTimerNode *a = sonFor(root(), TimerA);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a->totalTime(), t.expected) << t.overheadPerCall;
		EXPECT_EQ(a->minTime(), t.expected) << t.overheadPerCall;
		EXPECT_EQ(a->maxTime(), t.expected) << t.overheadPerCall;
		EXPECT_EQ(root().sonsTotalTime(), t.expected) << t.overheadPerCall;
	}
}

TEST(HierarchicalTimer, DisplayedLinesAndKeptMeasures)
{
	CRecordingDisplayer &rec = infoLines();
	CScriptedClock clock(0.5, 0);
	CHierarchicalTimer::startBench(true);
	// With the stop reading these become 10 and 20 ticks, which at 0.5 ms per tick give the 5 and
	// 10 ms expected below.
	for (uint64_t w : {9, 19})
	{
		TimerA.before();
		work(w);
		TimerA.after(true);
	}
	CHierarchicalTimer::endBench();

	EXPECT_EQ(rec.messages(), (std::vector<std::string>{"FEHTIMER> A 5.000ms loop number 1\n",
	                                                     "FEHTIMER> A 10.000ms loop number 2\n"}));
	for (const KVTEST::RecordedLine &l : rec.Lines)
	{
		EXPECT_EQ(l.File, "misc/hierarchical_timer.cpp");
		EXPECT_EQ(l.Info.Kind, KindInformation);
	}
	const CTimerNode *a = sonFor(root(), TimerA);
	ASSERT_NE(a, nullptr);
	// Kept measures are in milliseconds, whereas the minimum and maximum below are in raw ticks.
	EXPECT_EQ(a->measures(), (std::vector<double>{5.0, 10.0}));
	EXPECT_EQ(a->minTime(), 10u);
	EXPECT_EQ(a->maxTime(), 20u);
}

TEST(HierarchicalTimer, ZeroTickClockFailsTheCheck)
{
	setupDebug(nullptr, false);
	CRecordingDisplayer asserts("TIMER_ASSERTS");
	AssertLog->attachDisplayer(&asserts, true);
	CTickClock::setTickSource(&fakeTicks);
	// Freezes the counter so that start and stop read the same value and the difference is 0.
	FakeStep = 0;
	CTickClock c;
	c.start();
	c.stop();
	EXPECT_EQ(c.numTicks(), 0u);
	ASSERT_EQ(asserts.Lines.size(), 1u);
	EXPECT_EQ(asserts.Lines[0].Message, "\"_NumTicks != 0\" \n");
	EXPECT_EQ(asserts.Lines[0].File, "misc/hierarchical_timer.cpp");

	// Back to a running counter: 3 ticks of work and the stop reading make 4, and no second assert
	// line may appear.
	FakeStep = 1;
	c.start();
	work(3);
	c.stop();
	EXPECT_EQ(c.numTicks(), 4u);
	EXPECT_EQ(asserts.Lines.size(), 1u);
	CTickClock::setTickSource(nullptr);
}

TEST(HierarchicalTimer, ScopeEndsTheSectionOnException)
{
	CScriptedClock clock(1, 0);
	CHierarchicalTimer::startBench();
	try
	{
		CTimerScope scope(TimerA);
		work(10);
		throw std::runtime_error("left early");
	}
	catch (const std::runtime_error &)
	{
	}
	// Has to be checked before endBench(), which closes open sections itself and would hide a
	// scope that failed to end its own.
	EXPECT_EQ(CHierarchicalTimer::currentNode(), &root());
	CHierarchicalTimer::endBench();
	const CTimerNode *a = sonFor(root(), TimerA);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->numExecutions(), 1u);
	EXPECT_EQ(a->totalTime(), 11u);
}

TEST(HierarchicalTimer, EndBenchClosesOpenSections)
{
	CScriptedClock clock(1, 0);
	CHierarchicalTimer::startBench();
	TimerA.before();
	TimerB.before();
	work(10);
	// The inner section must be closed first. B's 11 ticks are its work and a single reading, so
	// no reading for A may come before B's stop, and B's time must still reach A's sum.
	CHierarchicalTimer::endBench();
	EXPECT_FALSE(CHierarchicalTimer::benching());
	EXPECT_EQ(CHierarchicalTimer::currentNode(), &root());
	const CTimerNode *a = sonFor(root(), TimerA);
	ASSERT_NE(a, nullptr);
	const CTimerNode *b = sonFor(*a, TimerB);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->totalTime(), 11u);
	EXPECT_EQ(a->sonsTotalTime(), 11u);
}

TEST(HierarchicalTimer, ReportAndClear)
{
	CRecordingDisplayer &rec = infoLines();
	{
		CScriptedClock clock(1, 0);
		CHierarchicalTimer::startBench();
		nestedRun();
		nestedRun();
		CHierarchicalTimer::endBench();
	}
	CHierarchicalTimer::display();
	ASSERT_EQ(rec.Lines.size(), 3u);
	// Searching backwards from position 0 can match only at the start, so this tests the prefix.
	// The root's own times are left open, and having no parent it shows no percentage.
	EXPECT_EQ(rec.Lines[0].Message.rfind("FEHTIMER> root: 1 calls, total ", 0), 0u) << rec.Lines[0].Message;
	EXPECT_EQ(rec.Lines[0].Message.find("of parent"), std::string::npos);
	EXPECT_EQ(rec.Lines[1].Message.rfind("FEHTIMER>   A: 2 calls, total 90.000ms, mean 45.000ms, min 45.000ms, "
	                                     "max 45.000ms, ",
	                                     0),
	          0u)
		<< rec.Lines[1].Message;
	// The share is taken from the parent's total: 22 / 90 is 24.4%. The indent grows by two spaces
	// for each level.
	EXPECT_EQ(rec.Lines[2].Message, "FEHTIMER>     B: 2 calls, total 22.000ms, mean 11.000ms, min 11.000ms, "
	                                "max 11.000ms, 24.4% of parent\n");
	EXPECT_EQ(rec.Lines[2].File, "misc/hierarchical_timer.cpp");

	CHierarchicalTimer::clear();
	EXPECT_TRUE(root().sonNodes().empty());
	EXPECT_EQ(root().numExecutions(), 0u);
	EXPECT_EQ(root().totalTime(), 0u);
	EXPECT_EQ(CHierarchicalTimer::currentNode(), &root());

	// A never-measured node reports zeros, not its all-ones minimum.
	rec.Lines.clear();
	CHierarchicalTimer::display(InfoLog);
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message,
	          "FEHTIMER> root: 0 calls, total 0.000ms, mean 0.000ms, min 0.000ms, max 0.000ms\n");
}

TEST(HierarchicalTimer, CalibrationAgainstTheSteadyClock)
{
	// No scripted clock here, since calibration has to compare real ticks with real time.
	CHierarchicalTimer::calibrate(20);
	const double msPerTick = CHierarchicalTimer::msPerTick();
	EXPECT_GT(msPerTick, 0);
	EXPECT_TRUE(root().sonNodes().empty()) << "calibration leaves the tree alone";
	EXPECT_FALSE(CHierarchicalTimer::benching());
	// An empty section costs far less than a millisecond.
	EXPECT_LT(static_cast<double>(CHierarchicalTimer::overheadPerCall()) * msPerTick, 1.0);

	// A section that sleeps 30 ms measures at least about that much.
	CHierarchicalTimer::startBench();
	TimerA.before();
	// Qualified so that the POSIX sleep, which counts in seconds, cannot be meant where it is
	// declared too.
	KVMISC::sleep(30);
	TimerA.after();
	CHierarchicalTimer::endBench();
	const CTimerNode *a = sonFor(root(), TimerA);
	ASSERT_NE(a, nullptr);
	const double ms = static_cast<double>(a->totalTime()) * msPerTick;
	// The bounds are wide on purpose: a little under 30 ms for clock and calibration error, and
	// far above it because a busy machine may wake the thread late.
	EXPECT_GT(ms, 25.0);
	EXPECT_LT(ms, 5000.0);
}

TEST(HierarchicalTimer, NamedTimersOfTheLibrary)
{
	const struct
	{
		// A reference, because the root check below compares addresses and a copy would never be
		// the root timer.
		const CHierarchicalTimer &timer;
		const char *name;
	} timers[] = {
		{UTrackInterpolateTimer, "KV3D_UTrack_interpolate"},
		{StaticLodAddDelMeshTimer, "KV3D_StaticLod_AddDelMesh"},
		{StaticLodUpdateMeshTimer, "KV3D_StaticLod_UpdateMesh"},
		{CharacterLodRenderTimer, "KV3D_CharacterLod_Render"},
		{UIAnimationTimer, "KV3D_UI_Animation"},
		{MeshMRMGeomRenderSkinnedTimer, "KV3D_MeshMRMGeom_RenderSkinned"},
		{CHierarchicalTimer::rootTimer(), "root"},
	};
	for (const auto &t : timers)
	{
		EXPECT_STREQ(t.timer.name(), t.name);
		EXPECT_EQ(t.timer.isRoot(), &t.timer == &CHierarchicalTimer::rootTimer()) << t.name;
		// A timer gets its parent when it first starts under measurement, so null here means that
		// none of them has been measured yet.
		EXPECT_EQ(t.timer.parent(), nullptr) << t.name;
	}
	EXPECT_FALSE(CHierarchicalTimer::benching());
	EXPECT_FALSE(CHierarchicalTimer::keepingMeasures());
	EXPECT_EQ(CHierarchicalTimer::msPerTick(), 0.0);
	EXPECT_EQ(CHierarchicalTimer::overheadPerCall(), 0u);
}
