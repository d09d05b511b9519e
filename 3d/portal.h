// Portals: polygons through which two clusters of an instance group see each
// other.
#pragma once

#include <string>
#include <vector>

#include "misc/stream.h"
#include "misc/vector.h"

namespace KV3D {

class CCluster;

class CPortal
{
public:
	CPortal();

	void serialize(KVMISC::IStream &f);

	// Records cluster in the first empty place of the two; false when both
	// are taken.
	bool setCluster(CCluster *cluster);

	CCluster *_PortalClusters[2];
	std::string _Name;
	std::vector<KVMISC::CVector> _Polygon;
	std::vector<KVMISC::CVector> _WorkingPolygon;
};

} // namespace KV3D

namespace KVMISC {
// The fewest bytes a stored portal takes: bounds stored portal counts.
template <>
struct CMinStoredSize<KV3D::CPortal>
{
	static const uint32_t Bytes = 9;
};
} // namespace KVMISC
