// build's quick road from the JSON text: it reads every dump as the text's
// document is read, and a text it takes (edited, damaged) gives the group the
// document gives, never another; what it cannot read that way it leaves to
// the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ig/group_load.h"
#include "ig/ig_json.h"
#include "ig/json_read.h"
#include "ig/json_write.h"
#include "ig/json_text_stream.h"
#include "ig/stored_form.h"

using KV3D::CInstanceGroup;

namespace {

std::string sourcePath(const std::string &relative) { return std::string(KV_SOURCE_DIR) + "/" + relative; }

std::string readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> fileBytes(const std::string &path)
{
	const std::string s = readFile(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

std::string dumpText(CInstanceGroup &group, uint32_t version)
{
	std::string text;
	EXPECT_TRUE(KVIG::writeGroupJson(group, version, nullptr, [&text](const char *p, size_t n) {
		text.append(p, n);
		return true;
	}));
	return text;
}

// What a reading gives: nothing (refused or declined), or the group's bytes
// at the version read, with the odd bool bytes noted.
struct CRead
{
	bool Ok = false;
	uint32_t Version = 0;
	std::vector<uint8_t> Bytes;
	size_t OddBools = 0;
};

CRead byText(const std::string &text)
{
	CRead r;
	std::unique_ptr<CInstanceGroup> g(new CInstanceGroup());
	KVIG::CStoredForm form;
	// A block of the text's size, with no terminator: a read past its end
	// is caught by the sanitizers.
	std::unique_ptr<char[]> exact(new char[text.size() + (text.empty() ? 1 : 0)]);
	std::copy(text.begin(), text.end(), exact.get());
	r.Ok = KVIG::groupFromJsonText(exact.get(), text.size(), *g, r.Version, &form);
	if (r.Ok)
	{
		r.Bytes = KVIG::libraryBytes(*g);
		r.OddBools = form.Bools.size();
	}
	return r;
}

CRead byDocument(const std::string &text)
{
	CRead r;
	KVIG::json j;
	std::string error;
	if (!KVIG::parseJson(text, j, error))
		return r;
	std::unique_ptr<CInstanceGroup> g(new CInstanceGroup());
	KVIG::CStoredForm form;
	try
	{
		KVIG::groupFromJson(j, *g, r.Version, &form);
		r.Bytes = KVIG::libraryBytes(*g);
		r.OddBools = form.Bools.size();
		r.Ok = true;
	}
	catch (const std::exception &)
	{
	}
	return r;
}

// The quick road takes text only when the document reads it the same way.
void expectNoOtherGroup(const std::string &text, const std::string &what)
{
	const CRead quick = byText(text);
	if (!quick.Ok)
		return;
	const CRead document = byDocument(text);
	ASSERT_TRUE(document.Ok) << what << ": taken, but the document refuses it";
	EXPECT_EQ(quick.Version, document.Version) << what;
	EXPECT_EQ(quick.OddBools, document.OddBools) << what;
	EXPECT_TRUE(quick.Bytes == document.Bytes) << what << ": another group than the document's";
}

std::vector<std::string> groupFiles()
{
	std::vector<std::string> files = {sourcePath("samples/village.ig")};
	for (int v = 0; v <= 5; ++v)
		files.push_back(sourcePath("samples/old/v" + std::to_string(v) + ".ig"));
	return files;
}

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
	const size_t at = s.find(from);
	EXPECT_NE(at, std::string::npos) << from;
	if (at != std::string::npos)
		s.replace(at, from.size(), to);
	return s;
}

void expectDamageGivesNoOtherGroup(const std::string &text)
{
	ASSERT_TRUE(byText(text).Ok);
	const char replacements[] = {'0', '"', ',', ']', '}', '['};
	for (size_t at = 0; at < text.size(); ++at)
	{
		expectNoOtherGroup(text.substr(0, at), "cut at byte " + std::to_string(at));
		std::string cut = text;
		cut.erase(at, 1);
		expectNoOtherGroup(cut, "byte " + std::to_string(at) + " dropped");
		for (char c : replacements)
		{
			std::string changed = text;
			if (changed[at] == c)
				continue;
			changed[at] = c;
			expectNoOtherGroup(changed, "byte " + std::to_string(at) + " made '" + std::string(1, c) + "'");
		}
		if (::testing::Test::HasFailure())
			return;
	}
}

} // namespace

TEST(IgkitJsonText, ReadsEveryDumpAsItsDocument)
{
	for (const std::string &file : groupFiles())
	{
		const KVIG::CLoadResult loaded = KVIG::loadGroupBytes(fileBytes(file), file, KVIG::ELoadMode::Fast);
		ASSERT_TRUE(loaded.ok()) << file;
		for (uint32_t v = 0; v <= CInstanceGroup::CurrentVersion; ++v)
		{
			SCOPED_TRACE(file + " at version " + std::to_string(v));
			const std::string text = dumpText(*loaded.Group, v);
			const CRead quick = byText(text);
			const CRead document = byDocument(text);
			ASSERT_TRUE(quick.Ok);
			ASSERT_TRUE(document.Ok);
			EXPECT_EQ(quick.Version, v);
			EXPECT_TRUE(quick.Bytes == document.Bytes);
		}
	}
}

// Edits a user makes by hand: those the quick road takes give the
// document's group; the others are left to the document (with its defaults
// and its messages).
TEST(IgkitJsonText, EditedTextsGiveTheDocumentsGroup)
{
	const std::string small = readFile(sourcePath("samples/old/small.json"));
	ASSERT_FALSE(small.empty());
	ASSERT_TRUE(byText(small).Ok);
	std::string manyMembers;
	for (int i = 0; i < 1000; ++i)
		manyMembers += "\"m" + std::to_string(i) + "\": 0, ";
	struct CEdit
	{
		const char *What;
		std::string Text;
		bool Taken;
	};
	const std::vector<CEdit> edits = {
	    {"members of a light in another order",
	     replaced(small, "\"name\": \"hall_lamp\",\n        \"type\": 1,", "\"type\": 1,\n        \"name\": \"hall_lamp\","),
	     true},
	    {"the version last", replaced(replaced(small, "\"version\": 5,\n", ""), "\n}", ",\n\"version\": 5\n}"), false},
	    {"no version", replaced(small, "\"version\": 5,\n", ""), true},
	    {"brackets, commas and quotes in names",
	     replaced(small, "\"hall_chair\"", "\"hall, [chair] {\\\"x\\\"} \\\\\""), true},
	    {"an odd bool byte", replaced(small, "\"groupFlag\": false", "\"groupFlag\": 7"), true},
	    {"a float as a string", replaced(small, "[0.5, 2.0]", "[\"inf\", 2.0]"), true},
	    {"a signalling NaN, bits kept", replaced(small, "[0.5, 2.0]", "[\"nan(0x7F800001)\", 2.0]"), true},
	    {"a cell of three values", replaced(small, "[100, 110, 120, 200]", "[100, 110, 120]"), true},
	    {"a member missing", replaced(small, "\"width\": 2,", ""), true},
	    {"an unknown member", replaced(small, "\"width\": 2,", "\"width\": 2, \"depth\": 3,"), false},
	    {"a member twice", replaced(small, "\"width\": 2,", "\"width\": 2, \"width\": 3,"), false},
	    {"many unknown members out of order", replaced(small, "\"width\": 2,", "\"height\": 2, " + manyMembers + "\"width\": 2,"),
	     false},
	    {"a \\u escape", replaced(small, "hall_lamp", "hall\\u005flamp"), true},
	    {"a pair of \\u escapes", replaced(small, "hall_lamp", "hall\\ud83d\\ude00lamp"), true},
	    {"a lone \\u surrogate", replaced(small, "hall_lamp", "hall\\ud83dlamp"), false},
	    {"a low \\u surrogate first", replaced(small, "hall_lamp", "hall\\ude00\\ud83dlamp"), false},
	    {"a \\u escape of three digits", replaced(small, "hall_lamp", "hall\\u05f"), false},
	    {"a byte above 0x7F", replaced(small, "hall_lamp", "hall\xc3\xa9lamp"), true},
	    {"broken UTF-8", replaced(small, "hall_lamp", "hall\xc3lamp"), false},
	    {"an overlong UTF-8 form", replaced(small, "hall_lamp", "hall\xc0\xaflamp"), false},
	    {"a surrogate in UTF-8", replaced(small, "hall_lamp", "hall\xed\xa0\x80lamp"), false},
	    {"a string given as bytes", replaced(small, "\"hall_lamp\"", "{\"bytes\": \"41\"}"), true},
	    {"bytes with another member", replaced(small, "\"hall_lamp\"", "{\"bytes\": \"41\", \"x\": 1}"), false},
	    {"bytes of an odd count of digits", replaced(small, "\"hall_lamp\"", "{\"bytes\": \"414\"}"), false},
	    {"bytes that are no hex digits", replaced(small, "\"hall_lamp\"", "{\"bytes\": \"4g\"}"), false},
	    {"a stored form", replaced(small, "\"version\": 5,", "\"version\": 5, \"recordVersions\": [],"), false},
	    {"an integer out of range", replaced(small, "\"type\": 1", "\"type\": 1e400"), false},
	    {"a fraction for an integer", replaced(small, "\"type\": 1", "\"type\": 1.5"), false},
	    {"an integral fraction for an integer", replaced(small, "\"type\": 1", "\"type\": 1.0e0"), true},
	    {"integers for floats", replaced(small, "[0.5, 2.0]", "[1, -2]"), true},
	    {"a float just past the largest", replaced(small, "[0.5, 2.0]", "[3.4028235e38, 2.0]"), true},
	    {"a float past the range", replaced(small, "[0.5, 2.0]", "[1e39, 2.0]"), false},
	    {"an unsigned integer past the signed range", replaced(small, "\"type\": 1", "\"type\": 9223372036854775808"),
	     false},
	    {"too few values", replaced(small, "[100, 110, 120, 200]", "[100, 110]"), false},
	    // Cells are read a whole grid at once, straight into the records.
	    {"cells of three and four values mixed", replaced(small, "[102, 112, 122, 202]", "[102, 112, 122]"), true},
	    {"a cell across lines", replaced(small, "[101, 111, 121, 201]", "[ 101 ,\n\t111,121 ,  201 ]"), true},
	    {"integral fractions for light values", replaced(small, "[101, 111, 121, 201]", "[101.0, 1.11e2, 121, 201]"),
	     true},
	    {"a light value past 255", replaced(small, "[101, 111, 121, 201]", "[101, 256, 121, 201]"), false},
	    {"a light value of ten digits", replaced(small, "[101, 111, 121, 201]", "[1234567890, 111, 121, 201]"), false},
	    {"a negative light value", replaced(small, "[101, 111, 121, 201]", "[-1, 111, 121, 201]"), false},
	    {"a light value with a leading zero", replaced(small, "[101, 111, 121, 201]", "[01, 111, 121, 201]"), false},
	    {"a light value as a string", replaced(small, "[101, 111, 121, 201]", "[\"101\", 111, 121, 201]"), false},
	    {"a cell of five values", replaced(small, "[103, 113, 123, 203]", "[103, 113, 123, 203, 1]"), false},
	    {"a cell as an object", replaced(small, "[103, 113, 123, 203]", "{\"0\": 103}"), false},
	    {"a comma after the last value", replaced(small, "[103, 113, 123, 203]", "[103, 113, 123, 203,]"), false},
	    {"too many values", replaced(small, "[5.0, 3.5, 4.0]", "[5.0, 3.5, 4.0, 1.0]"), false},
	    {"bytes after the document", small + "x", false},
	    {"spaces after the document", small + " \n\t", true},
	    {"cut short", small.substr(0, small.size() / 2), false},
	};
	for (const CEdit &e : edits)
	{
		SCOPED_TRACE(e.What);
		EXPECT_EQ(byText(e.Text).Ok, e.Taken);
		expectNoOtherGroup(e.Text, e.What);
	}
}

// Damage anywhere in the text: the text cut there, a byte dropped, or replaced by one that
// changes the structure; in a dump, and in a text written by hand in
// another order. Whatever the quick road takes, the document reads as the
// same group.
TEST(IgkitJsonText, DamagedTextsGiveTheDocumentsGroupOrNone)
{
	const KVIG::CLoadResult loaded =
	    KVIG::loadGroupBytes(fileBytes(sourcePath("samples/old/v5.ig")), "v5.ig", KVIG::ELoadMode::Fast);
	ASSERT_TRUE(loaded.ok());
	for (const std::string &text :
	     {dumpText(*loaded.Group, CInstanceGroup::CurrentVersion), readFile(sourcePath("samples/old/small.json"))})
		expectDamageGivesNoOtherGroup(text);
}

namespace {

// The JSON pointer of every member of every object below at: the members a
// reader may find left out. A map entry's "key" names the entry and stays.
void memberPointers(const KVIG::json &at, const std::string &path, std::vector<std::string> &out)
{
	if (at.is_object())
	{
		for (auto it = at.begin(); it != at.end(); ++it)
		{
			if (it.key() == "key")
				continue;
			out.push_back(path + "/" + it.key());
			memberPointers(it.value(), path + "/" + it.key(), out);
		}
	}
	else if (at.is_array())
	{
		for (size_t i = 0; i < at.size(); ++i)
			memberPointers(at[i], path + "/" + std::to_string(i), out);
	}
}

} // namespace

// Any one member of any record left out: both readers read the text, and
// give the same group (the portal table left out leaves links dangling: both
// refuse it).
TEST(IgkitJsonMembersLeftOut, AnyMemberGivesTheSameGroupFromBothReaders)
{
	const KVIG::json small = KVIG::json::parse(readFile(sourcePath("samples/old/small.json")));
	std::vector<std::string> pointers;
	memberPointers(small, "", pointers);
	ASSERT_GT(pointers.size(), 50u);
	for (const std::string &pointer : pointers)
	{
		SCOPED_TRACE(pointer);
		KVIG::json left = small;
		const size_t slash = pointer.rfind('/');
		left[KVIG::json::json_pointer(pointer.substr(0, slash))].erase(pointer.substr(slash + 1));
		// In the dump's layout, so that the quick reader meets the gap where
		// it reads in sequence.
		const std::string text = KVIG::prettyJson(left);
		const CRead quick = byText(text);
		const CRead document = byDocument(text);
		// Without the portal table, the clusters' links point past it.
		const bool valid = pointer != "/portals";
		EXPECT_EQ(document.Ok, valid);
		EXPECT_EQ(quick.Ok, valid);
		if (!document.Ok || !quick.Ok)
			continue;
		EXPECT_EQ(quick.Version, document.Version);
		EXPECT_TRUE(quick.Bytes == document.Bytes);
	}
}

// A record with its members left out is the constructed record, but for the
// read defaults the form states: no parent for an instance, a grid's size
// from its cells, a cell's fourth value 255.
TEST(IgkitJsonMembersLeftOut, RecordsTakeTheirConstructedValueOrTheFormsDefault)
{
	struct CCase
	{
		const char *What;
		const char *Text;
		std::function<void(CInstanceGroup &)> Expected;
	};
	const CCase cases[] = {
	    {"a group", "{}", [](CInstanceGroup &) {}},
	    {"a cluster with a name only", R"({"version":5,"clusters":[{"name":"a"}],"instances":[]})",
	     [](CInstanceGroup &g) {
		     g._Clusters.resize(1);
		     g._Clusters[0]._Name = "a";
	     }},
	    {"a cluster without portals, portals given", R"({"clusters":[{"name":"a"}, {"portals":[0]}],"portals":[{}]})",
	     [](CInstanceGroup &g) {
		     g._Clusters.resize(2);
		     g._Clusters[0]._Name = "a";
		     g._Portals.resize(1);
		     g._Clusters[1]._ClusterPortals.push_back(&g._Portals[0]);
		     g._Portals[0].setCluster(&g._Clusters[1]);
	     }},
	    {"a cluster", R"({"clusters":[{}]})", [](CInstanceGroup &g) { g._Clusters.resize(1); }},
	    {"a portal", R"({"portals":[{}]})", [](CInstanceGroup &g) { g._Portals.resize(1); }},
	    {"an instance", R"({"instances":[{}]})",
	     [](CInstanceGroup &g) {
		     g._Instances.resize(1);
		     g._Instances[0].ParentIndex = -1;
	     }},
	    {"an instance with a parent", R"({"instances":[{"parent":0}]})",
	     [](CInstanceGroup &g) { g._Instances.resize(1); }},
	    {"a light", R"({"pointLights":{"lights":[{}]}})",
	     [](CInstanceGroup &g) { g._PointLights._Lights.resize(1); }},
	    {"a name table entry", R"({"pointLights":{"nameTable":[{"key":"k"}]}})",
	     [](CInstanceGroup &g) { g._PointLights._NameTable["k"]; }},
	    {"a grid set", R"({"surfaceLighting":{"gridSets":[{"key":"g"}]}})",
	     [](CInstanceGroup &g) { g._SurfaceLighting._GridSets["g"]; }},
	    {"grids without width or height",
	     R"({"surfaceLighting":{"gridSets":[{"key":"g","grids":[{}, {"cells":[[1,2,3],[4,5,6,7]]},
	        {"width":1,"cells":[[1,2,3],[4,5,6]]}, {"height":2,"cells":[[1,2,3],[4,5,6]]}]}]}})",
	     [](CInstanceGroup &g) {
		     KV3D::CSurfaceGridSet &set = g._SurfaceLighting._GridSets["g"];
		     set.Grids.resize(4);
		     const uint32_t sizes[4][2] = {{0, 0}, {2, 1}, {1, 2}, {1, 2}};
		     for (uint32_t k = 0; k < 4; ++k)
		     {
			     KV3D::CSurfaceGrid &grid = set.Grids[k];
			     grid.Width = sizes[k][0];
			     grid.Height = sizes[k][1];
			     grid.Cells.resize(k == 0 ? 0 : 2);
			     for (uint32_t c = 0; c < grid.Cells.size(); ++c)
			     {
				     grid.Cells[c].LightValue0 = static_cast<uint8_t>(3 * c + 1);
				     grid.Cells[c].LightValue1 = static_cast<uint8_t>(3 * c + 2);
				     grid.Cells[c].LightValue2 = static_cast<uint8_t>(3 * c + 3);
				     grid.Cells[c].LightValue3 = 255;
			     }
		     }
		     set.Grids[1].Cells[1].LightValue3 = 7;
	     }},
	};
	for (const CCase &c : cases)
	{
		SCOPED_TRACE(c.What);
		std::unique_ptr<CInstanceGroup> expected(new CInstanceGroup());
		c.Expected(*expected);
		const std::vector<uint8_t> bytes = KVIG::libraryBytes(*expected);
		const CRead quick = byText(c.Text);
		const CRead document = byDocument(c.Text);
		EXPECT_TRUE(document.Ok);
		EXPECT_TRUE(quick.Ok);
		EXPECT_TRUE(!document.Ok || document.Bytes == bytes);
		EXPECT_TRUE(!quick.Ok || quick.Bytes == bytes);
	}
}

namespace {

// What readGroupJson gives for a text held in a block of its own size, with
// no terminator (a read past its end is caught by the sanitizers): the
// first instance's name and the group's bytes, or the error.
struct CEntryRead
{
	bool Ok = false;
	std::string Error;
	std::string FirstName;
	std::vector<uint8_t> Bytes;
};

CEntryRead byEntry(const std::string &text)
{
	CEntryRead r;
	std::unique_ptr<char[]> exact(new char[text.size() + (text.empty() ? 1 : 0)]);
	std::copy(text.begin(), text.end(), exact.get());
	uint32_t version = 0;
	KVIG::CStoredForm form;
	const std::unique_ptr<CInstanceGroup> g = KVIG::readGroupJson(exact.get(), text.size(), version, &form, r.Error);
	r.Ok = g != nullptr;
	if (r.Ok)
	{
		if (!g->_Instances.empty())
			r.FirstName = g->_Instances[0].InstanceName;
		r.Bytes = KVIG::libraryBytes(*g);
	}
	return r;
}

// A group of one instance named by the JSON string text (its quotes
// included, or a {"bytes"} object).
std::string namedInstance(const std::string &name)
{
	return "{\"instances\": [{\"name\": " + name + ", \"parent\": -1}]}";
}

} // namespace

// Every byte the string code treats apart, read by the reader alone: the
// name it gives, and the same name again from the dump of that group.
TEST(IgkitJsonText, NamesKeepEveryByte)
{
	struct CName
	{
		const char *What;
		std::string Json;
		std::string Bytes;
	};
	const std::vector<CName> names = {
	    {"plain", "\"hall\"", "hall"},
	    {"a backslash", "\"a\\\\b\"", "a\\b"},
	    {"a quote and a slash", "\"\\\"\\/\"", "\"/"},
	    {"\\b", "\"\\b\"", "\b"},
	    {"\\f", "\"\\f\"", "\f"},
	    {"\\n", "\"\\n\"", "\n"},
	    {"\\r", "\"\\r\"", "\r"},
	    {"\\t", "\"\\t\"", "\t"},
	    {"a zero byte", "\"a\\u0000b\"", std::string("a\0b", 3)},
	    {"other control bytes", "\"\\u0001\\u001f\\u001F\"", "\x01\x1f\x1f"},
	    {"0x7F raw and escaped", "\"\x7f\\u007f\"", "\x7f\x7f"},
	    {"a lone 0x80", "{\"bytes\": \"80\"}", "\x80"},
	    {"2-byte UTF-8", "\"\xc3\xa9\\u00e9\"", "\xc3\xa9\xc3\xa9"},
	    {"3-byte UTF-8", "\"\xe2\x82\xac\\u20AC\"", "\xe2\x82\xac\xe2\x82\xac"},
	    {"4-byte UTF-8 and a surrogate pair", "\"\xf0\x9f\x98\x80\\ud83d\\ude00\"", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
	    {"broken UTF-8 as bytes", "{\"bytes\": \"C328ff00\"}", std::string("\xc3\x28\xff\x00", 4)},
	    {"bytes, empty", "{\"bytes\": \"\"}", ""},
	};
	for (const CName &n : names)
	{
		SCOPED_TRACE(n.What);
		const CEntryRead r = byEntry(namedInstance(n.Json));
		ASSERT_TRUE(r.Ok) << r.Error;
		EXPECT_EQ(r.FirstName, n.Bytes);
		CInstanceGroup g;
		g._Instances.resize(1);
		g._Instances[0].ParentIndex = -1;
		g._Instances[0].InstanceName = n.Bytes;
		const CEntryRead back = byEntry(dumpText(g, CInstanceGroup::CurrentVersion));
		ASSERT_TRUE(back.Ok) << back.Error;
		EXPECT_EQ(back.FirstName, n.Bytes);
		EXPECT_TRUE(back.Bytes == KVIG::libraryBytes(g));
	}
}

// Damaged strings and keys: each is refused, with the message that names
// the place, and never read as another name.
TEST(IgkitJsonText, DamagedEscapesAreRefused)
{
	struct CDamage
	{
		const char *What;
		std::string Text;
		const char *Message;
	};
	const std::vector<CDamage> damages = {
	    {"a lone high surrogate", namedInstance("\"\\ud800\""), "byte "},
	    {"a lone low surrogate", namedInstance("\"\\udc00\""), "byte "},
	    {"a high surrogate before another escape", namedInstance("\"\\ud800\\u0041\""), "byte "},
	    {"an unknown escape", namedInstance("\"a\\q\""), "byte "},
	    {"a short \\u", namedInstance("\"\\u12\""), "byte "},
	    {"a raw control byte", namedInstance("\"a\x01\""), "byte "},
	    {"a raw 0x80", namedInstance("\"a\x80\""), "byte "},
	    {"a text that ends in a backslash", "{\"instances\": [{\"name\": \"a\\", "byte "},
	    {"a text that ends in an escaped quote", "{\"instances\": [{\"name\": \"a\\\"", "byte "},
	    {"odd hex", namedInstance("{\"bytes\": \"abc\"}"), "/instances/0/name/bytes: hex bytes must come in pairs"},
	    {"a bad hex digit", namedInstance("{\"bytes\": \"4g\"}"), "/instances/0/name/bytes: 'g' is not a hex digit"},
	    {"bytes beside another member", namedInstance("{\"bytes\": \"41\", \"x\": 1}"), "/instances/0/name/x: unknown member \"x\""},
	    {"a name table key escaped into one given before",
	     "{\"pointLights\": {\"nameTable\": [{\"key\": \"a\"}, {\"key\": \"\\u0061\"}]}}",
	     "/pointLights/nameTable/1/key: name table key \"a\" given twice"},
	    {"a grid set key as bytes, given before", "{\"surfaceLighting\": {\"gridSets\": [{\"key\": \"A\"}, {\"key\": {\"bytes\": \"41\"}}]}}",
	     "/surfaceLighting/gridSets/1/key: grid set key \"A\" given twice"},
	    {"an escaped member name that is unknown", "{\"instances\": [{\"n\\u0061me2\": \"x\"}]}",
	     "/instances/0/name2: unknown member \"name2\""},
	};
	for (const CDamage &d : damages)
	{
		SCOPED_TRACE(d.What);
		const CEntryRead r = byEntry(d.Text);
		EXPECT_FALSE(r.Ok) << r.FirstName;
		EXPECT_EQ(r.Error.rfind(d.Message, 0), 0u) << r.Error;
		EXPECT_FALSE(byDocument(d.Text).Ok);
	}
	// An escaped member name is the name it spells.
	const CEntryRead escaped = byEntry("{\"instances\": [{\"n\\u0061me\": \"hall\", \"parent\": -1}]}");
	ASSERT_TRUE(escaped.Ok) << escaped.Error;
	EXPECT_EQ(escaped.FirstName, "hall");
}
