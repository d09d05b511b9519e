// One placed shape of an instance group: the shape file to draw, where it
// stands, how it is turned and scaled, and the names, flags and lighting values
// later record versions added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/quat.h"
#include "misc/stream.h"
#include "misc/vector.h"

namespace KV3D {

struct CInstance
{
	CInstance();

	std::string ShapeName;
	int32_t ParentIndex;
	std::vector<uint32_t> ClusterIndices;
	KVMISC::CQuat Rotation;
	KVMISC::CVector Position;
	KVMISC::CVector Scale;
	std::string InstanceName;
	bool InstanceFlag;
	bool LightFlag0;
	bool LightFlag1;
	bool LightFlag2;
	uint8_t LightValue0;
	uint8_t LightValue1;
	uint8_t LightValue2;
	uint8_t LightValue3;

	void serialize(KVMISC::IStream &f);

	bool operator==(const CInstance &other) const;
	bool operator!=(const CInstance &other) const { return !(*this == other); }
};

} // namespace KV3D

namespace KVMISC {
// The fewest bytes a stored instance takes (a version 0 record with empty
// names): bounds stored instance counts.
template <>
struct CMinStoredSize<KV3D::CInstance>
{
	static const uint32_t Bytes = 49;
};
// An instance's serialize moves its own fields only.
template <>
struct CIndependentRecords<KV3D::CInstance> : std::true_type
{
};
} // namespace KVMISC
