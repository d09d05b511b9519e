#include "misc/rgba.h"

namespace KVMISC {

void CRGBA::serialize(IStream &f)
{
	f.serialize(R);
	f.serialize(G);
	f.serialize(B);
	f.serialize(A);
}

} // namespace KVMISC
