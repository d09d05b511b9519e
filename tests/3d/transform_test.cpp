/*
 * Covers the transform from its start values to its end: rebuilding the matrix, animation
 * channels, lights, freezing into cell grids, copying and assignment. Setters mark a value as
 * touched, rebuildMatrix consumes the marks and advances the matrix date, and updateModel passes a
 * newer date on as model touch flags. Scene links and values sit in separate blocks made on the
 * first write, while the reading functions answer with start values until then. Lights, mixers and
 * grids refer to a transform by address, so the tests look closely at what a copy may take and an
 * assignment must leave alone.
 */
#include "3d/transform.h"

#include <algorithm>
#include <list>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "3d/cell_grid.h"
#include "3d/channel_mixer.h"
#include "3d/cluster.h"
#include "3d/track_default.h"
#include "dense_matrix.h"
#include "scene_fixture.h"
#include "test_displayer.h"

using namespace KV3D;
using KVMISC::CMatrix;
using KVMISC::CQuat;
using KVMISC::CVector;
using KVTEST::Dense;
using KVTEST::light;

namespace {

// An animation set that knows the five channels of a transform under prefix.
CAnimationSet transformChannels(const std::string &prefix)
{
	// Ids run from 10 in the order of the names: pos 10, roteuler 11, rotquat 12, scale 13, pivot
	// 14. The tests below use these numbers directly, so the order of the names must stay.
	CAnimationSet set;
	uint32_t id = 10;
	for (const char *name : {"pos", "roteuler", "rotquat", "scale", "pivot"})
		set._ChannelIdByName[prefix + name] = id++;
	return set;
}

// What freezing touches: a hierarchy with a root and an anchor, a traversal
// with four cell grids, and an owner's list.
struct CFreezeScene
{
	CFreezeScene()
	{
		gridTrav.Grids = grids;
		hrc.Root = hrc.observe(root);
		// The anchor gets an observer in this traversal because a frozen model is linked to that
		// observer as a second father.
		hrc.observe(anchor);
		hrc.Scene = &scene;
		scene.Anchor = &anchor;
	}

	// Puts t in the scene: seen by both traversals, at a world position,
	// under the root and in the owner's list.
	KVTEST::CTestObserver *place(CTransform &t)
	{
		// The order matters: setupModel finds observers that already exist by their keys, so both
		// have to be made before it runs. The world position 25, 37 decides the grid cells.
		KVTEST::CTestObserver *obs = hrc.observe(t);
		obs->World.translate(CVector(25, 37, 0));
		obs->HasWorld = true;
		gridTrav.observe(t);
		t.setupModel();
		hrc.link(nullptr, &t);
		t._OwnerList = &owner;
		t.linkToOwnerList();
		return obs;
	}

	int gridEntries() const
	{
		int n = 0;
		for (const CCellGrid &g : grids)
			n += g.entryCount();
		return n;
	}

	// Declared first and so destroyed last within the scene. A dying transform takes its entries
	// out of these grids, which must still exist then, so tests also make the scene before their
	// transforms.
	CCellGrid grids[4] = {{16, 10.f, CMatrix()}, {16, 10.f, CMatrix()}, {8, 10.f, CMatrix()}, {16, 5.f, CMatrix()}};
	KVTEST::CTestTraversal hrc{CTransform::HierarchyTraversalKey}, gridTrav{CTransform::GridTraversalKey};
	KVTEST::CTestScene scene;
	IModel root, anchor;
	CModelListOwner owner;
};

} // namespace

TEST(Transform, ConstructedClusterHoldsTheDefaults)
{
	CCluster c;
	EXPECT_EQ(c._TransformMode, ITransformable::QuatRotation);
	EXPECT_EQ(c.values().Matrix.StateFlags, 0u);
	EXPECT_EQ(c.values().Matrix.getPos(), CVector(0, 0, 0));
	EXPECT_EQ(c.values().Pos.Value, CVector(0, 0, 0));
	EXPECT_EQ(c.values().RotEuler.Value, CVector(0, 0, 0));
	EXPECT_EQ(c.values().RotQuat.Value, CQuat(0, 0, 0, 1));
	EXPECT_EQ(c.values().Scale.Value, CVector(1, 1, 1));
	EXPECT_EQ(c.values().Pivot.Value, CVector(0, 0, 0));
	EXPECT_EQ(c._TransformFlags, 0xA0u);
	EXPECT_EQ(c._ModelTouchFlags.size(), 2);
	EXPECT_EQ(c._ModelTouchFlags.words(), std::vector<uint32_t>{0});
	// Touch words of 0 mean that a new transform counts as up to date: its first rebuild does
	// nothing and the matrix date stays 0.
	EXPECT_EQ(c._TouchFlags.size(), 6);
	EXPECT_EQ(c._TouchFlags.words(), std::vector<uint32_t>{0});
	EXPECT_EQ(c._StateWord, 2u);
	EXPECT_EQ(c.sceneLinks().DebugColor, KVMISC::CRGBA(80, 80, 80, 255));
	EXPECT_EQ(c._MatrixDate, 0u);
	EXPECT_EQ(c._FreezeState, 0u);
	EXPECT_EQ(c.sceneLinks().FatherSkeletonModel, nullptr);
	EXPECT_EQ(c.sceneLinks().LightLinks.PointLights[0], nullptr);
	EXPECT_EQ(c.sceneLinks().LightLinks.LightLevel, 255);
	for (CCellGridNode *h : c.sceneLinks().GridHandles)
		EXPECT_EQ(h, nullptr);
	EXPECT_EQ(c.sceneLinks().ChannelMixer.get(), nullptr);
	EXPECT_EQ(c._RefInfo, &NullRefInfo);
	EXPECT_EQ(c._ParentAnimatable, nullptr);
}

TEST(Transform, RebuildRunsOnceAfterATouch)
{
	CTransform t;
	t.rebuildMatrix();
	EXPECT_EQ(t._MatrixDate, 0u) << "nothing touched";

	t.setPos(CVector(1, 2, 3));
	EXPECT_TRUE(t.isTouched(ITransformable::ValuePos));
	t.rebuildMatrix();
	EXPECT_EQ(t._MatrixDate, 1u);
	// The rebuild clears the marks it has used, which is why the second call below leaves the date
	// at 1.
	EXPECT_EQ(t._TouchFlags.words(), std::vector<uint32_t>{0});
	EXPECT_EQ(t.values().Matrix.getPos(), CVector(1, 2, 3));
	// Only the translation is flagged: the unit scale and the identity rotation leave no flag.
	EXPECT_EQ(t.values().Matrix.StateFlags, uint32_t(CMatrix::HasTranslation));
	t.rebuildMatrix();
	EXPECT_EQ(t._MatrixDate, 1u);

	// A direct matrix is never rebuilt.
	t._TransformMode = ITransformable::MatrixDirect;
	// setPos still changes the stored position, but in this mode the matrix is data of its own and
	// does not follow.
	t.setPos(CVector(5, 5, 5));
	t.rebuildMatrix();
	EXPECT_EQ(t._MatrixDate, 1u);
	EXPECT_EQ(t.values().Matrix.getPos(), CVector(1, 2, 3));
}

TEST(Transform, RebuiltMatrixMatchesTheDenseProduct)
{
	std::mt19937 rng(1234);
	std::uniform_real_distribution<float> coord(-50, 50), angle(-3.2f, 3.2f), factor(0.2f, 3);
	auto vec = [&](std::uniform_real_distribution<float> &d) { return CVector(d(rng), d(rng), d(rng)); };
	for (int run = 0; run < 600; ++run)
	{
		// The remainders by 7, 5 and 3 share no factor, so within 105 runs every rotation mode
		// meets every scale kind both with and without a pivot; 600 runs go through that five
		// times over.
		const int mode = run % 7; // 0-5: Euler orders, 6: quaternion
		CTransform t;
		const CVector pos = vec(coord), pivot = run % 5 == 0 ? CVector(0, 0, 0) : vec(coord);
		const int scaleKind = run % 3;
		const float u = factor(rng);
		// The three kinds are chosen for their flags: unit scale sets no scale flag, equal factors
		// the uniform one, and three separate factors the general one.
		const CVector scale = scaleKind == 0 ? CVector(1, 1, 1) : scaleKind == 1 ? CVector(u, u, u) : vec(factor);
		t.setPos(pos);
		t.setPivot(pivot);
		t.setScale(scale);

		Dense rot;
		if (mode < 6)
		{
			const CVector a = vec(angle);
			t._TransformMode = ITransformable::EulerRotation;
			t._EulerOrder = static_cast<CMatrix::RotationOrder>(mode);
			t.setRotEuler(a);
			// Each row gives the axes from left to right in the product, so order 0 is X times Y
			// times Z and the Z rotation acts on a vector first. The row number is the enum value,
			// which ties this table to the order of RotationOrder.
			static const int Orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
			const float angles[3] = {a.x, a.y, a.z};
			rot = Dense::identity();
			for (int axis : Orders[mode])
				rot = rot * KVTEST::axisRotation(axis, angles[axis]);
		}
		else
		{
			CQuat q(coord(rng), coord(rng), coord(rng), coord(rng));
			const float n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
			q = q * (1 / n);
			t.setRotQuat(q);
			rot = KVTEST::quatRotation(q);
		}
		t.rebuildMatrix();
		// Read from the right: move the pivot to the origin, scale, rotate, move back and add the
		// position. The pivot point itself therefore lands on pos + pivot whatever the rotation
		// and scale, for instance pivot 2 with pos 5 on 7.
		const Dense ref = KVTEST::translation(pos + pivot) * rot * KVTEST::scaling(scale.x, scale.y, scale.z) *
		                  KVTEST::translation(-pivot);
		const std::string context = "run " + std::to_string(run);
		KVTEST::expectMatches(t.values().Matrix, ref, context);

		const uint32_t f = t.values().Matrix.StateFlags;
		EXPECT_TRUE(f & CMatrix::HasRotation) << context;
		EXPECT_EQ((f & CMatrix::HasAnyScale) != 0, scaleKind == 2) << context;
		EXPECT_EQ((f & CMatrix::HasUniformScale) != 0, scaleKind == 1) << context;
		EXPECT_TRUE(f & CMatrix::HasTranslation) << context;
		EXPECT_FALSE(f & (CMatrix::HasProjection | CMatrix::ExpandedMask)) << context;
		EXPECT_EQ(t._MatrixDate, 1u);
	}
}

TEST(Transform, UnknownValueIdsStopAndAnswerNothing)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	rec.Lines.clear();
	testing::internal::CaptureStdout();
	CTransform t;
	EXPECT_EQ(t.animatedValue(ITransformable::ValuePos), &t.editValues().Pos);
	EXPECT_EQ(t.animatedValue(ITransformable::ValuePivot), &t.editValues().Pivot);
	EXPECT_STREQ(t.valueName(ITransformable::ValueRotQuat), "rotquat");
	EXPECT_EQ(t.defaultTrack(ITransformable::ValuePos), &DefaultPosTrack);
	EXPECT_EQ(t.defaultTrack(ITransformable::ValueRotEuler), &DefaultRotEulerTrack);
	EXPECT_EQ(t.defaultTrack(ITransformable::ValueRotQuat), &DefaultRotQuatTrack);
	EXPECT_EQ(t.defaultTrack(ITransformable::ValueScale), &DefaultScaleTrack);
	EXPECT_EQ(t.defaultTrack(ITransformable::ValuePivot), &DefaultPivotTrack);
	EXPECT_TRUE(rec.Lines.empty());

	// Ids 1 to 5 name the five values; 0 is the bit they share in the touch flags and 6 is past
	// the end, so both count as unknown.
	EXPECT_EQ(t.animatedValue(0), nullptr);
	EXPECT_EQ(t.animatedValue(6), nullptr);
	EXPECT_STREQ(t.valueName(6), "");
	EXPECT_EQ(t.defaultTrack(0), nullptr);
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(rec.Lines.size(), 4u);
	for (const KVTEST::RecordedLine &l : rec.Lines)
		EXPECT_EQ(l.Message, "STOP\n");
	EXPECT_EQ(rec.Lines[0].File, "3d/transformable.cpp");
	EXPECT_EQ(rec.Lines[2].File, "3d/transformable.cpp");
	EXPECT_EQ(rec.Lines[3].File, "3d/transform.cpp");
}

TEST(Transform, AttachingAMixerRegistersTheFiveValues)
{
	const CAnimationSet set = transformChannels("door.");
	CChannelMixer mixer;
	mixer._AnimationSet = &set;
	CTransform t;
	t.setPos(CVector(4, 4, 4));
	t.setRotQuat(CQuat(1, 0, 0, 0));
	// The two setters above left marks; clearing them means that the ones found after attaching
	// come from the attaching.
	t.clearValueTouch();

	EXPECT_EQ(t.attachChannelMixer(&mixer, "door."), 14) << "the id of the last channel";
	EXPECT_EQ(t.sceneLinks().ChannelMixer.get(), &mixer);
	EXPECT_TRUE(t.hasFlag(CTransform::AnimatedFlag));
	ASSERT_EQ(mixer._Channels.size(), 5u);
	EXPECT_EQ(mixer._Channels[10]._Name, "door.pos");
	// The channel holds the address of the value itself, so the value must not move while the
	// mixer knows it.
	EXPECT_EQ(mixer._Channels[10]._Value, &t.editValues().Pos);
	EXPECT_EQ(mixer._Channels[10]._OwnerValueId, 0u);
	EXPECT_TRUE(mixer._Channels[12]._IsQuat);
	EXPECT_FALSE(mixer._Channels[13]._IsQuat);
	EXPECT_EQ(mixer._Channels[13]._DefaultValue, &DefaultScaleTrack);
	// The values take their rest state, and every bit is touched.
	EXPECT_EQ(t.values().Pos.Value, CVector(0, 0, 0));
	EXPECT_EQ(t.values().RotQuat.Value, CQuat(0, 0, 0, 1));
	// 0x3F is bits 0 to 5: the shared bit and the five values.
	EXPECT_EQ(t._TouchFlags.words(), std::vector<uint32_t>{0x3F});

	// Detaching: the animated flag follows the link or the forcing flag.
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	rec.Lines.clear();
	testing::internal::CaptureStdout();
	// Without this flag the transform would stop counting as animated when it loses its mixer.
	t.setFlag(CTransform::ForceAnimatedFlag, true);
	// Registration is tried for the five values even with no mixer: five failed checks, and -1 as
	// no channel id was found.
	EXPECT_EQ(t.attachChannelMixer(nullptr, "door."), -1);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(t.sceneLinks().ChannelMixer.get(), nullptr);
	EXPECT_TRUE(t.hasFlag(CTransform::AnimatedFlag));
	ASSERT_EQ(rec.Lines.size(), 5u) << "no mixer for any of the five values";
	EXPECT_EQ(rec.Lines[0].Message, "\"chanMixer\" \n");
	EXPECT_EQ(rec.Lines[0].File, "3d/animatable.cpp");
}

TEST(Transform, SkinBoundTransformWithoutSkeletonFailsTheCheck)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	rec.Lines.clear();
	const CAnimationSet set = transformChannels("");
	CChannelMixer mixer;
	mixer._AnimationSet = &set;
	CTransform t;
	t.setSkinBound(true);
	testing::internal::CaptureStdout();
	EXPECT_EQ(t.attachChannelMixer(&mixer, ""), 14);
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "\"_FatherSkeletonModel\" \n");
	EXPECT_EQ(rec.Lines[0].File, "3d/transform.cpp");
	// Cleared before t dies, since a transform that dies while still bound as a skin is reported,
	// as the skeleton tests show.
	t.setSkinBound(false);
}

TEST(Transform, OwnedMixerIsDestroyedWhenReplacedAndAtTheEnd)
{
	const CAnimationSet set = transformChannels("");
	CChannelMixer *first = new CChannelMixer, *second = new CChannelMixer;
	first->_AnimationSet = second->_AnimationSet = &set;
	// These links do not keep the mixers alive; they read null once their object is gone, which
	// makes the deletion visible without touching freed memory.
	CRefLink<CChannelMixer> watchFirst(first), watchSecond(second);
	{
		CTransform t;
		t.attachChannelMixer(first, "");
		// Ownership is a flag beside the link, set after attaching: the attach that replaces a
		// mixer clears it, so it has to be set again for second.
		t.setFlag(CTransform::OwnsMixerFlag, true);
		// Deleting the old mixer without comparing it with the new one would leave the link on a
		// dead object here.
		t.attachChannelMixer(first, ""); // the same mixer: kept
		EXPECT_EQ(watchFirst.get(), first);
		t.attachChannelMixer(second, "");
		EXPECT_EQ(watchFirst.get(), nullptr) << "the owned mixer was replaced";
		EXPECT_FALSE(t.hasFlag(CTransform::OwnsMixerFlag));
		t.setFlag(CTransform::OwnsMixerFlag, true);

		// A copy links to the same mixer without owning it.
		CTransform copy(t);
		EXPECT_EQ(copy.sceneLinks().ChannelMixer.get(), second);
		EXPECT_FALSE(copy.hasFlag(CTransform::OwnsMixerFlag));
		// Three links: watchSecond, t and copy. If the copy owned the mixer too, it would be
		// deleted twice at the end of the block.
		EXPECT_EQ(second->_RefInfo->RefCount, 3);
	}
	EXPECT_EQ(watchSecond.get(), nullptr) << "destroyed with its owner, once";
}

TEST(Transform, CopiesStartOutsideTheScene)
{
	CPointLight lamp;
	CChannelMixer mixer;
	// On the heap, so that it can die in the middle of the test while its copy lives on.
	auto source = std::make_unique<CCluster>();
	source->setPos(CVector(7, 8, 9));
	source->_Name = "hall";
	source->editSceneLinks().ChannelMixer = &mixer;
	source->editSceneLinks().LightLinks.LightLevel = 12;
	light(*source, lamp);
	KVTEST::CTestTraversal trav(CTransform::HierarchyTraversalKey);
	trav.observe(*source);
	source->setupModel();
	EXPECT_NE(source->sceneLinks().HierarchyObs, nullptr);

	CCluster copy(*source);
	EXPECT_EQ(copy.values().Pos.Value, CVector(7, 8, 9));
	EXPECT_TRUE(copy.isTouched(ITransformable::ValuePos));
	EXPECT_EQ(copy._Name, "hall");
	EXPECT_EQ(copy._RefInfo, &NullRefInfo);
	EXPECT_EQ(copy.sceneLinks().LightLinks.PointLights[0], nullptr);
	EXPECT_EQ(copy.sceneLinks().LightLinks.LightLevel, 12);
	EXPECT_EQ(copy.sceneLinks().HierarchyObs, nullptr);
	EXPECT_TRUE(copy._Observers.empty());
	EXPECT_EQ(lamp._LightedModels.size(), 1u);

	// The source dies: the copy keeps its link to the mixer.
	source.reset();
	EXPECT_TRUE(lamp._LightedModels.empty());
	EXPECT_EQ(copy.sceneLinks().ChannelMixer.get(), &mixer);
	EXPECT_EQ(mixer._RefInfo->RefCount, 1);

	// Assignment takes the values and keeps the destination's lights.
	CCluster other;
	light(other, lamp);
	other = copy;
	EXPECT_EQ(other.values().Pos.Value, CVector(7, 8, 9));
	// The lamp's list still has an entry for other; without this pointer other could not leave it
	// when it dies.
	EXPECT_EQ(other.sceneLinks().LightLinks.PointLights[0], &lamp);
	EXPECT_EQ(other.sceneLinks().ChannelMixer.get(), &mixer);
	EXPECT_EQ(mixer._RefInfo->RefCount, 2);
}

TEST(Transform, ResetLightingLeavesEveryLightOnce)
{
	CPointLight a, b, c;
	CTransform t;
	light(t, a);
	light(t, b);
	light(t, c);
	t.resetLighting();
	EXPECT_TRUE(a._LightedModels.empty());
	EXPECT_TRUE(c._LightedModels.empty());
	EXPECT_EQ(t.sceneLinks().LightLinks.PointLights[0], nullptr);
	EXPECT_TRUE(t.hasFlag(CTransform::LightingResetFlag));
	t.resetLighting(); // does nothing: the positions are spent

	// Frozen lights stay listed.
	CTransform f;
	light(f, a);
	light(f, b);
	f.editSceneLinks().LightLinks.FrozenLights = true;
	// The first place is frozen: a stays and b, in the second place, is left.
	f.editSceneLinks().LightLinks.NumFrozenLights = 1;
	f.resetLighting();
	EXPECT_EQ(a._LightedModels.size(), 1u);
	EXPECT_TRUE(b._LightedModels.empty());
	EXPECT_EQ(f.sceneLinks().LightLinks.PointLights[0], &a);
	EXPECT_EQ(f.sceneLinks().LightLinks.PointLights[1], nullptr);
	// f dies before a and, with its reset already spent, would not leave the list; the entry is
	// removed by hand so that the dying light does not call a dead model.
	a._LightedModels.clear();
}

TEST(Transform, UpdateRebuildsAndTouchesTheModel)
{
	CTransform t;
	t.updateModel();
	EXPECT_EQ(t._ModelTouchFlags.words(), std::vector<uint32_t>{0});
	t.setScale(CVector(2, 2, 2));
	t.updateModel();
	EXPECT_EQ(t._MatrixDate, 1u);
	EXPECT_EQ(t._LastMatrixDate, 1u);
	// 3 is both model bits: the changed matrix reaches the model as a touch, once, until the next
	// change.
	EXPECT_EQ(t._ModelTouchFlags.words(), std::vector<uint32_t>{3});
	t.clearModelTouch();
	t.updateModel();
	EXPECT_EQ(t._ModelTouchFlags.words(), std::vector<uint32_t>{0});

	// A matrix date ahead of the last update also counts.
	t._MatrixDate = 5;
	t.updateModel();
	EXPECT_EQ(t._LastMatrixDate, 5u);
	EXPECT_EQ(t._ModelTouchFlags.words(), std::vector<uint32_t>{3});
}

TEST(Transform, SetupFindsTheThreeObservers)
{
	// The traversals outlive the model, whose observers refer to them.
	KVTEST::CTestTraversal hrc(CTransform::HierarchyTraversalKey), second(CTransform::SecondTraversalKey),
		grid(CTransform::GridTraversalKey);
	CTransform t;
	IObserver *h = hrc.observe(t), *s = second.observe(t), *g = grid.observe(t);
	t.setupModel();
	EXPECT_EQ(t.sceneLinks().HierarchyObs, h);
	EXPECT_EQ(t.sceneLinks().SecondObs, s);
	EXPECT_EQ(t.sceneLinks().GridObs, g);
	EXPECT_EQ(CTransform::GridTraversalKey, CClassKey(0x57600DB9, 0x328F500A));
}

TEST(Transform, FreezingFilesTheModelInTheFourGridsOnce)
{
	const CMatrix identity;
	CCellGrid grids[4] = {{16, 10.f, identity}, {16, 10.f, identity}, {8, 10.f, identity}, {16, 5.f, identity}};
	KVTEST::CTestTraversal hrc(CTransform::HierarchyTraversalKey), gridTrav(CTransform::GridTraversalKey);
	gridTrav.Grids = grids;
	KVTEST::CTestScene scene;
	IModel root, anchor;
	hrc.Root = hrc.observe(root);
	hrc.observe(anchor);
	hrc.Scene = &scene;
	scene.Anchor = &anchor;
	CModelListOwner owner;
	{
		CTransform t;
		KVTEST::CTestObserver *obs = hrc.observe(t);
		obs->World.translate(CVector(25, 37, 0));
		obs->HasWorld = true;
		gridTrav.observe(t);
		t.setupModel();
		hrc.link(nullptr, &t);
		t._OwnerList = &owner;
		t.linkToOwnerList();
		t.setFlag(CTransform::GridFreezeFlag, true);

		t.updateModel();
		EXPECT_EQ(t._FreezeState, 0u) << "not frozen: nothing happens";
		// From this state freezing takes two updates: the first only moves it to 2 and leaves the
		// grids alone, the second files the model and ends at 3.
		t._FreezeState = CTransform::FreezePending;
		t.updateModel();
		EXPECT_EQ(t._FreezeState, 2u);
		EXPECT_EQ(grids[0].entryCount(), 0);
		t.updateModel();
		EXPECT_EQ(t._FreezeState, 3u);
		// The anchor is added as a second father and the root is kept.
		EXPECT_EQ(obs->FatherList, (std::list<IObserver *>{hrc.Root, anchor.findObserver(hrc.Key)}));
		EXPECT_EQ(owner.ModelListHead, nullptr);
		for (int i = 0; i < 4; ++i)
		{
			ASSERT_NE(t.sceneLinks().GridHandles[i], nullptr);
			EXPECT_EQ(grids[i].entryCount(), 1);
			EXPECT_EQ(t.sceneLinks().GridHandles[i]->Value, static_cast<void *>(&t));
		}
		// The cell is the position divided by the cell edge, rounded down: 25 / 10 gives 2, 37 /
		// 10 gives 3, and with the edge of 5, 25 / 5 gives 5.
		EXPECT_EQ(t.sceneLinks().GridHandles[0]->X0, 2);
		EXPECT_EQ(t.sceneLinks().GridHandles[0]->Y0, 3);
		EXPECT_EQ(t.sceneLinks().GridHandles[3]->X0, 5);
		EXPECT_EQ(t.sceneLinks().GridHandles[2]->Y0, 3) << "37 / 10 in a grid of 8";

		t.updateModel();
		EXPECT_EQ(grids[0].entryCount(), 1) << "frozen: filed once";
	}
	for (const CCellGrid &g : grids)
		EXPECT_EQ(g.entryCount(), 0) << "a dead transform leaves no entry";
}

TEST(Transform, FreezingWithoutAnAnchorLeavesTheModelUnderTheRoot)
{
	CFreezeScene s;
	s.scene.Anchor = nullptr;
	CTransform t;
	KVTEST::CTestObserver *obs = s.place(t);
	t.setFlag(CTransform::GridFreezeFlag, true);
	// This state starts one step further than FreezePending: a single update reaches 3.
	t._FreezeState = CTransform::FreezeThisUpdate;
	t.updateModel();
	EXPECT_EQ(t._FreezeState, 3u);
	EXPECT_EQ(obs->FatherList, std::list<IObserver *>{s.hrc.Root});
	EXPECT_EQ(static_cast<KVTEST::CTestObserver *>(s.hrc.Root)->Children, std::list<IObserver *>{obs});
	EXPECT_EQ(s.owner.ModelListHead, nullptr);
	EXPECT_EQ(s.gridEntries(), 4) << "filed in the grids all the same";
}

// The freeze state goes with the grid entries and the list place, which the
// destination of an assignment keeps.
TEST(Transform, AssignmentKeepsTheDestinationsFreezeState)
{
	CFreezeScene s;
	CTransform source;
	source.setFlag(CTransform::GridFreezeFlag, true);
	source._FreezeState = CTransform::FreezeThisUpdate;
	CTransform unfrozen;
	KVTEST::CTestObserver *obs = s.place(unfrozen);
	unfrozen = source;
	EXPECT_EQ(unfrozen._FreezeState, 0u);
	EXPECT_FALSE(unfrozen.hasFlag(CTransform::GridFreezeFlag));
	// Had the assignment brought over the source's state, this update would freeze the model and
	// take it out of its list.
	unfrozen.updateModel();
	EXPECT_EQ(s.owner.ModelListHead, &unfrozen) << "a model that is not frozen stays in its list";
	EXPECT_EQ(obs->FatherList, std::list<IObserver *>{s.hrc.Root});
	EXPECT_EQ(s.gridEntries(), 0);

	// A frozen model stays frozen, filed where it was.
	CTransform frozen;
	s.place(frozen);
	frozen.setFlag(CTransform::GridFreezeFlag, true);
	frozen._FreezeState = CTransform::FreezeThisUpdate;
	frozen.updateModel();
	ASSERT_EQ(s.gridEntries(), 4);
	CCellGridNode *handles[4];
	// The transform needs these pointers to take its own entries out later, so the assignment has
	// to leave the same ones in place.
	std::copy(frozen.sceneLinks().GridHandles, frozen.sceneLinks().GridHandles + 4, handles);
	frozen = CTransform();
	EXPECT_EQ(frozen._FreezeState, 3u);
	EXPECT_TRUE(frozen.hasFlag(CTransform::GridFreezeFlag));
	EXPECT_TRUE(std::equal(handles, handles + 4, frozen.sceneLinks().GridHandles));
	EXPECT_EQ(s.gridEntries(), 4);
}

// A transform that a light lists keeps the duty to leave that light, whatever
// the source of an assignment has done with its own lights.
TEST(Transform, AssignmentKeepsTheDestinationsLightingReset)
{
	CPointLight lamp;
	{
		CTransform lit, spent;
		light(lit, lamp);
		spent.resetLighting();
		// If lit took over the flag of spent, its own reset at the end of the block would do
		// nothing and the lamp would keep a dead model.
		lit = spent;
		EXPECT_FALSE(lit.hasFlag(CTransform::LightingResetFlag));
		EXPECT_TRUE(spent.hasFlag(CTransform::LightingResetFlag));
	}
	// Emptied before the check, so that a failure does not make the lamp
	// reach a dead model.
	const bool left = lamp._LightedModels.empty();
	lamp._LightedModels.clear();
	EXPECT_TRUE(left) << "the dead transform is still listed";
}

// A transform that never joins a scene (a loaded cluster) never makes the
// block of its scene links: made, copied, assigned, updated through a freeze,
// reset and destroyed, it reads the start values throughout.
TEST(Transform, SceneLinksWaitForTheFirstWrite)
{
	CCluster c;
	const std::vector<CCluster> copies(3, c);
	CCluster assigned;
	assigned = copies[1];
	c.setFlag(CTransform::GridFreezeFlag, true);
	c._FreezeState = CTransform::FreezeThisUpdate;
	// With no observer there is no grid to file it in and no father to add, yet the state still
	// runs to 3, and none of the steps may write a link.
	c.updateModel();
	EXPECT_EQ(c._FreezeState, 3u);
	c.resetLighting();
	EXPECT_TRUE(c.hasFlag(CTransform::LightingResetFlag));
	const CCluster *unlinked[] = {&c, &copies[2], &assigned};
	for (const CCluster *t : unlinked)
	{
		EXPECT_FALSE(t->hasSceneLinks());
		const CTransformSceneLinks &links = t->sceneLinks();
		EXPECT_EQ(links.FatherSkeletonModel, nullptr);
		EXPECT_EQ(links.ChannelMixer.get(), nullptr);
		EXPECT_EQ(links.GridObs, nullptr);
		EXPECT_EQ(links.GridHandles[3], nullptr);
		EXPECT_EQ(links.LightLinks.PointLights[0], nullptr);
		EXPECT_EQ(links.LightLinks.LightLevel, 255);
		EXPECT_EQ(links.DebugColor, KVMISC::CRGBA(80, 80, 80, 255));
		EXPECT_EQ(links.FatherBone, 0u);
		EXPECT_FALSE(links.BoneUsageKind);
	}
	c.editSceneLinks().FatherBone = 1;
	EXPECT_TRUE(c.hasSceneLinks());
	EXPECT_FALSE(copies[0].hasSceneLinks()) << "the start values are no block shared with others";
	EXPECT_EQ(copies[0].sceneLinks().FatherBone, 0u);
}

// A copy takes the values of the source's links and none of its place in the
// scene.
TEST(Transform, CopyTakesTheLinkValuesButNotTheirPlaces)
{
	// Declared before source, whose links point to them, so that they outlive it.
	CChannelMixer mixer;
	CCellGridNode node;
	KVTEST::CTestObserver obs;
	CTransform source;
	CTransformSceneLinks &links = source.editSceneLinks();
	links.ChannelMixer = &mixer;
	links.FatherBone = 3;
	links.BoneUsageKind = true;
	links.DebugColor = KVMISC::CRGBA(1, 2, 3, 4);
	links.LightLinks.LightLevel = 7;
	links.LightLinks.LightDate = 9;
	links.GridHandles[0] = &node;
	links.HierarchyObs = links.SecondObs = &obs;

	const CTransform copy(source);
	const CTransformSceneLinks &c = copy.sceneLinks();
	EXPECT_EQ(c.ChannelMixer.get(), &mixer);
	EXPECT_EQ(c.FatherBone, 3u);
	EXPECT_TRUE(c.BoneUsageKind);
	EXPECT_EQ(c.DebugColor, KVMISC::CRGBA(1, 2, 3, 4));
	EXPECT_EQ(c.LightLinks.LightLevel, 7);
	EXPECT_EQ(c.LightLinks.LightDate, 9u);
	EXPECT_EQ(c.GridHandles[0], nullptr);
	EXPECT_EQ(c.HierarchyObs, nullptr);
	EXPECT_EQ(c.SecondObs, nullptr);
	EXPECT_EQ(mixer._RefInfo->RefCount, 2);
}

// Assigned a transform without links, the destination takes their start
// values for what assignment takes (the mixer, which it lets go of and
// destroys when it owned it, and the colour) and keeps the rest.
TEST(Transform, AssignmentFromATransformWithoutLinks)
{
	CPointLight lamp;
	// Allocated with new because t, as its owner, deletes it during the assignment.
	CChannelMixer *owned = new CChannelMixer;
	CRefLink<CChannelMixer> watch(owned);
	CTransform t;
	t.editSceneLinks().ChannelMixer = owned;
	t.setFlag(CTransform::OwnsMixerFlag, true);
	t.editSceneLinks().DebugColor = KVMISC::CRGBA(1, 2, 3, 4);
	t.editSceneLinks().FatherBone = 3;
	light(t, lamp);

	const CTransform fresh;
	t = fresh;
	EXPECT_EQ(watch.get(), nullptr) << "the owned mixer was destroyed";
	EXPECT_FALSE(t.hasFlag(CTransform::OwnsMixerFlag));
	EXPECT_EQ(t.sceneLinks().ChannelMixer.get(), nullptr);
	EXPECT_EQ(t.sceneLinks().DebugColor, KVMISC::CRGBA(80, 80, 80, 255));
	EXPECT_EQ(t.sceneLinks().FatherBone, 3u);
	EXPECT_EQ(t.sceneLinks().LightLinks.PointLights[0], &lamp);
	// Reading the start values from the source must not make a block in it.
	EXPECT_FALSE(fresh.hasSceneLinks());

	// The other way, a fresh destination takes the source's colour.
	t.editSceneLinks().DebugColor = KVMISC::CRGBA(5, 6, 7, 8);
	CTransform dest;
	dest = t;
	EXPECT_EQ(dest.sceneLinks().DebugColor, KVMISC::CRGBA(5, 6, 7, 8));
	EXPECT_EQ(dest.sceneLinks().FatherBone, 0u) << "the bone goes with the destination's skeleton";
	EXPECT_EQ(dest.sceneLinks().LightLinks.PointLights[0], nullptr);
}

// The values and the matrix wait for their first write as well. A channel
// holds a value by its address: assignment writes into the destination's own
// block, start values included, so the channel keeps looking at the value.
TEST(Transform, ValuesWaitForTheFirstWriteAndStayWhereChannelsLook)
{
	const CCluster fresh;
	const std::vector<CCluster> copies(2, fresh);
	CTransform assigned;
	assigned = fresh;
	assigned.rebuildMatrix();
	EXPECT_FALSE(fresh.hasValues());
	EXPECT_FALSE(copies[1].hasValues());
	EXPECT_FALSE(assigned.hasValues()) << "nothing touched: nothing rebuilt";
	EXPECT_EQ(fresh.values().Scale.Value, CVector(1, 1, 1));

	CTransform moved;
	moved.setPos(CVector(1, 2, 3));
	EXPECT_TRUE(moved.hasValues());
	const CTransform copy(moved);
	EXPECT_EQ(copy.values().Pos.Value, CVector(1, 2, 3));

	CTransform held;
	// The pointer can be written through, so it cannot lead to the start values that reading
	// answers with.
	IAnimatedValue *pos = held.animatedValue(ITransformable::ValuePos);
	EXPECT_TRUE(held.hasValues()) << "a channel's hold on a value makes the block";
	held = moved;
	EXPECT_EQ(pos, &held.editValues().Pos);
	EXPECT_EQ(held.values().Pos.Value, CVector(1, 2, 3));
	// Gives the scale something to lose, so the next assignment shows that start values are
	// written over the old ones.
	held.setScale(CVector(2, 2, 2));
	// fresh has no block, but held may not simply drop its own: pos would be left pointing at
	// freed memory.
	held = fresh;
	EXPECT_EQ(pos, &held.editValues().Pos);
	EXPECT_EQ(held.values().Pos.Value, CVector(0, 0, 0));
	EXPECT_EQ(held.values().Scale.Value, CVector(1, 1, 1));
	EXPECT_EQ(moved.values().Pos.Value, CVector(1, 2, 3)) << "the source's block is its own";
}
