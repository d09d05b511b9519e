/*
 * Reads or writes a portal through one serialize routine, and fills its two cluster places in
 * order of arrival.
 */
#include "3d/portal.h"

namespace KV3D {

CPortal::CPortal() : _PortalClusters{nullptr, nullptr} {}

void CPortal::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0, "portal");
	// The working polygon is not stored: a load copies it from this one.
	f.serializeContainer(_Polygon, "polygon");
	if (f.isInput())
		_WorkingPolygon = _Polygon;
	f.serializeValue(_Name, "name");
}

bool CPortal::setCluster(CCluster *cluster)
{
	if (_PortalClusters[0] == nullptr)
	{
		_PortalClusters[0] = cluster;
		return true;
	}
	if (_PortalClusters[1] == nullptr)
	{
		_PortalClusters[1] = cluster;
		return true;
	}
	return false;
}

} // namespace KV3D
