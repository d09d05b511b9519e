/*
 * Walks touches up the parent links and hands an object's values to a mixer as named channels.
 */
#include "3d/animatable.h"

#include "3d/channel_mixer.h"
#include "misc/report_forms.h"

namespace KV3D {

void IAnimatable::touchParents()
{
	IAnimatable *cur = this;
	while (cur->_ParentAnimatable != nullptr)
	{
		IAnimatable *parent = cur->_ParentAnimatable;
		const int32_t bit = static_cast<int32_t>(cur->_ParentOwnerBit);
		// A marked bit ends the walk: the parents above are taken as marked by the walk that set
		// it, so clearing bits must respect that.
		if (parent->_TouchFlags.get(bit))
			break;
		parent->_TouchFlags.set(bit, true);
		cur = parent;
	}
}

int32_t IAnimatable::addValueChannel(CChannelMixer *chanMixer, uint32_t valueId, uint32_t ownerValueId,
	const std::string &prefix, bool detail)
{
	assertCheck(chanMixer);
	// Without a mixer there is no channel to make.
	if (chanMixer == nullptr)
		return -1;
	const std::string name = prefix + valueName(valueId);
	return chanMixer->createChannel(name, this, animatedValue(valueId), defaultTrack(valueId), valueId, ownerValueId,
		detail);
}

} // namespace KV3D
