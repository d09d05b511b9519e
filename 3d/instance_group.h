// An instance group, the content of one .ig file: placed shape instances, the
// clusters and portals that divide the group's space, its point lights and its
// surface lighting.
#pragma once

#include <cstdint>
#include <vector>

#include "3d/cluster.h"
#include "3d/ig_surface_light.h"
#include "3d/instance.h"
#include "3d/point_light.h"
#include "3d/portal.h"
#include "misc/stream.h"
#include "misc/vector.h"

namespace KV3D {

class CInstanceGroup
{
public:
	// The stored check value, "GRPT" in file order.
	static constexpr uint32_t CheckValue = 0x54505247;
	static constexpr uint32_t CurrentVersion = 5;

	CInstanceGroup();
	// Clusters and portals refer to each other inside the group: no copies.
	CInstanceGroup(const CInstanceGroup &) = delete;
	CInstanceGroup &operator=(const CInstanceGroup &) = delete;

	// Reads the whole group, or writes it at the newest version.
	void serialize(KVMISC::IStream &f);

	uint32_t getInstanceCount() const { return static_cast<uint32_t>(_Instances.size()); }
	const CInstance &getInstance(uint32_t index) const { return _Instances[index]; }

	// Same stored content, links included.
	bool sameContent(const CInstanceGroup &other) const;

	std::vector<CInstance> _Instances;
	std::vector<CPortal> _Portals;
	std::vector<CCluster> _Clusters;
	KVMISC::CVector _GroupPosition;
	bool _GroupFlag;
	CPointLightSet _PointLights;
	CIGSurfaceLight _SurfaceLighting;

private:
	void serializeLinks(KVMISC::IStream &f);
	// The table with or without its structured form.
	template <bool Structured>
	void serializeLinksAs(KVMISC::IStream &f);
	int32_t portalIndex(const CPortal *portal) const;
};

} // namespace KV3D
