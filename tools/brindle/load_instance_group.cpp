/*
 * Opens the file, lets a new group read itself from it, and gives up ownership only once the read
 * has succeeded.
 */
#include "tools/brindle/load_instance_group.h"

#include <memory>

#include "misc/common.h"
#include "misc/file.h"

KV3D::CInstanceGroup *loadInstanceGroup(const char *path)
{
	KVMISC::CIFile file;
	std::unique_ptr<KV3D::CInstanceGroup> group(new KV3D::CInstanceGroup());
	if (!file.open(path, false))
		return nullptr;
	try
	{
		group->serialize(file);
	}
	catch (const KVMISC::Exception &)
	{
		return nullptr;
	}
	return group.release();
}
