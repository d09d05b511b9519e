/*
 * Keeps clusters consistent when they are copied, destroyed or streamed. Father and child links
 * belong to one object and are never copied, while the volume and box exist twice: as stored, and
 * as working copies refreshed on reading.
 */
#include "3d/cluster.h"

#include <algorithm>

namespace KV3D {

void CBBox::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0, "box");
	f.serializeValue(First, "[0]");
	f.serializeValue(Second, "[1]");
}

CCluster::CCluster() : _ClusterFlag0(false), _ClusterFlag1(false), _FatherCluster(nullptr) {}

// The child list is left out of the initialisers and so starts empty.
CCluster::CCluster(const CCluster &o)
	: CTransform(o), _ClusterFlag0(o._ClusterFlag0), _ClusterFlag1(o._ClusterFlag1), _Name(o._Name),
	  _FatherCluster(nullptr), _ClusterPortals(o._ClusterPortals), _BBox(o._BBox), _Volume(o._Volume),
	  _WorkingBBox(o._WorkingBBox), _WorkingVolume(o._WorkingVolume)
{
}

CCluster &CCluster::operator=(const CCluster &o)
{
	if (this == &o)
		return *this;
	// The destination keeps its own father and children.
	CTransform::operator=(o);
	_Name = o._Name;
	_ClusterFlag0 = o._ClusterFlag0;
	_ClusterFlag1 = o._ClusterFlag1;
	_ClusterPortals = o._ClusterPortals;
	_BBox = o._BBox;
	_Volume = o._Volume;
	_WorkingBBox = o._WorkingBBox;
	_WorkingVolume = o._WorkingVolume;
	return *this;
}

CCluster::~CCluster()
{
	// Leave the father's list of children (every occurrence), and let go of
	// the children that name this cluster as their father.
	if (_FatherCluster != nullptr)
	{
		std::vector<CCluster *> &siblings = _FatherCluster->_ChildClusters;
		// std::remove only moves the kept pointers forward; erase then cuts off the tail.
		siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
		_FatherCluster = nullptr;
	}
	for (CCluster *child : _ChildClusters)
	{
		// A child that meanwhile names another father keeps that link.
		if (child != nullptr && child->_FatherCluster == this)
			child->_FatherCluster = nullptr;
	}
	std::vector<CCluster *>().swap(_ChildClusters);
}

void CCluster::serialize(KVMISC::IStream &f)
{
	const uint32_t version = f.serializeVersion(1, "cluster");
	// Version 0 has no name field, so reading such a record leaves _Name as it was.
	if (version >= 1)
		f.serializeValue(_Name, "name");
	f.serializeContainer(_Volume, "volume");
	f.serializeValue(_BBox, "box");
	f.serializeValue(_ClusterFlag0, "flags[0]");
	f.serializeValue(_ClusterFlag1, "flags[1]");
	// Only reading resets the working copies; writing stores _Volume and _BBox and leaves the
	// working ones alone.
	if (f.isInput())
	{
		_WorkingVolume = _Volume;
		_WorkingBBox = _BBox;
	}
}

bool CCluster::sameRecord(const CCluster &o) const
{
	return _Name == o._Name && _ClusterFlag0 == o._ClusterFlag0 && _ClusterFlag1 == o._ClusterFlag1 &&
	       _BBox == o._BBox && _Volume == o._Volume;
}

} // namespace KV3D
