/*
 * Covers how a mixer turns a channel name into a record that ties an object's animated value to
 * its default track. The name is looked up in the animation set. On success the value is reset to
 * the default, the object and its parent are touched, and the slots in use become dirty. Failures
 * answer -1 and leave no record.
 */
#include "3d/channel_mixer.h"

#include <gtest/gtest.h>

#include "3d/track_default.h"
#include "3d/transform.h"
#include "test_displayer.h"

using namespace KV3D;
using KVMISC::CQuat;
using KVMISC::CVector;

namespace {

struct CMixerFixture : public testing::Test
{
	CMixerFixture()
	{
		set._ChannelIdByName = {{"arm.rotquat", 3}, {"arm.pos", 1}};
		mixer._AnimationSet = &set;
	}
	// The set is declared before the mixer that refers to it, so it is destroyed after it.
	CAnimationSet set;
	CChannelMixer mixer;
	CTransform arm;
};

} // namespace

TEST_F(CMixerFixture, UnknownNameChangesNothing)
{
	arm.setPos(CVector(1, 1, 1));
	arm.clearValueTouch();
	// A slot in use would turn dirty if a channel were made, so its clean state shows that the
	// call stopped at the name.
	mixer._SlotArray[2]._Animation = &set;
	EXPECT_EQ(mixer.createChannel("arm.scale", &arm, &arm.editValues().Pos, &DefaultPosTrack, 1, 0, false), -1);
	EXPECT_EQ(arm.values().Pos.Value, CVector(1, 1, 1));
	EXPECT_EQ(arm._TouchFlags.words(), std::vector<uint32_t>{0});
	EXPECT_FALSE(mixer._SlotArray[2]._Dirty);
	EXPECT_FALSE(mixer._Dirty);
	EXPECT_TRUE(mixer._Channels.empty());
}

TEST_F(CMixerFixture, QuaternionChannelRecordAndTouches)
{
	// The transform hangs under a parent animatable that hears of the touch.
	CTransform parent;
	arm._ParentAnimatable = &parent;
	arm._ParentOwnerBit = 4;
	// A rotation other than the default makes the reset visible, and clearing the touches
	// afterwards leaves only those of createChannel to be seen.
	arm.setRotQuat(CQuat(1, 0, 0, 0));
	arm.clearValueTouch();
	mixer._SlotArray[0]._Animation = &set;

	EXPECT_EQ(mixer.createChannel("arm.rotquat", &arm, &arm.editValues().RotQuat, &DefaultRotQuatTrack, 3, 0, true), 3);
	const CChannelMixer::ChannelRecord &r = mixer._Channels.at(3);
	EXPECT_TRUE(r._IsQuat);
	EXPECT_TRUE(r._Detail);
	EXPECT_EQ(r._FirstFlag, 0);
	EXPECT_EQ(r._Mode, 3);
	EXPECT_EQ(r._Name, "arm.rotquat");
	EXPECT_EQ(r._Object, &arm);
	EXPECT_EQ(r._Value, &arm.editValues().RotQuat);
	EXPECT_EQ(r._DefaultValue, &DefaultRotQuatTrack);
	// A new channel starts with the default track and full weight in each slot, even in those
	// without an animation.
	for (int s = 0; s < CChannelMixer::NumAnimationSlot; ++s)
	{
		EXPECT_EQ(r._Tracks[s], &DefaultRotQuatTrack);
		EXPECT_EQ(r._Weights[s], 1.0f);
	}
	EXPECT_EQ(arm.values().RotQuat.Value, CQuat(0, 0, 0, 1));
	// The word is 9, with bits 3 and 0 set and no others.
	EXPECT_EQ(arm._TouchFlags.words(), std::vector<uint32_t>{(1u << 3) | 1u});
	EXPECT_TRUE(parent.isTouched(4));
	EXPECT_TRUE(mixer._SlotArray[0]._Dirty);
	EXPECT_FALSE(mixer._SlotArray[1]._Dirty) << "a slot not in use";
	EXPECT_TRUE(mixer._Dirty);

	// A second channel of the same id replaces the record.
	EXPECT_EQ(mixer.createChannel("arm.rotquat", &arm, &arm.editValues().Pos, &DefaultPosTrack, 1, 0, false), 3);
	// Records are keyed by id, so the count stays 1 while the contents now describe the position.
	EXPECT_EQ(mixer._Channels.size(), 1u);
	EXPECT_FALSE(mixer._Channels.at(3)._IsQuat);
	EXPECT_EQ(mixer._Channels.at(3)._Value, &arm.editValues().Pos);
}

TEST_F(CMixerFixture, MissingPiecesFailTheirChecksAndAnswerMinusOne)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	rec.Lines.clear();
	testing::internal::CaptureStdout();
	// The name is a known one, so the -1 comes from the missing argument and not from the lookup.
	// Each call logs one check.
	EXPECT_EQ(mixer.createChannel("arm.pos", nullptr, &arm.editValues().Pos, &DefaultPosTrack, 1, 0, false), -1);
	EXPECT_EQ(mixer.createChannel("arm.pos", &arm, nullptr, &DefaultPosTrack, 1, 0, false), -1);
	EXPECT_EQ(mixer.createChannel("arm.pos", &arm, &arm.editValues().Pos, nullptr, 1, 0, false), -1);
	CChannelMixer bare;
	EXPECT_EQ(bare.createChannel("arm.pos", &arm, &arm.editValues().Pos, &DefaultPosTrack, 1, 0, false), -1);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(rec.messages(), (std::vector<std::string>{"\"animatable\" \n", "\"value\" \n", "\"defaultValue\" \n",
	                                                    "\"_AnimationSet\" \n"}));
	EXPECT_EQ(rec.Lines[0].File, "3d/channel_mixer.cpp");
	EXPECT_TRUE(mixer._Channels.empty());
}

TEST(ChannelMixer, LinksReadNullOnceTheMixerIsGone)
{
	// The transform outlives the mixer on purpose: the link must notice the destruction, where a
	// plain pointer would keep the old address.
	CTransform t;
	{
		CChannelMixer mixer;
		t.editSceneLinks().ChannelMixer = &mixer;
		EXPECT_EQ(t.sceneLinks().ChannelMixer.get(), &mixer);
	}
	EXPECT_EQ(t.sceneLinks().ChannelMixer.get(), nullptr);
}
