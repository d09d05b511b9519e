/*
 * Moves a colour channel by channel, so it may straddle the window's end.
 */
#include "misc/rgba.h"

namespace KVMISC {

void CRGBA::serialize(IStream &f)
{
	f.serializeValue(R);
	f.serializeValue(G);
	f.serializeValue(B);
	f.serializeValue(A);
}

} // namespace KVMISC
