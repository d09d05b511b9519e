/*
 * Turns an in-memory instance group into the bytes of one group version. The requested version is
 * first mapped to one version per record kind, and that set is handed down to the section writers,
 * which test it to choose the fields they emit. They append to one shared byte writer, so the
 * order of the calls is the order of the bytes and nothing is patched afterwards. An unsupported
 * version, an oversized sequence or a link to a foreign portal raises std::invalid_argument, and
 * no partial result reaches the caller.
 */
#include "legacy_writer.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace KVIG {

namespace {

// Little-endian values appended to a byte vector, in the stored forms of the
// file: one byte per bool, an int32_t length before a string's bytes, a
// version as one byte below 255 and as 255 and a uint32_t from there.
class CByteWriter
{
public:
	std::vector<uint8_t> Bytes;

	void u8(uint8_t v) { Bytes.push_back(v); }
	void boolean(bool v) { u8(v ? 1 : 0); }
	void u32(uint32_t v)
	{
		// Shifting makes the result independent of the host's byte order: 0x01020304 is appended
		// as 04 03 02 01.
		for (int i = 0; i < 4; ++i)
			Bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}
	// The cast wraps modulo 2^32, so a negative value keeps its two's complement pattern: -1
	// becomes FF FF FF FF.
	void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
	void count(size_t n)
	{
		// Checked before the cast, since a larger size would no longer fit the signed length
		// field.
		if (n > 0x7fffffff)
			throw std::invalid_argument("more than 2147483647 elements in one sequence");
		i32(static_cast<int32_t>(n));
	}
	void f32(float v)
	{
		// The bit pattern is copied, not the value converted, so negative zero keeps its sign;
		// 1.0f gives 00 00 80 3F.
		uint32_t bits;
		std::memcpy(&bits, &v, 4);
		u32(bits);
	}
	void vec(const KVMISC::CVector &v)
	{
		f32(v.x);
		f32(v.y);
		f32(v.z);
	}
	void rgba(const KVMISC::CRGBA &c)
	{
		u8(c.R);
		u8(c.G);
		u8(c.B);
		u8(c.A);
	}
	void str(const std::string &s)
	{
		count(s.size());
		Bytes.insert(Bytes.end(), s.begin(), s.end());
	}
	void version(uint32_t v)
	{
		// 255 marks the long form, so it cannot stand for itself: 254 is the byte FE, while 255 is
		// FF FF 00 00 00.
		if (v < 255)
		{
			u8(static_cast<uint8_t>(v));
		}
		else
		{
			u8(255);
			u32(v);
		}
	}
};

void writeSurfaceLighting(CByteWriter &w, const KV3D::CIGSurfaceLight &light, const CLegacyVersions &v)
{
	w.version(0);
	w.f32(light._GridFactor0);
	w.f32(light._GridFactor1);
	w.count(light._GridSets.size());
	for (const auto &entry : light._GridSets)
	{
		w.str(entry.first);
		w.version(0);
		const auto &grids = entry.second.Grids;
		w.count(grids.size());
		for (uint32_t g = 0; g < grids.size(); ++g)
		{
			const KV3D::CSurfaceGrid &grid = grids[g];
			w.version(0);
			w.f32(grid.OriginX);
			w.f32(grid.OriginY);
			w.u32(grid.Width);
			w.u32(grid.Height);
			// The count comes from the vector, not from Width times Height, so the bytes mirror
			// what the grid holds.
			w.count(grid.Cells.size());
			for (uint32_t c = 0; c < grid.Cells.size(); ++c)
			{
				const KV3D::CSurfaceCell &cell = grid.Cells[c];
				w.version(v.Cell);
				// The newer value goes before the three older ones: a version 1 cell takes five
				// bytes with its version, a version 0 cell four.
				if (v.Cell >= 1)
					w.u8(cell.LightValue3);
				w.u8(cell.LightValue0);
				w.u8(cell.LightValue1);
				w.u8(cell.LightValue2);
			}
		}
	}
}

void writePointLights(CByteWriter &w, const KV3D::CPointLightSet &set, const CLegacyVersions &v)
{
	w.version(0);
	w.count(set._Lights.size());
	for (const KV3D::CNamedPointLight &light : set._Lights)
	{
		w.version(0);
		// Two versions stand in a row: the first stays 0, and the second tells whether the type
		// and spot fields follow.
		w.version(v.Light);
		if (v.Light >= 1)
		{
			w.i32(light._Type);
			w.vec(light._SpotDirection);
			w.f32(light._SpotAngleBegin);
			w.f32(light._SpotAngleEnd);
		}
		w.vec(light._Position);
		w.rgba(light._AmbientColor);
		w.rgba(light._DiffuseColor);
		w.rgba(light._SpecularColor);
		w.f32(light._AttenuationBegin);
		w.f32(light._AttenuationEnd);
		w.str(light._Name);
		w.rgba(light._InitialAmbient);
		w.rgba(light._InitialDiffuse);
		w.rgba(light._InitialSpecular);
	}
	// std::map keeps its keys in byte order already.
	w.count(set._NameTable.size());
	for (const auto &entry : set._NameTable)
	{
		w.str(entry.first);
		w.u32(entry.second.First);
		w.u32(entry.second.Second);
	}
}

// Links come last because they refer to portals by position. Their table has no cluster count of
// its own, so it must follow the order of the clusters written first.
void writeClustersAndPortals(CByteWriter &w, const KV3D::CInstanceGroup &group, const CLegacyVersions &v)
{
	w.count(group._Clusters.size());
	for (const KV3D::CCluster &cluster : group._Clusters)
	{
		w.version(v.Cluster);
		if (v.Cluster >= 1)
			w.str(cluster._Name);
		w.count(cluster._Volume.size());
		for (const KV3D::CPlane &plane : cluster._Volume)
		{
			w.f32(plane.a);
			w.f32(plane.b);
			w.f32(plane.c);
			w.f32(plane.d);
		}
		w.version(0);
		w.vec(cluster._BBox.First);
		w.vec(cluster._BBox.Second);
		w.boolean(cluster._ClusterFlag0);
		w.boolean(cluster._ClusterFlag1);
	}

	w.count(group._Portals.size());
	for (const KV3D::CPortal &portal : group._Portals)
	{
		w.version(0);
		w.count(portal._Polygon.size());
		for (const KVMISC::CVector &point : portal._Polygon)
			w.vec(point);
		w.str(portal._Name);
	}

	// The link table: per cluster, an unsigned count and signed indices.
	for (const KV3D::CCluster &cluster : group._Clusters)
	{
		w.u32(static_cast<uint32_t>(cluster._ClusterPortals.size()));
		for (const KV3D::CPortal *portal : cluster._ClusterPortals)
		{
			size_t index = 0;
			// A portal is found by address, not by name or content, so the pointers must lead into
			// this group's own _Portals. A pointer to the third portal gives index 2; a null
			// pointer matches none and ends in the exception below.
			while (index < group._Portals.size() && &group._Portals[index] != portal)
				++index;
			if (index == group._Portals.size())
				throw std::invalid_argument("cluster '" + cluster._Name + "' lists a portal outside the group");
			w.i32(static_cast<int32_t>(index));
		}
	}
}

void writeInstance(CByteWriter &w, const KV3D::CInstance &instance, const CLegacyVersions &v)
{
	// Newer fields stand in front of older ones, so the tests run from 4 down to 1 and the part
	// from ShapeName on is common to all versions. A version 2 record holds its version, name,
	// flag and cluster indices, then that common part.
	w.version(v.Instance);
	if (v.Instance >= 4)
		w.u8(instance.LightValue3);
	if (v.Instance >= 3)
	{
		// The stored order of the flags is 1, 0, 2.
		w.boolean(instance.LightFlag1);
		w.boolean(instance.LightFlag0);
		w.boolean(instance.LightFlag2);
		w.u8(instance.LightValue0);
		w.u8(instance.LightValue1);
		w.u8(instance.LightValue2);
	}
	if (v.Instance >= 2)
	{
		w.str(instance.InstanceName);
		w.boolean(instance.InstanceFlag);
	}
	if (v.Instance >= 1)
	{
		w.count(instance.ClusterIndices.size());
		for (uint32_t index : instance.ClusterIndices)
			w.u32(index);
	}
	w.str(instance.ShapeName);
	w.vec(instance.Position);
	w.f32(instance.Rotation.x);
	w.f32(instance.Rotation.y);
	w.f32(instance.Rotation.z);
	w.f32(instance.Rotation.w);
	w.vec(instance.Scale);
	w.i32(instance.ParentIndex);
}

} // namespace

CLegacyVersions legacyVersionsFor(uint32_t groupVersion)
{
	if (groupVersion > 5)
		throw std::invalid_argument("group version " + std::to_string(groupVersion) + " is newer than 5");
	CLegacyVersions v;
	v.Group = groupVersion;
	// Group version 3 gives instance 3, cluster 1, light 0 and cell 0. Versions of sections that a
	// group lacks are set too, but go unread.
	v.Instance = groupVersion < 4 ? groupVersion : 4;
	v.Cluster = groupVersion >= 2 ? 1 : 0;
	v.Light = groupVersion >= 4 ? 1 : 0;
	v.Cell = groupVersion >= 5 ? 1 : 0;
	return v;
}

std::vector<uint8_t> writeLegacyGroup(const KV3D::CInstanceGroup &group, uint32_t groupVersion)
{
	const CLegacyVersions v = legacyVersionsFor(groupVersion);
	CByteWriter w;
	// "GRPT" in file order.
	w.u8('G');
	w.u8('R');
	w.u8('P');
	w.u8('T');
	w.version(v.Group);
	if (v.Group >= 5)
		w.boolean(group._GroupFlag);
	if (v.Group >= 4)
		writeSurfaceLighting(w, group._SurfaceLighting, v);
	if (v.Group >= 3)
		writePointLights(w, group._PointLights, v);
	if (v.Group >= 2)
		w.vec(group._GroupPosition);
	if (v.Group >= 1)
		writeClustersAndPortals(w, group, v);
	// Instances close the file at every version, even when there are none: an empty group at
	// version 0 is the four tag bytes, a zero version and a zero count, nine bytes in all.
	w.count(group._Instances.size());
	for (const KV3D::CInstance &instance : group._Instances)
		writeInstance(w, instance, v);
	return w.Bytes;
}

} // namespace KVIG
