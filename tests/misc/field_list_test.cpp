// A record's field list, its older versions and its fast reading all follow
// from its one serialize: a test-only record that gained a field in a new
// version shows what a layout change touches and what follows by itself.
#include "misc/field_list.h"

#include <gtest/gtest.h>

#include "marker_record.h"
#include "misc/mem_stream.h"
#include "windowless_stream.h"

using namespace KVMISC;

namespace {

using KVTEST::CMarker;

std::string listOf(const std::vector<CFieldInfo> &fields)
{
	std::string text;
	for (const CFieldInfo &f : fields)
		text += f.Path + ":" + fieldTypeName(f.Type) + " ";
	return text;
}

} // namespace

TEST(FieldList, ANewFieldFollowsIntoTheListTheOlderReadsAndTheWindow)
{
	EXPECT_EQ(listOf(fieldsOf<CMarker>()), "fade:float place[0]:float place[1]:float size:uint16 ");

	// Written in the newest version, read back through the window (a memory
	// stream) and through every call (a stream without window) alike.
	std::vector<CMarker> markers(300);
	for (size_t i = 0; i < markers.size(); ++i)
	{
		markers[i].PlaceX = float(i);
		markers[i].PlaceY = 2;
		markers[i].Size = static_cast<uint16_t>(i);
		markers[i].Fade = 0.5f * float(i);
	}
	CMemStream out;
	out.serializeContainer(markers);
	std::vector<CMarker> fast, slow;
	CMemStream in(out.bytes());
	in.serializeContainer(fast);
	KVTEST::CWindowlessStream windowless(out.bytes());
	windowless.serializeContainer(slow);
	EXPECT_EQ(fast, markers);
	EXPECT_EQ(slow, markers);

	// A version 0 record keeps its read default for the new field.
	const std::vector<uint8_t> old = {1, 0, 0, 0, 0, // one element, version 0
	                                  0, 0, 128, 63, 0, 0, 0, 64, 7, 0};
	std::vector<CMarker> read;
	CMemStream oldIn(old);
	oldIn.serializeContainer(read);
	ASSERT_EQ(read.size(), 1u);
	EXPECT_EQ(read[0].PlaceX, 1.0f);
	EXPECT_EQ(read[0].PlaceY, 2.0f);
	EXPECT_EQ(read[0].Size, 7);
	EXPECT_EQ(read[0].Fade, 0.0f);
}
