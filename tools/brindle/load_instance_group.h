// Loading of one instance group file for the brindle tool.
#pragma once

#include "3d/instance_group.h"

// Reads the group stored at path (a plain path, or an archive member when it
// contains "@"). Null when the file cannot be opened or read; the caller owns
// the group.
KV3D::CInstanceGroup *loadInstanceGroup(const char *path);
