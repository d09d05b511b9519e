// Named hierarchical timers: each marks a section of code and, while measuring
// is on, measures its processor ticks separately for every path of nested
// timers it is reached through, with the timers' own cost removed. While
// measuring is off, starting and stopping cost one flag test.
#pragma once

#include <cstdint>
#include <vector>

namespace KVMISC {

class CLog;
class CHierarchicalTimer;

// Measures one stretch of processor ticks.
class CTickClock
{
public:
	typedef uint64_t (*TTickSource)();

	CTickClock() : _StartTick(0), _NumTicks(0) {}

	void start() { _StartTick = _TickSource(); }
	void stop() { _NumTicks = _TickSource() - _StartTick; }
	// The last measured stretch; a stretch of 0 ticks fails a check.
	uint64_t numTicks() const;

	// The counter that clocks read: the platform's tick counter, or another
	// one (a scripted counter in tests); null restores the platform's.
	static void setTickSource(TTickSource source);
	static uint64_t readTicks() { return _TickSource(); }

private:
	uint64_t _StartTick;
	uint64_t _NumTicks;
	static TTickSource _TickSource;
};

// The measurements of one path of nested timers. Created on the heap the first
// time the path is reached; owns and deletes its son nodes.
class CTimerNode
{
public:
	CTimerNode(CTimerNode *parent, CHierarchicalTimer *owner);
	~CTimerNode();
	CTimerNode(const CTimerNode &) = delete;
	CTimerNode &operator=(const CTimerNode &) = delete;

	CTimerNode *parentNode() const { return _ParentNode; }
	const std::vector<CTimerNode *> &sonNodes() const { return _SonNodes; }
	// Null for the root node.
	CHierarchicalTimer *owner() const { return _Owner; }
	// In ticks, with the timers' own cost removed.
	uint64_t totalTime() const { return _TotalTime; }
	uint64_t lastSonsTotalTime() const { return _LastSonsTotalTime; }
	uint64_t sonsTotalTime() const { return _SonsTotalTime; }
	// Every duration in milliseconds, while measures are kept.
	const std::vector<double> &measures() const { return _Measures; }
	// All bits set until a duration has been measured.
	uint64_t minTime() const { return _MinTime; }
	uint64_t maxTime() const { return _MaxTime; }
	uint64_t numExecutions() const { return _NumExecutions; }
	uint64_t sonsOverhead() const { return _SonsOverhead; }

private:
	friend class CHierarchicalTimer;

	// Deletes the son nodes and zeroes the measurements.
	void reset();

	CTimerNode *_ParentNode;
	std::vector<CTimerNode *> _SonNodes;
	CHierarchicalTimer *_Owner;
	uint64_t _TotalTime;
	uint64_t _LastSonsTotalTime;
	uint64_t _SonsTotalTime;
	std::vector<double> _Measures;
	uint64_t _MinTime;
	uint64_t _MaxTime;
	uint64_t _NumExecutions;
	uint64_t _SonsOverhead;
	CTickClock _Clock;
};

// One named section; a static object that lives for the whole program. Timers
// are used from one thread; before and after must be paired and nested.
class CHierarchicalTimer
{
public:
	// name must outlive the timer (a string literal).
	CHierarchicalTimer(const char *name, bool isRoot = false);
	CHierarchicalTimer(const CHierarchicalTimer &) = delete;
	CHierarchicalTimer &operator=(const CHierarchicalTimer &) = delete;

	// Enters the section.
	void before()
	{
		if (!_Benching)
			return;
		measureBefore();
	}
	// Leaves the innermost open section, whichever timer it is called on;
	// with display the duration is also written on InfoLog.
	void after(bool display = false)
	{
		if (!_Benching)
			return;
		measureAfter(display);
	}

	const char *name() const { return _Name; }
	// The timer that was current when this one first started.
	CHierarchicalTimer *parent() const { return _Parent; }
	const std::vector<CHierarchicalTimer *> &sons() const { return _Sons; }
	bool isRoot() const { return _IsRoot; }

	// Measuring control; call these outside every timed section.
	// startBench calibrates when that has not been done yet, makes the root
	// current and starts the root timer, which then measures the whole bench.
	static void startBench(bool keepMeasures = false);
	// Closes the sections still open, stops the root timer and switches
	// measuring off.
	static void endBench();
	static bool benching() { return _Benching; }
	static void setKeepMeasures(bool keep) { _KeepMeasures = keep; }
	static bool keepingMeasures() { return _KeepMeasures; }

	// Measures the tick length against the steady clock over sampleMs
	// milliseconds, then the cost of an empty section, half of which is
	// charged to each of its two calls.
	static void calibrate(uint32_t sampleMs = 20);
	// Sets both values directly, for callers that know them.
	static void setCalibration(double msPerTick, uint64_t overheadPerCall);
	static double msPerTick() { return _MsPerTick; }
	static uint64_t overheadPerCall() { return _OverheadPerCall; }

	// Forgets every measurement: deletes every node below the root and makes
	// the root current again.
	static void clear();
	// Writes the tree of measurements on log (InfoLog when null), one line per
	// node, indented by depth: name, executions, total, mean, minimum and
	// maximum in milliseconds, and the share of the parent's total.
	static void display(CLog *log = nullptr);

	static const CTimerNode &rootNode() { return _RootNode; }
	static const CTimerNode *currentNode() { return _CurrentNode; }
	static CHierarchicalTimer &rootTimer() { return _RootTimer; }
	static const CHierarchicalTimer *currentTimer() { return _CurrentTimer; }

private:
	void measureBefore();
	void measureAfter(bool display);
	static void displayNode(CLog &log, const CTimerNode &node, int depth);

	const char *_Name;
	CHierarchicalTimer *_Parent;
	std::vector<CHierarchicalTimer *> _Sons;
	bool _IsRoot;

	static bool _Benching;
	static bool _KeepMeasures;
	static double _MsPerTick;
	static uint64_t _OverheadPerCall;
	static CTickClock _OverheadClock;
	static CHierarchicalTimer _RootTimer;
	static CTimerNode _RootNode;
	static CTimerNode *_CurrentNode;
	static CHierarchicalTimer *_CurrentTimer;
};

// Times the enclosing scope with a timer, also when the scope is left by an
// exception.
class CTimerScope
{
public:
	explicit CTimerScope(CHierarchicalTimer &timer) : _Timer(timer) { _Timer.before(); }
	~CTimerScope() { _Timer.after(false); }
	CTimerScope(const CTimerScope &) = delete;
	CTimerScope &operator=(const CTimerScope &) = delete;

private:
	CHierarchicalTimer &_Timer;
};

// The named timers of the 3D library, built at start-up.
extern CHierarchicalTimer UTrackInterpolateTimer;       // "KV3D_UTrack_interpolate"
extern CHierarchicalTimer StaticLodAddDelMeshTimer;     // "KV3D_StaticLod_AddDelMesh"
extern CHierarchicalTimer StaticLodUpdateMeshTimer;     // "KV3D_StaticLod_UpdateMesh"
extern CHierarchicalTimer CharacterLodRenderTimer;      // "KV3D_CharacterLod_Render"
extern CHierarchicalTimer UIAnimationTimer;             // "KV3D_UI_Animation"
extern CHierarchicalTimer MeshMRMGeomRenderSkinnedTimer; // "KV3D_MeshMRMGeom_RenderSkinned"

} // namespace KVMISC
