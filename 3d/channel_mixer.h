// The channel mixer: per animated value of the objects attached to it, a named
// channel whose value it computes from up to eight animation slots. Here:
// registering a channel and destroying the mixer. The animation set gives the
// channel ids by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "3d/ref_count.h"

namespace KV3D {

class IAnimatable;
class IAnimatedValue;
class ITrack;

// What the mixer needs of an animation set: channel ids by name.
class CAnimationSet
{
public:
	// The id of a channel name; false when the set has no such channel.
	bool channelId(const std::string &name, uint32_t &id) const;

	std::map<std::string, uint32_t> _ChannelIdByName;
};

class CChannelMixer : public CRefCount
{
public:
	enum
	{
		NumAnimationSlot = 8
	};

	// One animation slot; the mixer's use of its animation lies elsewhere.
	struct AnimationSlot
	{
		const void *_Animation = nullptr; // not null while the slot is in use
		bool _Dirty = false;
	};

	struct ChannelRecord
	{
		uint8_t _FirstFlag = 0;
		bool _Detail = false;
		uint8_t _Mode = 3;
		bool _IsQuat = false;
		std::string _Name;
		IAnimatable *_Object = nullptr;
		IAnimatedValue *_Value = nullptr;
		uint32_t _ValueId = 0;
		uint32_t _OwnerValueId = 0;
		ITrack *_DefaultValue = nullptr;
		ITrack *_Tracks[NumAnimationSlot] = {};
		float _Weights[NumAnimationSlot] = {};
		uint32_t _Word = 0;
	};

	CChannelMixer() = default;
	// Links to the mixer read null once it is destroyed.
	~CChannelMixer() = default;
	CChannelMixer(const CChannelMixer &) = delete;
	CChannelMixer &operator=(const CChannelMixer &) = delete;

	// Registers value under channelName: answers the channel's id, or -1
	// when the animation set has no channel of that name (nothing changes
	// then). The value takes the default track's value and its owner is
	// touched.
	int32_t createChannel(const std::string &channelName, IAnimatable *animatable, IAnimatedValue *value,
		ITrack *defaultValue, uint32_t valueId, uint32_t ownerValueId, bool detail);

	AnimationSlot _SlotArray[NumAnimationSlot];
	const CAnimationSet *_AnimationSet = nullptr;
	std::map<int32_t, ChannelRecord> _Channels;
	bool _Dirty = false;
	std::vector<uint32_t> _FirstWords;
	std::vector<uint32_t> _SecondWords;
};

} // namespace KV3D
