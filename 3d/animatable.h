// IAnimatable: the base of every object with animated values. It keeps one
// touch bit per value, passes touches on to a parent animatable, and
// registers its values, by name, as channels of a channel mixer.
#pragma once

#include <cstdint>
#include <string>

#include "misc/bit_set.h"

namespace KV3D {

class IAnimatedValue;
class ITrack;
class CChannelMixer;

class IAnimatable
{
public:
	IAnimatable() : _ParentAnimatable(nullptr), _ParentOwnerBit(0) {}
	IAnimatable(const IAnimatable &) = default;
	IAnimatable &operator=(const IAnimatable &) = default;
	virtual ~IAnimatable() { _TouchFlags.release(); }

	virtual IAnimatedValue *animatedValue(uint32_t valueId) = 0;
	// The name under which the value is registered with a channel mixer.
	virtual const char *valueName(uint32_t valueId) const = 0;
	// The constant track of the value's rest state; a shared static track.
	virtual ITrack *defaultTrack(uint32_t valueId) = 0;
	virtual int32_t attachChannelMixer(CChannelMixer *mixer, const std::string &prefix) = 0;

	// Marks the chain of parents, up to the first one already marked.
	void touchParents();
	// Registers value valueId as the channel prefix + valueName(valueId);
	// answers the channel id, or -1.
	int32_t addValueChannel(CChannelMixer *mixer, uint32_t valueId, uint32_t ownerValueId, const std::string &prefix,
		bool detail);

	void touch(uint32_t valueId) { _TouchFlags.set(static_cast<int32_t>(valueId), true); }
	bool isTouched(uint32_t valueId) const { return _TouchFlags.get(static_cast<int32_t>(valueId)); }

	// One bit per value id; bit i set: value i changed since its owner last
	// consumed it.
	KVMISC::CBitSet _TouchFlags;
	IAnimatable *_ParentAnimatable;
	// The bit of the parent's touch flags that stands for this child.
	uint32_t _ParentOwnerBit;
};

} // namespace KV3D
