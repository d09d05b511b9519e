/*
 * Follows a skeleton's bone usage counters and attached transforms when a transform is detached,
 * dies, is assigned to, or outlives the skeleton. The fixture builds five bones, two traversals
 * with roots, and an anchor; attach then puts a transform in place by writing its links directly,
 * without raising a counter. Tests call releaseBoneUsage or detachTransform, or let a transform
 * die, and read the result from the counters, the skeleton's two sets and the observers' fathers.
 * Failed checks are read from the recorded assertion log.
 */
#include "3d/skeleton_model.h"

#include <memory>

#include <gtest/gtest.h>

#include "3d/transform.h"
#include "scene_fixture.h"
#include "test_displayer.h"

using namespace KV3D;
using KVTEST::CTestObserver;
using KVTEST::CTestTraversal;

namespace {

// Bones 0 (root), 1 under 0, 2 under 1, 3 under 0, 4 under 3; each counter
// of each bone starts at usage.
struct CSkeletonFixture : public testing::Test
{
	CSkeletonFixture() : hrc(CTransform::HierarchyTraversalKey), clip(CClassKey(0xC1, 0xC2))
	{
		const int32_t fathers[] = {-1, 0, 1, 0, 3};
		for (int32_t f : fathers)
		{
			// CBone keeps a pointer to its base, so the bases live on the heap: growing the vector
			// moves only the unique_ptr, and a later change of FatherId is seen through the bone.
			bases.push_back(std::make_unique<CBoneBase>());
			bases.back()->FatherId = f;
			skeleton.Bones.emplace_back(bases.back().get());
		}
		skeleton._BoneUsage.resize(5);
		// Starting at 2 separates the two outcomes of a release: the first leaves 1, the second
		// reaches 0 and marks the usage as changed.
		for (CSkeletonModel::CBoneUsage &u : skeleton._BoneUsage)
			u.Usage[0] = u.Usage[1] = u.Usage[2] = 2;
		hrcRoot = hrc.observe(hrcRootModel);
		hrc.Root = hrcRoot;
		clipRoot = clip.observe(clipRootModel);
		clip.Root = clipRoot;
		clip.observe(anchor);
		clip.Scene = &scene;
		scene.Anchor = &anchor;
		skeleton.HrcTrav = &hrc;
		skeleton.ClipTrav = &clip;
	}

	// Attaches t as the attaching code would have: in a set, with its bone.
	void attach(CTransform &t, uint32_t bone, bool skin)
	{
		hrc.observe(t);
		clip.observe(t);
		t.editSceneLinks().FatherSkeletonModel = &skeleton;
		t.editSceneLinks().FatherBone = bone;
		t.setSkinBound(skin);
		(skin ? skeleton._SkinObjects : skeleton._StickedObjects).insert(&t);
	}

	// Lists one counter for the bones in order. Kind 1 is the counter that releaseBoneUsage lowers
	// when its second argument is false, kind 2 when it is true.
	std::vector<uint8_t> counters(int kind) const
	{
		std::vector<uint8_t> out;
		for (const CSkeletonModel::CBoneUsage &u : skeleton._BoneUsage)
			out.push_back(u.Usage[kind]);
		return out;
	}

	// Members die in reverse order, which matters here: the models go before the traversals their
	// observers refer to, and the skeleton goes before the bases its bones point to.
	std::vector<std::unique_ptr<CBoneBase>> bases;
	CSkeletonModel skeleton;
	CTestTraversal hrc, clip;
	IModel hrcRootModel, clipRootModel, anchor;
	CTestObserver *hrcRoot, *clipRoot;
	KVTEST::CTestScene scene;
};

} // namespace

TEST_F(CSkeletonFixture, ReleasingBoneUsageWalksUpTheFathers)
{
	skeleton.releaseBoneUsage(4, false);
	EXPECT_EQ(counters(1), (std::vector<uint8_t>{1, 2, 2, 1, 1}));
	EXPECT_FALSE(skeleton._BoneUsageChanged);
	skeleton.releaseBoneUsage(4, false);
	EXPECT_EQ(counters(1), (std::vector<uint8_t>{0, 2, 2, 0, 0}));
	EXPECT_TRUE(skeleton._BoneUsageChanged) << "counters reached 0";
	EXPECT_EQ(counters(2), (std::vector<uint8_t>{2, 2, 2, 2, 2}));
	skeleton.releaseBoneUsage(2, true);
	EXPECT_EQ(counters(2), (std::vector<uint8_t>{1, 1, 1, 2, 2}));
	EXPECT_EQ(bases[2]->FatherId, skeleton.Bones[2].fatherBone());
}

// Fathers that loop are bad bone data; the walk up still takes one step per
// bone at most, and a sound chain as long as the skeleton is walked whole.
TEST(SkeletonModel, ReleasingBoneUsageTakesAtMostOneStepPerBone)
{
	// Expected counters follow from the limit on steps. In the third case the walk goes 2, 0, 1
	// and stops after three steps, although the father of 1 is 0 again; a further round would
	// bring counters from 1 to 0 and set the changed flag.
	struct Case
	{
		const char *What;
		std::vector<int32_t> Fathers;
		uint32_t Start;
		std::vector<uint8_t> Expected;
	} cases[] = {
		{"two bones that name each other", {1, 0}, 0, {1, 1}},
		{"a bone that is its own father", {0}, 0, {1}},
		{"a loop above the bone", {1, 0, 0}, 2, {1, 1, 1}},
		{"a chain through every bone", {-1, 0, 1, 2}, 3, {1, 1, 1, 1}},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.What);
		std::vector<std::unique_ptr<CBoneBase>> bases;
		CSkeletonModel skeleton;
		for (int32_t f : c.Fathers)
		{
			bases.push_back(std::make_unique<CBoneBase>());
			bases.back()->FatherId = f;
			skeleton.Bones.emplace_back(bases.back().get());
		}
		skeleton._BoneUsage.resize(c.Fathers.size());
		for (CSkeletonModel::CBoneUsage &u : skeleton._BoneUsage)
			u.Usage[1] = 2;
		skeleton.releaseBoneUsage(c.Start, false);
		std::vector<uint8_t> counters;
		for (const CSkeletonModel::CBoneUsage &u : skeleton._BoneUsage)
			counters.push_back(u.Usage[1]);
		EXPECT_EQ(counters, c.Expected);
		EXPECT_FALSE(skeleton._BoneUsageChanged) << "no counter went down to 0";
	}
}

TEST_F(CSkeletonFixture, CountersAtZeroAndBonesOutsideTheTableFailTheirChecks)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	rec.Lines.clear();
	testing::internal::CaptureStdout();
	// Bone 3 still goes from 2 to 1 before the walk meets the 0 at bone 0, which must stay 0
	// instead of going below it.
	skeleton._BoneUsage[0].Usage[1] = 0;
	skeleton.releaseBoneUsage(3, false);
	skeleton.releaseBoneUsage(9, false);
	CBone orphan;
	EXPECT_EQ(orphan.fatherBone(), -1);
	// A description whose fathers loop ends.
	bases[0]->FatherId = 4;
	// The fathers now run 4, 3, 0 and back to 4. Five bones allow five steps, so this counter ends
	// at 0 for bones 4 and 3 and at 1 for bone 0, with no failed check.
	skeleton.releaseBoneUsage(4, true);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(counters(1), (std::vector<uint8_t>{0, 2, 2, 1, 2}));
	ASSERT_GE(rec.Lines.size(), 3u);
	EXPECT_EQ(rec.Lines[0].Message, "\"*usagePtr>0\" \n");
	EXPECT_EQ(rec.Lines[0].File, "3d/skeleton_model.cpp");
	EXPECT_EQ(rec.Lines[1].Message, "\"i<_BoneUsage.size()\" \n");
	EXPECT_EQ(rec.Lines[2].Message, "\"_BoneBase\" \n");
	EXPECT_EQ(rec.Lines[2].File, "3d/bone.cpp");
}

TEST_F(CSkeletonFixture, DetachingABoneHungTransform)
{
	CTransform t;
	attach(t, 2, false);
	// This link selects which counter the detaching lowers, so kind 2 goes down below, and the
	// link itself is cleared afterwards.
	t.editSceneLinks().BoneUsageKind = true;
	skeleton.detachTransform(&t);
	EXPECT_EQ(t.sceneLinks().FatherSkeletonModel, nullptr);
	EXPECT_FALSE(t.sceneLinks().BoneUsageKind);
	EXPECT_TRUE(skeleton._StickedObjects.empty());
	EXPECT_EQ(counters(2), (std::vector<uint8_t>{1, 1, 1, 2, 2}));
	EXPECT_EQ(hrc.firstParent(&t), &hrcRootModel) << "back under the hierarchy's root";
	EXPECT_TRUE(skeleton._AttachedChanged);
	EXPECT_FALSE(skeleton._SkinsChanged);
}

TEST_F(CSkeletonFixture, DetachingASkinGoesBackUnderTheClippingRoot)
{
	CModelListOwner owner;
	CTransform t;
	t._OwnerList = &owner;
	attach(t, 0, true);
	// The skin hangs under the anchor in the clipping traversal; the later check for a single
	// father shows that detaching takes it away from there and does not just add the root.
	clip.link(&anchor, &t);
	skeleton.detachTransform(&t);
	EXPECT_FALSE(t.hasFlag(CTransform::SkinBoundFlag));
	EXPECT_TRUE(skeleton._SkinObjects.empty());
	EXPECT_EQ(counters(1), (std::vector<uint8_t>{2, 2, 2, 2, 2})) << "a skin holds no bone usage";
	EXPECT_EQ(clip.firstParent(&t), &clipRootModel);
	EXPECT_EQ(static_cast<CTestObserver *>(t.findObserver(clip.Key))->FatherList.size(), 1u);
	EXPECT_EQ(owner.ModelListHead, &t);
	EXPECT_TRUE(skeleton._SkinsChanged);
	EXPECT_TRUE(skeleton._AttachedChanged);
}

TEST_F(CSkeletonFixture, AnotherSkeletonsTransformIsLeftAlone)
{
	CSkeletonModel other;
	CTransform t;
	attach(t, 1, false);
	other.detachTransform(&t);
	EXPECT_EQ(t.sceneLinks().FatherSkeletonModel, &skeleton);
	EXPECT_EQ(skeleton._StickedObjects.size(), 1u);
	EXPECT_EQ(counters(1), (std::vector<uint8_t>{2, 2, 2, 2, 2}));
	EXPECT_FALSE(other._AttachedChanged);
	skeleton.detachTransform(&t);
}

TEST_F(CSkeletonFixture, DyingTransformsLeaveTheSkeleton)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	rec.Lines.clear();
	{
		CTransform hung;
		attach(hung, 4, false);
	}
	EXPECT_TRUE(skeleton._StickedObjects.empty());
	EXPECT_EQ(counters(1), (std::vector<uint8_t>{1, 2, 2, 1, 1}));
	EXPECT_TRUE(rec.Lines.empty());

	// A skin that dies still bound is reported and not detached, but the
	// skeleton forgets it.
	testing::internal::CaptureStdout();
	{
		CTransform skin;
		attach(skin, 0, true);
	}
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "STOP\n");
	EXPECT_EQ(rec.Lines[0].File, "3d/transform.cpp");
	EXPECT_TRUE(skeleton._SkinObjects.empty());
	EXPECT_FALSE(skeleton._SkinsChanged);

	// A skeleton that dies first leaves its transforms without a father.
	CTransform late;
	{
		CSkeletonModel brief;
		late.editSceneLinks().FatherSkeletonModel = &brief;
		brief._StickedObjects.insert(&late);
	}
	EXPECT_EQ(late.sceneLinks().FatherSkeletonModel, nullptr);
}

TEST_F(CSkeletonFixture, AssignedTransformKeepsItsBone)
{
	CTransform t, other;
	attach(t, 4, false);
	// Bone 2 is the wrong answer on purpose: had the assignment taken it, detaching would lower 2,
	// 1 and 0 and leave bones 4 and 3 in use.
	other.editSceneLinks().FatherBone = 2;
	other.setPos(KVMISC::CVector(1, 2, 3));
	t = other;
	EXPECT_EQ(t.values().Pos.Value, KVMISC::CVector(1, 2, 3));
	EXPECT_EQ(t.sceneLinks().FatherBone, 4u);
	EXPECT_EQ(t.sceneLinks().FatherSkeletonModel, &skeleton);
	skeleton.detachTransform(&t);
	EXPECT_EQ(counters(1), (std::vector<uint8_t>{1, 2, 2, 1, 1})) << "the usage of bone 4 and its fathers";
}
