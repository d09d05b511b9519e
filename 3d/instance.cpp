/*
 * Sets up, stores and compares one placed shape. The record is versioned with the newest fields
 * first: each version test puts a block ahead of the older ones, and the five fields at the end
 * are in every version. The order of the calls is the stored format for reading and writing alike.
 */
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
	const uint32_t version = f.serializeVersion(4, "instance");

	// A version 2 record, for example, skips the first two blocks, takes 255 and three false flags
	// instead, and reads on from the name.
	if (version >= 4)
		f.serializeValue(LightValue3, "lightValues[3]");
	else if (f.isInput())
		LightValue3 = 255;

	if (version >= 3)
	{
		// Stored in this order, which is not the order of declaration.
		f.serializeValue(LightFlag1, "lightFlags[1]");
		f.serializeValue(LightFlag0, "lightFlags[0]");
		f.serializeValue(LightFlag2, "lightFlags[2]");
		f.serializeValue(LightValue0, "lightValues[0]");
		f.serializeValue(LightValue1, "lightValues[1]");
		f.serializeValue(LightValue2, "lightValues[2]");
	}
	else if (f.isInput())
	{
		LightFlag0 = false;
		LightFlag1 = false;
		LightFlag2 = false;
	}

	if (version >= 2)
	{
		f.serializeValue(InstanceName, "name");
		f.serializeValue(InstanceFlag, "flag");
	}

	if (version >= 1)
		f.serializeContainer(ClusterIndices, "clusters");

	// With an empty shape name, these fields and the version byte give the 49 bytes of
	// CMinStoredSize: 1 + 4 + 12 + 16 + 12 + 4.
	f.serializeValue(ShapeName, "shape");
	f.serializeValue(Position, "position");
	f.serializeValue(Rotation, "rotation");
	f.serializeValue(Scale, "scale");
	f.serializeValue(ParentIndex, "parent");
}

bool CInstance::operator==(const CInstance &o) const
{
	// Cluster indices compare in order, so the same indices in another order make a different
	// instance.
	return ShapeName == o.ShapeName && ParentIndex == o.ParentIndex && ClusterIndices == o.ClusterIndices &&
	       Rotation == o.Rotation && Position == o.Position && Scale == o.Scale && InstanceName == o.InstanceName &&
	       InstanceFlag == o.InstanceFlag && LightFlag0 == o.LightFlag0 && LightFlag1 == o.LightFlag1 &&
	       LightFlag2 == o.LightFlag2 && LightValue0 == o.LightValue0 && LightValue1 == o.LightValue1 &&
	       LightValue2 == o.LightValue2 && LightValue3 == o.LightValue3;
}

} // namespace KV3D
