// Writes a small instance group, reads it back and lists its shapes; then
// reads past the end of a stream and prints the source file of the warning
// that the library writes for the error.
#include <cstdio>
#include <string>

#include "3d/instance_group.h"
#include "misc/common.h"
#include "misc/debug.h"
#include "misc/displayer.h"
#include "misc/log.h"
#include "misc/mem_stream.h"

namespace {

class CFileOfLine : public KVMISC::IDisplayer
{
public:
	CFileOfLine() : KVMISC::IDisplayer("CONSUMER") {}
	std::string File;

protected:
	void render(const KVMISC::CLineInfo &info, const char *) override
	{
		if (File.empty() && info.FileName != nullptr)
			File = info.FileName;
	}
};

} // namespace

int main()
{
	KV3D::CInstanceGroup group;
	group._Instances.resize(2);
	group._Instances[0].ShapeName = "tree.shape";
	group._Instances[1].ShapeName = "rock.shape";
	KVMISC::CMemStream out;
	group.serialize(out);

	KVMISC::CMemStream in(out.bytes());
	KV3D::CInstanceGroup loaded;
	loaded.serialize(in);
	std::printf("shapes %u", loaded.getInstanceCount());
	for (uint32_t i = 0; i < loaded.getInstanceCount(); ++i)
		std::printf(" %s", loaded.getInstance(i).ShapeName.c_str());
	std::printf("\n");

	KVMISC::setupDebug(nullptr, false);
	// Attached for the rest of the process, as displayers are.
	CFileOfLine *displayer = new CFileOfLine;
	KVMISC::WarningLog->attachDisplayer(displayer, false);
	try
	{
		KV3D::CInstanceGroup truncated;
		const std::vector<uint8_t> bytes = out.bytes();
		KVMISC::CMemStream cut(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8));
		truncated.serialize(cut);
	}
	catch (const KVMISC::Exception &)
	{
	}
	std::printf("warning from %s\n", displayer->File.c_str());
	return displayer->File.empty() ? 1 : 0;
}
