// A test-only record that gained a field in its version 1: the member, the
// raised version and one named line in serialize were the whole change. The
// field list, the window readers and the JSON streams follow it by
// themselves, and their tests show it.
#pragma once

#include <cstdint>

#include "misc/stream.h"

namespace KVTEST {

struct CMarker
{
	float PlaceX = 0, PlaceY = 0; // the window readers take plain numbers
	uint16_t Size = 1;
	float Fade = 0; // added in version 1

	template <class Stream>
	void serialize(Stream &f)
	{
		const uint32_t version = f.serializeVersion(1, "marker");
		if (version >= 1)
			f.serializeValue(Fade, "fade");
		else if (f.isInput())
			Fade = 0;
		f.serializeValue(PlaceX, "place[0]");
		f.serializeValue(PlaceY, "place[1]");
		f.serializeValue(Size, "size");
	}
	bool operator==(const CMarker &o) const
	{
		return PlaceX == o.PlaceX && PlaceY == o.PlaceY && Size == o.Size && Fade == o.Fade;
	}
};

} // namespace KVTEST
