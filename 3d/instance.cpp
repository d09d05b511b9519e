#include "3d/instance.h"

namespace KV3D {

CInstance::CInstance()
	: ParentIndex(0), Rotation(0, 0, 0, 1), Position(0, 0, 0), Scale(0, 0, 0), InstanceFlag(false),
	  LightFlag0(false), LightFlag1(false), LightFlag2(false), LightValue0(0), LightValue1(0), LightValue2(0),
	  LightValue3(255)
{
}

void CInstance::serialize(KVMISC::IStream &f)
{
	const uint32_t version = f.serializeVersion(4);

	if (version >= 4)
		f.serializeValue(LightValue3);
	else if (f.isInput())
		LightValue3 = 255;

	if (version >= 3)
	{
		// Stored in this order, which is not the order of declaration.
		f.serializeValue(LightFlag1);
		f.serializeValue(LightFlag0);
		f.serializeValue(LightFlag2);
		f.serializeValue(LightValue0);
		f.serializeValue(LightValue1);
		f.serializeValue(LightValue2);
	}
	else if (f.isInput())
	{
		LightFlag0 = false;
		LightFlag1 = false;
		LightFlag2 = false;
	}

	if (version >= 2)
	{
		f.serializeValue(InstanceName);
		f.serializeValue(InstanceFlag);
	}

	if (version >= 1)
		f.serializeContainer(ClusterIndices);

	f.serializeValue(ShapeName);
	f.serializeValue(Position);
	f.serializeValue(Rotation);
	f.serializeValue(Scale);
	f.serializeValue(ParentIndex);
}

bool CInstance::operator==(const CInstance &o) const
{
	return ShapeName == o.ShapeName && ParentIndex == o.ParentIndex && ClusterIndices == o.ClusterIndices &&
	       Rotation == o.Rotation && Position == o.Position && Scale == o.Scale && InstanceName == o.InstanceName &&
	       InstanceFlag == o.InstanceFlag && LightFlag0 == o.LightFlag0 && LightFlag1 == o.LightFlag1 &&
	       LightFlag2 == o.LightFlag2 && LightValue0 == o.LightValue0 && LightValue1 == o.LightValue1 &&
	       LightValue2 == o.LightValue2 && LightValue3 == o.LightValue3;
}

} // namespace KV3D
