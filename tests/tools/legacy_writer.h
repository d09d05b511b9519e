// Writes an instance group in the byte layout of any group version 0 to 5,
// with its own byte writer: the tests' independent second opinion on the
// layouts that the records write, at every version.
#pragma once

#include <cstdint>
#include <vector>

#include "3d/instance_group.h"

namespace KVIG {

// The record versions written inside a group of one version. Each record
// takes the oldest form that a group of that version can hold: the instance
// record follows the group version (up to its newest, 4); clusters lose their
// name below group version 2, point lights their type and spot below group
// version 4, and surface cells their fourth value below group version 5.
struct CLegacyVersions
{
	uint32_t Group;
	uint32_t Instance;
	uint32_t Cluster;
	uint32_t Light;
	uint32_t Cell;
};

// The versions used for groupVersion (0 to 5).
CLegacyVersions legacyVersionsFor(uint32_t groupVersion);

// The bytes of group at groupVersion (0 to 5); the fields and sections that
// version lacks are left out. Raises std::invalid_argument for a version
// above 5, or for a cluster link that names no portal of the group.
std::vector<uint8_t> writeLegacyGroup(const KV3D::CInstanceGroup &group, uint32_t groupVersion);

} // namespace KVIG
