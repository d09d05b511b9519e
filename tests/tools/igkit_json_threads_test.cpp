// Large vectors of instances are written and read in blocks on several
// threads: the text, the group, its stored form and every refusal are those
// of one thread, whatever the blocks' edges cut.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ig/json_text_stream.h"
#include "ig/json_write.h"
#include "ig/parallel.h"
#include "ig/stored_form.h"

using KV3D::CInstanceGroup;

namespace {

// Blocks of two or three instances on 4 threads, or everything on this one.
struct CThreads
{
	explicit CThreads(bool parallel)
	{
		KVIG::parallelSettings().BlockBytes = parallel ? 600 : size_t(1) << 20;
		KVIG::parallelSettings().Threads = parallel ? 4 : 1;
	}
	~CThreads() { KVIG::parallelSettings() = KVIG::CParallelSettings(); }
};

void fillInstances(CInstanceGroup &g, size_t n)
{
	g._Instances.resize(n);
	for (size_t i = 0; i < n; ++i)
	{
		KV3D::CInstance &inst = g._Instances[i];
		inst.ShapeName = "shape_" + std::to_string(i % 13) + ".shape";
		inst.InstanceName = "inst_" + std::to_string(i);
		inst.Position = KVMISC::CVector(float(i), 0.5f * float(i), -1.0f);
		inst.ClusterIndices.assign(i % 4, static_cast<uint32_t>(i));
		inst.LightValue0 = static_cast<uint8_t>(i);
		inst.InstanceFlag = i % 3 == 0;
		inst.ParentIndex = static_cast<int32_t>(i) - 1;
	}
}

std::string dumpText(CInstanceGroup &group, bool parallel)
{
	CThreads threads(parallel);
	std::string text;
	EXPECT_TRUE(KVIG::writeGroupJson(group, CInstanceGroup::CurrentVersion, nullptr, [&text](const char *p, size_t n) {
		text.append(p, n);
		return true;
	}));
	return text;
}

// The stored bytes of what the text reads as, odd bool bytes included;
// empty when the quick road declines it. With dumped, the group's text
// again, with its stored form.
std::vector<uint8_t> readBack(const std::string &text, bool parallel, std::string *dumped = nullptr)
{
	CThreads threads(parallel);
	std::unique_ptr<CInstanceGroup> g(new CInstanceGroup());
	KVIG::CStoredForm form;
	uint32_t version = 0;
	if (!KVIG::groupFromJsonText(text.data(), text.size(), *g, version, &form))
		return {};
	if (dumped != nullptr)
	{
		EXPECT_TRUE(KVIG::writeGroupJson(*g, version, &form, [dumped](const char *p, size_t n) {
			dumped->append(p, n);
			return true;
		}));
	}
	return KVIG::storedFormBytes(*g, version, form);
}

std::string replacedAll(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
	return s;
}

std::string replacedOnce(std::string s, const std::string &from, const std::string &to)
{
	const size_t at = s.find(from);
	EXPECT_NE(at, std::string::npos) << from;
	if (at != std::string::npos)
		s.replace(at, from.size(), to);
	return s;
}

} // namespace

TEST(IgkitJsonThreads, BlocksGiveTheTextOfOneThread)
{
	for (size_t n : {1, 7, 8, 15, 100})
	{
		SCOPED_TRACE(std::to_string(n) + " instances");
		CInstanceGroup g;
		fillInstances(g, n);
		const std::string text = dumpText(g, false);
		EXPECT_EQ(dumpText(g, true), text);
		const std::vector<uint8_t> bytes = readBack(text, false);
		ASSERT_FALSE(bytes.empty());
		EXPECT_TRUE(readBack(text, true) == bytes);
	}
}

// Edits in several blocks, at their edges too: what one thread reads, the
// blocks read, and what it declines they decline.
TEST(IgkitJsonThreads, EditedBlocksReadAsOneThreadReadsThem)
{
	CInstanceGroup g;
	fillInstances(g, 100);
	const std::string text = dumpText(g, false);
	const std::string last = "\"name\": \"inst_99\"";
	struct CEdit
	{
		const char *What;
		std::string Text;
		bool Taken;
	};
	const std::vector<CEdit> edits = {
	    {"members left out in every block", replacedAll(text, "\"scale\": [1.0, 1.0, 1.0],\n", ""), true},
	    {"odd bool bytes in every block", replacedAll(text, "\"flag\": true", "\"flag\": 7"), true},
	    {"an unknown member in a later block", replacedOnce(text, "\"name\": \"inst_50\"", "\"name\": \"inst_50\", \"x\": 1"),
	     false},
	    {"a value out of range in the last block", replacedOnce(text, "\"parent\": 98", "\"parent\": 1e20"), false},
	    {"no comma between two blocks", replacedOnce(text, "},\n    {\n      \"lightValues\": [7,", "}\n    {\n      \"lightValues\": [7,"),
	     false},
	    {"an instance of no members opening a block", replacedOnce(text, "\n  ]\n}", ",\n    {}\n  ]\n}"), true},
	    {"the last element cut", text.substr(0, text.find(last)), false},
	};
	for (const CEdit &e : edits)
	{
		SCOPED_TRACE(e.What);
		std::string oneText, blocksText;
		const std::vector<uint8_t> one = readBack(e.Text, false, &oneText);
		EXPECT_EQ(!one.empty(), e.Taken);
		EXPECT_TRUE(readBack(e.Text, true, &blocksText) == one);
		// Written again with what the text stored (the odd bool bytes).
		EXPECT_EQ(blocksText, oneText);
	}
}
