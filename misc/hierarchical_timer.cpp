/*
 * Builds a tree with one node for each path of nested timers and adds up the ticks spent on that
 * path. startBench calibrates if needed and opens the root; before steps down to the timer's node,
 * after closes the current node, books its time and steps back up, and endBench closes whatever is
 * still open. The static current node and current timer carry the position between calls without a
 * lock. A separate clock measures the bookkeeping itself and charges it to the parent node, which
 * subtracts it when it closes.
 */
#include "misc/hierarchical_timer.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "misc/log.h"
#include "misc/mutex.h"
#include "misc/os_time.h"
#include "misc/report_forms.h"

namespace KVMISC {

// ----------------------------------------------------------------------------
// CTickClock

CTickClock::TTickSource CTickClock::_TickSource = &OS::tickCounter;

uint64_t CTickClock::numTicks() const
{
	assertCheck(_NumTicks != 0);
	return _NumTicks;
}

void CTickClock::setTickSource(TTickSource source)
{
	_TickSource = source != nullptr ? source : &OS::tickCounter;
}

// ----------------------------------------------------------------------------
// CTimerNode

CTimerNode::CTimerNode(CTimerNode *parent, CHierarchicalTimer *owner)
	: _ParentNode(parent), _Owner(owner), _TotalTime(0), _LastSonsTotalTime(0), _SonsTotalTime(0),
	  _MinTime(UINT64_MAX), _MaxTime(0), _NumExecutions(0), _SonsOverhead(0)
{
}

CTimerNode::~CTimerNode()
{
	// Each son deletes its own sons in turn, so this frees the whole subtree.
	for (CTimerNode *son : _SonNodes)
		delete son;
}

// Keeps the parent and owner, so that a node which is not on the heap, such as _RootNode, can be
// emptied in place. Pointers to nodes below it dangle afterwards, which is why clear also resets
// _CurrentNode.
void CTimerNode::reset()
{
	for (CTimerNode *son : _SonNodes)
		delete son;
	_SonNodes.clear();
	_TotalTime = 0;
	_LastSonsTotalTime = 0;
	_SonsTotalTime = 0;
	_Measures.clear();
	// The highest value lets the first measured duration replace it; displayNode prints it as 0.
	_MinTime = UINT64_MAX;
	_MaxTime = 0;
	_NumExecutions = 0;
	_SonsOverhead = 0;
}

// ----------------------------------------------------------------------------
// Process-wide state, then the named timers, in this order at start-up.

bool CHierarchicalTimer::_Benching = false;
bool CHierarchicalTimer::_KeepMeasures = false;
double CHierarchicalTimer::_MsPerTick = 0;
uint64_t CHierarchicalTimer::_OverheadPerCall = 0;
CTickClock CHierarchicalTimer::_OverheadClock;
CHierarchicalTimer CHierarchicalTimer::_RootTimer("root", true);
CTimerNode CHierarchicalTimer::_RootNode(nullptr, nullptr);
CTimerNode *CHierarchicalTimer::_CurrentNode = &CHierarchicalTimer::_RootNode;
CHierarchicalTimer *CHierarchicalTimer::_CurrentTimer = &CHierarchicalTimer::_RootTimer;

CHierarchicalTimer UTrackInterpolateTimer("KV3D_UTrack_interpolate");
CHierarchicalTimer StaticLodAddDelMeshTimer("KV3D_StaticLod_AddDelMesh");
CHierarchicalTimer StaticLodUpdateMeshTimer("KV3D_StaticLod_UpdateMesh");
CHierarchicalTimer CharacterLodRenderTimer("KV3D_CharacterLod_Render");
CHierarchicalTimer UIAnimationTimer("KV3D_UI_Animation");
CHierarchicalTimer MeshMRMGeomRenderSkinnedTimer("KV3D_MeshMRMGeom_RenderSkinned");

// ----------------------------------------------------------------------------
// CHierarchicalTimer

CHierarchicalTimer::CHierarchicalTimer(const char *name, bool isRoot)
	: _Name(name), _Parent(nullptr), _IsRoot(isRoot)
{
}

void CHierarchicalTimer::measureBefore()
{
	// Started first and stopped just before the section's own clock starts, so that the search and
	// allocation below count as overhead and not as measured time.
	_OverheadClock.start();

	if (!_IsRoot)
	{
		// Only the sons of the current node are searched, so one timer has a separate node under
		// each caller. A timer started inside itself likewise gets a new node one level down.
		CTimerNode *found = nullptr;
		for (CTimerNode *son : _CurrentNode->_SonNodes)
		{
			if (son->_Owner == this)
			{
				found = son;
				break;
			}
		}
		if (found == nullptr)
		{
			found = new CTimerNode(_CurrentNode, this);
			_CurrentNode->_SonNodes.push_back(found);
		}
		_CurrentNode = found;
	}

	_CurrentNode->_NumExecutions += 1;
	// Overhead is collected afresh for each execution, because measureAfter subtracts it from that
	// one stretch only.
	_CurrentNode->_SonsOverhead = 0;

	// Names are compared as pointers: a timer started inside itself does not
	// become its own parent.
	if (_Parent == nullptr && _Name != _CurrentTimer->_Name)
	{
		// The link is set once and then kept, even if the timer is later started under another
		// one. Measurements follow the node tree and not this link.
		_Parent = _CurrentTimer;
		_Parent->_Sons.push_back(this);
	}
	_CurrentTimer = this;

	_OverheadClock.stop();
	if (_CurrentNode->_ParentNode != nullptr)
		_CurrentNode->_ParentNode->_SonsOverhead += _OverheadClock.numTicks();

	_CurrentNode->_Clock.start();
}

void CHierarchicalTimer::measureAfter(bool display)
{
	// The node to close comes from _CurrentNode and not from this timer, which lets endBench close
	// any section through the root timer.
	CTimerNode *node = _CurrentNode;
	node->_Clock.stop();
	_OverheadClock.start();

	// Signed, so that overheads larger than the stretch give 0 and not a huge
	// unsigned value.
	int64_t d = static_cast<int64_t>(node->_Clock.numTicks()) - static_cast<int64_t>(node->_SonsOverhead) -
	            2 * static_cast<int64_t>(_OverheadPerCall);
	// With 1000 ticks on the clock, 120 of sons' overhead and 20 per call, the duration is 1000 -
	// 120 - 40 = 840; with 30 ticks and no sons, 30 - 40 is negative and 0 is booked.
	if (d <= 0)
		d = 0;
	const uint64_t duration = static_cast<uint64_t>(d);

	node->_TotalTime += duration;
	if (duration < node->_MinTime)
		node->_MinTime = duration;
	if (duration > node->_MaxTime)
		node->_MaxTime = duration;
	node->_LastSonsTotalTime = node->_SonsTotalTime;

	if (display)
		logInfo("FEHTIMER> %s %.3fms loop number %d", _Name, static_cast<double>(duration) * _MsPerTick,
		        static_cast<int>(static_cast<uint32_t>(node->_NumExecutions)));
	if (_KeepMeasures)
		node->_Measures.push_back(static_cast<double>(duration) * _MsPerTick);

	if (_Parent != nullptr)
		_CurrentTimer = _Parent;

	// A root has no parent to charge, and _CurrentNode stays on it.
	if (node->_ParentNode == nullptr)
	{
		_OverheadClock.stop();
		return;
	}
	_OverheadClock.stop();
	_CurrentNode = node->_ParentNode;
	// The parent gets the son's net time and, separately, the cost of this call, which it
	// subtracts when it closes itself.
	_CurrentNode->_SonsTotalTime += duration;
	_CurrentNode->_SonsOverhead += _OverheadClock.numTicks();
}

// ----------------------------------------------------------------------------
// Measuring control

void CHierarchicalTimer::startBench(bool keepMeasures)
{
	if (_Benching)
		return;
	// Zero marks a missing calibration, so a nonzero value from setCalibration avoids the sleep in
	// calibrate.
	if (_MsPerTick == 0)
		calibrate();
	_KeepMeasures = keepMeasures;
	_CurrentNode = &_RootNode;
	_CurrentTimer = &_RootTimer;
	// Must precede the call to before, which returns at once while the flag is off.
	_Benching = true;
	_RootTimer.before();
}

void CHierarchicalTimer::endBench()
{
	if (!_Benching)
		return;
	// Each call moves up one node, so the loop ends at the root. The root timer has no parent and
	// leaves _CurrentTimer alone, hence the explicit reset further down.
	while (_CurrentNode != &_RootNode)
		_RootTimer.after(false);
	_RootTimer.after(false);
	_CurrentTimer = &_RootTimer;
	_Benching = false;
}

void CHierarchicalTimer::calibrate(uint32_t sampleMs)
{
	if (sampleMs == 0)
		sampleMs = 1;

	// Tick length: ticks counted over a stretch of the steady clock.
	const auto t0 = std::chrono::steady_clock::now();
	const uint64_t k0 = CTickClock::readTicks();
	KVMISC::sleep(sampleMs);
	const auto t1 = std::chrono::steady_clock::now();
	const uint64_t k1 = CTickClock::readTicks();
	const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
	// If the counter did not advance, the result is 0, and the next startBench calibrates again.
	_MsPerTick = k1 > k0 ? ms / static_cast<double>(k1 - k0) : 0;

	// Overhead: empty sections timed with no overhead removed, on a scratch
	// tree so that the real one is left alone. The probe is made current
	// itself, so that it takes no parent timer.
	const bool wasBenching = _Benching;
	const bool wasKeeping = _KeepMeasures;
	CTimerNode *const wasNode = _CurrentNode;
	CHierarchicalTimer *const wasTimer = _CurrentTimer;
	CTimerNode scratch(nullptr, nullptr);
	CHierarchicalTimer probe("calibration");
	_Benching = true;
	_KeepMeasures = false;
	_OverheadPerCall = 0;
	_CurrentNode = &scratch;
	// Were the probe given a parent, that timer's _Sons would keep a pointer to this local object
	// after the function returns.
	_CurrentTimer = &probe;

	// The lowest mean over several batches stays clear of interruptions.
	const int Batches = 10, PerBatch = 100;
	uint64_t best = UINT64_MAX, before = 0;
	for (int b = 0; b < Batches; ++b)
	{
		for (int i = 0; i < PerBatch; ++i)
		{
			probe.before();
			probe.after(false);
		}
		// The probe has a single node under scratch, whose total keeps growing; subtracting the
		// previous total gives the ticks of this batch alone.
		const uint64_t total = scratch._SonNodes.front()->_TotalTime;
		const uint64_t mean = (total - before) / PerBatch;
		before = total;
		if (mean < best)
			best = mean;
	}
	// If the best mean is 40 ticks, 20 are stored per call, and measureAfter then takes 2 * 20
	// off, bringing an empty section to 0.
	_OverheadPerCall = best / 2;

	_Benching = wasBenching;
	_KeepMeasures = wasKeeping;
	_CurrentNode = wasNode;
	_CurrentTimer = wasTimer;
}

void CHierarchicalTimer::setCalibration(double msPerTick, uint64_t overheadPerCall)
{
	_MsPerTick = msPerTick;
	_OverheadPerCall = overheadPerCall;
}

void CHierarchicalTimer::clear()
{
	// The parent and son links between timers are kept; only nodes are dropped.
	_RootNode.reset();
	_CurrentNode = &_RootNode;
	_CurrentTimer = &_RootTimer;
}

void CHierarchicalTimer::display(CLog *log)
{
	if (log == nullptr)
	{
		setupDebug(nullptr, true);
		log = InfoLog;
		if (log == nullptr)
			return;
	}
	displayNode(*log, _RootNode, 0);
}

void CHierarchicalTimer::displayNode(CLog &log, const CTimerNode &node, int depth)
{
	const char *name = node._Owner != nullptr ? node._Owner->_Name : _RootTimer._Name;
	const uint64_t n = node._NumExecutions;
	const double total = static_cast<double>(node._TotalTime) * _MsPerTick;
	const double mean = n != 0 ? total / static_cast<double>(n) : 0;
	// A node that was entered but never closed still holds the initial minimum.
	const double minimum = node._MinTime == UINT64_MAX ? 0 : static_cast<double>(node._MinTime) * _MsPerTick;
	const double maximum = static_cast<double>(node._MaxTime) * _MsPerTick;
	// The root has no parent to share; neither has a son of a root that was
	// never measured.
	char share[32] = "";
	const CTimerNode *parent = node._ParentNode;
	// A son with 250 ticks under a parent with 1000 prints ", 25.0% of parent".
	if (parent != nullptr && parent->_TotalTime != 0)
		std::snprintf(share, sizeof(share), ", %.1f%% of parent",
		              100.0 * static_cast<double>(node._TotalTime) / static_cast<double>(parent->_TotalTime));

	// Set again for every node, because the position is given up once a line has been delivered.
	log.setSourcePosition(__LINE__, __FILE__);
	log.displayLine("FEHTIMER> %*s%s: %" PRIu64 " calls, total %.3fms, mean %.3fms, min %.3fms, max %.3fms%s",
	                depth * 2, "", name, n, total, mean, minimum, maximum, share);
	for (const CTimerNode *son : node._SonNodes)
		displayNode(log, *son, depth + 1);
}

} // namespace KVMISC
