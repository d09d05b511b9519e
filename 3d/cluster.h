// Clusters, the volumes an instance group divides its space into, with the
// plane and box records they store.
#pragma once

#include <string>
#include <vector>

#include "3d/transform.h"
#include "misc/stream.h"
#include "misc/vector.h"

namespace KV3D {

class CPortal;

// A plane a·x + b·y + c·z + d = 0, stored as four floats.
struct CPlane
{
	float a = 0, b = 0, c = 0, d = 0;

	// For streams and the window readers of the streams.
	template <class Stream>
	void serialize(Stream &f)
	{
		f.serializeValue(a, "[0]");
		f.serializeValue(b, "[1]");
		f.serializeValue(c, "[2]");
		f.serializeValue(d, "[3]");
	}
	bool operator==(const CPlane &o) const { return a == o.a && b == o.b && c == o.c && d == o.d; }
};

// Two corners of a box, stored with a version record of their own.
struct CBBox
{
	KVMISC::CVector First{0, 0, 0};
	KVMISC::CVector Second{0, 0, 0};

	void serialize(KVMISC::IStream &f);
	bool operator==(const CBBox &o) const { return First == o.First && Second == o.Second; }
};

// A cluster of an instance group, a scene object. Its portals are listed by
// the group's link table; father and child clusters are references kept for a
// scene that nests clusters.
class CCluster : public CTransform
{
public:
	CCluster();
	// A copy takes the stored fields, the working copies and the portals; it
	// starts without father or child clusters (a copy that shared them would
	// be left pointing at clusters that never learn of it).
	CCluster(const CCluster &other);
	CCluster &operator=(const CCluster &other);
	// Leaves the father and lets go of the children, then the transform dies.
	~CCluster() override;

	void serialize(KVMISC::IStream &f);

	// The flags first: they fill the transform's last padding bytes.
	bool _ClusterFlag0;
	bool _ClusterFlag1;
	std::string _Name;
	CCluster *_FatherCluster;
	std::vector<CCluster *> _ChildClusters;
	std::vector<CPortal *> _ClusterPortals;
	CBBox _BBox;
	std::vector<CPlane> _Volume;
	CBBox _WorkingBBox;
	std::vector<CPlane> _WorkingVolume;

	// Equal stored fields (name, flags, volume, box) and the same portals.
	bool sameRecord(const CCluster &other) const;
};

} // namespace KV3D

namespace KVMISC {
// The fewest bytes stored planes and clusters take: bound stored counts.
template <>
struct CMinStoredSize<KV3D::CPlane>
{
	static const uint32_t Bytes = 16;
};
template <>
struct CMaxStoredSize<KV3D::CPlane>
{
	static const uint32_t Bytes = 16;
};
template <>
struct CMinStoredSize<KV3D::CCluster>
{
	static const uint32_t Bytes = 32;
};
} // namespace KVMISC
