#include "3d/instance_group.h"

#include "misc/common.h"

namespace KV3D {

CInstanceGroup::CInstanceGroup() : _GroupPosition(0, 0, 0), _GroupFlag(true)
{
	_SurfaceLighting.setOwner(this);
}

void CInstanceGroup::serialize(KVMISC::IStream &f)
{
	f.serializeCheck(CheckValue);
	const uint32_t version = f.serializeVersion(CurrentVersion, "group");

	if (version >= 5)
		f.serializeValue(_GroupFlag, "groupFlag");
	else if (f.isInput())
		_GroupFlag = true;

	if (version >= 4)
		f.serializeValue(_SurfaceLighting, "surfaceLighting");
	else if (f.isInput())
		_SurfaceLighting.clear();

	if (version >= 3)
		f.serializeValue(_PointLights, "pointLights");
	else if (f.isInput())
		_PointLights.clear();

	if (version >= 2)
		f.serializeValue(_GroupPosition, "groupPosition");

	if (version >= 1)
	{
		// Clusters are scene objects: one cluster is built and every element
		// is copied from it.
		f.serializeSequence(
			_Clusters,
			[this](size_t n) {
				std::vector<CCluster>().swap(_Clusters);
				_Clusters.resize(n, CCluster());
			},
			"clusters");
		f.serializeContainer(_Portals, "portals");
		serializeLinks(f);
	}

	f.serializeContainer(_Instances, "instances");
}

namespace {

// The structured form of the link table: the portals of each cluster, under
// "clusters" again; the other streams see none of it (Structured false). A
// node is closed only when its content was read: one left by an exception
// stays open, as the others do, so that the stream can tell where the
// reading stopped.
template <bool Structured>
void openNode(KVMISC::IStream &f, KVMISC::TXmlNode node, const char *name, bool endHeader = true)
{
	if constexpr (Structured)
	{
		if (name != nullptr)
			f.xmlFieldName(name);
		f.xmlBeginTypedNode(node);
		if (endHeader)
			f.xmlEndNodeHeader();
	}
}

// A vector's header ends after its count.
template <bool Structured>
void endHeader(KVMISC::IStream &f)
{
	if constexpr (Structured)
		f.xmlEndNodeHeader();
}

template <bool Structured>
void closeNode(KVMISC::IStream &f)
{
	if constexpr (Structured)
		f.xmlCloseNode();
}

} // namespace

void CInstanceGroup::serializeLinks(KVMISC::IStream &f)
{
	if (f.xmlMode())
		serializeLinksAs<true>(f);
	else
		serializeLinksAs<false>(f);
}

template <bool Structured>
void CInstanceGroup::serializeLinksAs(KVMISC::IStream &f)
{
	openNode<Structured>(f, KVMISC::TXmlNode::Links, "clusters");
	for (CCluster &cluster : _Clusters)
	{
		openNode<Structured>(f, KVMISC::TXmlNode::Element, nullptr);
		openNode<Structured>(f, KVMISC::TXmlNode::Vector, "portals", false);
		if (f.isInput())
		{
			uint32_t count = 0;
			f.serializeValue(count);
			endHeader<Structured>(f);
			// Every index takes four bytes: a count the stream cannot hold
			// is refused before anything is allocated.
			f.checkBytesLeft(uint64_t(count) * 4);
			cluster._ClusterPortals.assign(count, nullptr);
			for (uint32_t j = 0; j < count; ++j)
			{
				openNode<Structured>(f, KVMISC::TXmlNode::Element, nullptr);
				int32_t index = 0;
				f.serializeValue(index);
				if (index < 0 || static_cast<size_t>(index) >= _Portals.size())
					throw KVMISC::EInvalidDataStream(f);
				CPortal &portal = _Portals[static_cast<size_t>(index)];
				cluster._ClusterPortals[j] = &portal;
				portal.setCluster(&cluster);
				closeNode<Structured>(f);
			}
		}
		else
		{
			uint32_t count = static_cast<uint32_t>(cluster._ClusterPortals.size());
			f.serializeValue(count);
			endHeader<Structured>(f);
			for (const CPortal *portal : cluster._ClusterPortals)
			{
				openNode<Structured>(f, KVMISC::TXmlNode::Element, nullptr);
				int32_t index = portalIndex(portal);
				if (index < 0)
					throw KVMISC::EInvalidDataStream(f);
				f.serializeValue(index);
				closeNode<Structured>(f);
			}
		}
		closeNode<Structured>(f); // the portals
		closeNode<Structured>(f); // the cluster
	}
	closeNode<Structured>(f);
}

int32_t CInstanceGroup::portalIndex(const CPortal *portal) const
{
	if (portal == nullptr || _Portals.empty() || portal < _Portals.data() || portal >= _Portals.data() + _Portals.size())
		return -1;
	return static_cast<int32_t>(portal - _Portals.data());
}

bool CInstanceGroup::sameContent(const CInstanceGroup &o) const
{
	if (_Instances != o._Instances || !(_GroupPosition == o._GroupPosition) || _GroupFlag != o._GroupFlag ||
	    !_PointLights.sameRecord(o._PointLights) || !_SurfaceLighting.sameRecord(o._SurfaceLighting) ||
	    _Clusters.size() != o._Clusters.size() || _Portals.size() != o._Portals.size())
		return false;
	for (size_t i = 0; i < _Portals.size(); ++i)
	{
		const CPortal &a = _Portals[i], &b = o._Portals[i];
		if (a._Name != b._Name || !(a._Polygon == b._Polygon))
			return false;
	}
	for (size_t i = 0; i < _Clusters.size(); ++i)
	{
		const CCluster &a = _Clusters[i], &b = o._Clusters[i];
		if (!a.sameRecord(b) || a._ClusterPortals.size() != b._ClusterPortals.size())
			return false;
		for (size_t j = 0; j < a._ClusterPortals.size(); ++j)
		{
			if (portalIndex(a._ClusterPortals[j]) != o.portalIndex(b._ClusterPortals[j]))
				return false;
		}
	}
	return true;
}

} // namespace KV3D
