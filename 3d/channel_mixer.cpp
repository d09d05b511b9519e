/*
 * Registers an object's value as a mixer channel. The animation set supplies the id that keys the
 * channel record; the value then starts from its default track, and touches tell its owner and the
 * parents above.
 */
#include "3d/channel_mixer.h"

#include <typeinfo>

#include "3d/animatable.h"
#include "3d/animated_value.h"
#include "3d/track.h"
#include "misc/quat.h"
#include "misc/report_forms.h"

namespace KV3D {

bool CAnimationSet::channelId(const std::string &name, uint32_t &id) const
{
	const auto it = _ChannelIdByName.find(name);
	if (it == _ChannelIdByName.end())
		return false;
	id = it->second;
	return true;
}

int32_t CChannelMixer::createChannel(const std::string &channelName, IAnimatable *animatable,
	IAnimatedValue *value, ITrack *defaultValue, uint32_t valueId, uint32_t ownerValueId, bool detail)
{
	assertCheck(_AnimationSet);
	assertCheck(animatable);
	assertCheck(value);
	assertCheck(defaultValue);
	if (_AnimationSet == nullptr || animatable == nullptr || value == nullptr || defaultValue == nullptr)
		return -1;

	uint32_t id = 0;
	// The lookup comes before any change, so an unknown name leaves mixer and value untouched.
	if (!_AnimationSet->channelId(channelName, id))
		return -1;
	const int32_t channelId = static_cast<int32_t>(id);

	// Registering the same name again reuses the record, and the reset drops its earlier tracks
	// and weights.
	ChannelRecord &record = _Channels[channelId];
	record = ChannelRecord();
	record._Detail = detail;
	record._IsQuat = typeid(*value) == typeid(CAnimatedValueBlendable<KVMISC::CQuat>);
	record._Name = channelName;
	record._Object = animatable;
	record._Value = value;
	record._ValueId = valueId;
	record._OwnerValueId = ownerValueId;
	record._DefaultValue = defaultValue;
	// Each slot starts on the default track at full weight, so no slot lacks a track.
	for (uint32_t s = 0; s < NumAnimationSlot; ++s)
	{
		record._Tracks[s] = defaultValue;
		record._Weights[s] = 1.0f;
	}

	// Every slot in use must mix again with the new channel.
	for (AnimationSlot &slot : _SlotArray)
	{
		if (slot._Animation != nullptr)
		{
			slot._Dirty = true;
			_Dirty = true;
		}
	}

	value->copyValue(defaultValue->currentValue());
	animatable->touch(valueId);
	animatable->touch(ownerValueId);
	// The parents are marked last, once the object's own bits are set.
	animatable->touchParents();
	return channelId;
}

} // namespace KV3D
