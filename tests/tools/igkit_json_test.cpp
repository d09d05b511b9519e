// igkit's JSON form as a stream and without loss: the streamed text is
// prettyJson's layout of its document; build of a dump gives the file's bytes
// back for every version, for records stored in other versions than their
// group's, for escaped version records and for odd bool bytes; a streamed
// output that fails leaves a regular target as it was; and the defaults of
// missing members make a valid group.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_write.h"
#include "ig/json_read.h"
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

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
	                                            static_cast<std::streamsize>(bytes.size()));
}

struct CRun
{
	int Status = -1;
	std::string Err;
};

CRun igkit(const std::string &args)
{
	const std::string command = std::string(IGKIT_EXE) + " " + args + " >/dev/null 2>err.txt </dev/null";
	const int status = std::system(command.c_str());
	CRun r;
	r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.Err = readFile("err.txt");
	return r;
}

// dump, then build at the dump's own version: the bytes of path again.
void expectRoundTrip(const std::string &path)
{
	SCOPED_TRACE(path);
	ASSERT_EQ(igkit("dump '" + path + "' -o rt.json").Status, 0);
	const CRun built = igkit("build rt.json -o rt.ig");
	ASSERT_EQ(built.Status, 0) << built.Err;
	EXPECT_EQ(built.Err, "");
	EXPECT_EQ(fileBytes("rt.ig"), fileBytes(path));
}

std::vector<std::string> samples()
{
	return {"samples/village.ig", "samples/old/v0.ig", "samples/old/v1.ig", "samples/old/v2.ig",
	        "samples/old/v3.ig",  "samples/old/v4.ig", "samples/old/v5.ig"};
}

std::vector<std::string> corpus()
{
	std::vector<std::string> files;
	const std::string folder = sourcePath("fuzz/corpus");
	if (DIR *d = opendir(folder.c_str()))
	{
		while (dirent *e = readdir(d))
		{
			if (e->d_name[0] != '.')
				files.push_back(folder + "/" + e->d_name);
		}
		closedir(d);
	}
	return files;
}

std::string streamedText(const CInstanceGroup &g, uint32_t version, const IGKIT::CStoredForm *form)
{
	std::string text;
	EXPECT_TRUE(IGKIT::writeGroupJson(g, version, form, [&text](const char *p, size_t n) {
		text.append(p, n);
		return true;
	}));
	return text;
}

// A group with one of every record, for the hand-made stored forms.
void fillGroup(CInstanceGroup &g)
{
	g._Instances.resize(2);
	for (KV3D::CInstance &in : g._Instances)
	{
		in.ShapeName = "a.shape";
		in.Scale = KVMISC::CVector(1, 1, 1);
		in.ParentIndex = -1;
		in.InstanceFlag = true;
		in.LightFlag0 = true;
		in.LightValue3 = 255;
	}
	g._Portals.resize(1);
	g._Clusters.resize(1);
	g._Clusters[0]._Name = "hall";
	g._Clusters[0]._ClusterFlag1 = true;
	g._Clusters[0]._ClusterPortals.push_back(&g._Portals[0]);
	g._Portals[0].setCluster(&g._Clusters[0]);
	g._PointLights._Lights.resize(1);
	g._PointLights._Lights[0]._Name = "lamp";
	g._SurfaceLighting._GridSets["floor"].Grids.resize(1);
}

// The significant digits of a number's text: no sign, point, exponent, or
// leading and trailing zeros.
std::string significantDigits(const std::string &text)
{
	std::string digits;
	for (char c : text.substr(0, text.find_first_of("eE")))
	{
		if (c >= '0' && c <= '9' && !(digits.empty() && c == '0'))
			digits += c;
	}
	while (!digits.empty() && digits.back() == '0')
		digits.pop_back();
	return digits;
}

} // namespace

// A float's text has the fewest digits that read back, through the double a
// JSON parser makes, as the same float, and the json library's shape of a
// number ("1.0", "0.001", "1e-05", "1.5e+20"): the library's own text of
// that double wherever the library finds as few digits. Powers of two, large
// integers, subnormals and a spread of bit patterns; then texts that the
// library's double text made longer.
TEST(IgkitJsonStream, FloatTextIsTheShortestThatReadsBack)
{
	std::vector<uint32_t> patterns = {0x00000000u, 0x80000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu,
	                                  0x4EC16C27u, 0xD08B3214u, 0x3F800000u, 0x3DCCCCCDu, 0x4B800001u, 0xCF000000u,
	                                  0x4B7FFFFFu, 0xCB800000u, 0x38D1B717u, 0x3727C5ACu, 0x5A0E1BCAu, 0x58635FA9u,
	                                  0x15AE43FDu, 0x95AE43FDu, 0x15AE43FEu};
	uint32_t x = 12345;
	for (int i = 0; i < 200000; ++i)
	{
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		patterns.push_back(i % 4 == 0 ? (x & 0xFF800000u) | (x & 0xFF) : x);
	}
	for (uint32_t bits : patterns)
	{
		float f;
		std::memcpy(&f, &bits, 4);
		if (std::isnan(f) || std::isinf(f))
			continue;
		char buffer[48];
		const std::string text(buffer, IGKIT::floatJsonText(f, buffer));
		const float back = static_cast<float>(std::strtod(text.c_str(), nullptr));
		ASSERT_EQ(std::memcmp(&back, &bits, 4), 0) << text;
		char shortest[32];
		const char *end = std::to_chars(shortest, shortest + sizeof shortest, f, std::chars_format::scientific).ptr;
		// The float's own shortest, unless a double makes it a neighbour.
		const std::string own(static_cast<const char *>(shortest), end);
		if (static_cast<float>(std::strtod(own.c_str(), nullptr)) == f)
		{
			ASSERT_EQ(significantDigits(text), significantDigits(own)) << text;
		}
		else
		{
			ASSERT_GT(significantDigits(text).size(), significantDigits(own).size()) << text;
			ASSERT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
		}
		const std::string library = IGKIT::json(std::strtod(text.c_str(), nullptr)).dump();
		if (significantDigits(library).size() == significantDigits(text).size())
		{
			ASSERT_EQ(text, library) << std::hex << bits;
		}
	}
	const struct
	{
		uint32_t Bits;
		const char *Text;
	} shorter[] = {
	    // Was "1.26217745e-29": the nearest 8 digits do not read back, others do.
	    {0x0F800000u, "1.2621775e-29"},
	    {0x6B000000u, "1.5474251e+26"},
	    // Were "2.3611832000000001e+21", "1.1622588999999999e+20": the
	    // library's text of the double had more digits than it needs.
	    {0x63000000u, "2.3611832e+21"},
	    {0x60C99EAAu, "1.1622589e+20"},
	    // The float's own shortest, "7.038531e-26", reads through a double
	    // as its neighbour: the fewest digits that read back both ways.
	    {0x15AE43FDu, "7.0385307e-26"},
	    {0x3F800000u, "1.0"},
	    {0x80000000u, "-0.0"},
	    {0x38D1B717u, "0.0001"},
	    {0x3727C5ACu, "1e-05"},
	};
	for (const auto &c : shorter)
	{
		float f;
		std::memcpy(&f, &c.Bits, 4);
		char buffer[48];
		EXPECT_EQ(std::string(buffer, IGKIT::floatJsonText(f, buffer)), c.Text) << std::hex << c.Bits;
	}
}

// Every byte the string writer treats apart, in instance names through dump
// and build: the exact text written and the bytes read back.
TEST(IgkitJsonStream, NamesKeepEveryByte)
{
	const struct
	{
		std::string Name;
		std::string Text;
	} cases[] = {
	    {"back\\slash", R"("back\\slash")"},
	    {"a \"quote\"", R"("a \"quote\"")"},
	    {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
	    {std::string("nul\0one\x01unit\x1f", 13), R"("nul\u0000one\u0001unit\u001f")"},
	    {"del\x7f", "\"del\x7f\""},
	    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
	    {"lone\x80", "{\n        \"bytes\": \"6c6f6e6580\"\n      }"},
	    {"\xc3", "{\n        \"bytes\": \"c3\"\n      }"},
	    {"\xc3\x41", "{\n        \"bytes\": \"c341\"\n      }"},
	    {"\xe2\x82", "{\n        \"bytes\": \"e282\"\n      }"},
	    {"\xc0\xaf", "{\n        \"bytes\": \"c0af\"\n      }"},
	    {"\xe0\x80\xaf", "{\n        \"bytes\": \"e080af\"\n      }"},
	    {"\xed\xa0\x80", "{\n        \"bytes\": \"eda080\"\n      }"},
	    {"\xf4\x90\x80\x80", "{\n        \"bytes\": \"f4908080\"\n      }"},
	};
	CInstanceGroup g;
	for (const auto &c : cases)
	{
		KV3D::CInstance in;
		in.InstanceName = c.Name;
		in.ShapeName = "a.shape";
		in.ParentIndex = -1;
		g._Instances.push_back(in);
	}
	const std::string text = streamedText(g, 5, nullptr);
	uint32_t version = 0;
	std::string error;
	const std::unique_ptr<CInstanceGroup> back = IGKIT::readGroupJson(text.data(), text.size(), version, nullptr, error);
	ASSERT_NE(back, nullptr) << error;
	ASSERT_EQ(back->_Instances.size(), g._Instances.size());
	for (size_t i = 0; i < g._Instances.size(); ++i)
	{
		SCOPED_TRACE(cases[i].Text);
		EXPECT_NE(text.find("\"name\": " + cases[i].Text + ",\n      \"flag\""), std::string::npos);
		EXPECT_EQ(back->_Instances[i].InstanceName, cases[i].Name);
	}
}

// parseJson's quick reader makes the documents the json library's parser
// makes, and leaves it what it declines: number kinds and limits, escapes,
// repeated members, deep nesting, syntax errors.
TEST(IgkitJsonParse, QuickReaderAgreesWithTheLibrary)
{
	const std::string deep = std::string(300, '[') + std::string(300, ']');
	// Objects larger than the quick reader compares pair by pair: unique
	// members, and the first one given again near the end.
	std::string wide = "{";
	for (int i = 0; i < 100; ++i)
		wide += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
	const std::string wideRepeat = wide + "\"m0\": -1, \"z\": 0}";
	wide += "\"z\": 0}";
	const std::string texts[] = {
	    wide,
	    wideRepeat,
	    R"({"a": 1, "b": -1, "c": -0, "d": 0.5, "e": -0.0, "f": 1e3, "g": 1E-2, "h": 18446744073709551615})",
	    R"([18446744073709551616, -9223372036854775808, -9223372036854775809, 1e-400, 123456789012345678901234])",
	    R"({"s": "a\"b\\c\/d\b\f\n\r\t", "u": "\u00e9\ud83d\ude00", "raw": "caf)" "\xc3\xa9" R"("})",
	    R"({"k": 1, "k": 2, "j": [true, false, null]})",
	    R"( { "x" : [ ] , "y" : { } } )",
	    deep,
	    // Strings: every escape, UTF-8 at its edges, and what the library
	    // refuses of both.
	    R"(["\u0000\u001F\u007f\u00E9\uFFFF\uDBFF\uDFFF", "\ud800", "\udc00\ud800", "\ud800\u0041", "\u12"])",
	    "[\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
	    "[\"\xc3\"]", "[\"\xc0\xaf\"]", "[\"\xe0\x80\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]",
	    "[\"\xf8\x88\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xe2\x82\"]", "[\"a\x1f" "b\"]",
	    "{\"a\": 1,}", "[01]", "[1.]", "[-]", "{\"a\" 1}", "[\"\x01\"]", "tru", "[1] x", "", "1e400",
	};
	for (const std::string &text : texts)
	{
		SCOPED_TRACE(text);
		IGKIT::json quick, library;
		std::string quickError;
		const bool ok = IGKIT::parseJson(text, quick, quickError);
		try
		{
			library = IGKIT::json::parse(text);
			ASSERT_TRUE(ok) << quickError;
			EXPECT_EQ(quick.dump(), library.dump());
			EXPECT_EQ(quick, library);
		}
		catch (const IGKIT::json::exception &)
		{
			EXPECT_FALSE(ok);
			EXPECT_NE(quickError, "");
		}
	}
}

// The text written as the walk goes is prettyJson's layout of the same
// document, for every group that loads, held-back clusters included.
TEST(IgkitJsonStream, TextIsThePrettyLayoutOfItsDocument)
{
	std::vector<std::string> files = corpus();
	for (const std::string &s : samples())
		files.push_back(sourcePath(s));
	for (const std::string &file : files)
	{
		SCOPED_TRACE(file);
		IGKIT::CLoadResult r = IGKIT::loadGroupBytes(fileBytes(file), file, IGKIT::ELoadMode::Fast);
		if (!r.ok())
			continue;
		const std::string text = streamedText(*r.Group, static_cast<uint32_t>(r.Version), nullptr);
		EXPECT_EQ(text, IGKIT::prettyJson(IGKIT::json::parse(text)));
		EXPECT_EQ(IGKIT::groupToJson(*r.Group, static_cast<uint32_t>(r.Version)), IGKIT::json::parse(text));
	}
}

// Every sample in every version (made by build --version and by upgrade),
// and every corpus file that loads, comes back byte for byte.
TEST(IgkitJsonLossless, EveryVersionOfEverySampleRoundTrips)
{
	for (const std::string &sample : samples())
	{
		ASSERT_EQ(igkit("dump " + sourcePath(sample) + " -o s.json").Status, 0);
		for (int v = 0; v <= 5; ++v)
		{
			const std::string file = "s_v" + std::to_string(v) + ".ig";
			ASSERT_EQ(igkit("build s.json -o " + file + " --version " + std::to_string(v)).Status, 0);
			expectRoundTrip(file);
			ASSERT_EQ(igkit("upgrade " + file + " -o up.ig").Status, 0);
			expectRoundTrip("up.ig");
		}
	}
	// Repeated map keys and bytes after the last instance are what a group
	// cannot hold: such files are not expected back.
	for (const std::string &file : corpus())
	{
		const IGKIT::CLoadResult r = IGKIT::loadGroupBytes(fileBytes(file), file, IGKIT::ELoadMode::Tracked);
		bool held = r.ok();
		for (const IGKIT::CLoadNote &n : r.Notes)
			held = held && n.Code != "IG150" && n.Code != "IG154";
		if (held)
			expectRoundTrip(file);
	}
}

// Records stored in other versions than their group's version gives them,
// escaped version records and bool bytes other than 0 and 1: the dump says
// so, and build writes them again.
TEST(IgkitJsonLossless, StoredFormsComeBack)
{
	struct CCase
	{
		const char *What;
		uint32_t GroupVersion;
		std::vector<IGKIT::CStoredForm::CVersion> Versions;
	};
	const std::vector<CCase> cases = {
	    {"a newest instance in a version 0 group", 0, {{"instance", 1, 4, false}}},
	    {"a named cluster and an older instance in a version 1 group", 1, {{"cluster", 0, 1}, {"instance", 0, 0}}},
	    {"a typed light in a version 3 group", 3, {{"point light", 0, 1}}},
	    {"a four-value cell in a version 4 group", 4, {{"surface cell", 1, 1}}},
	    {"older records of every kind in a version 5 group", 5,
	     {{"surface cell", 0, 0}, {"point light", 0, 0}, {"cluster", 0, 0}, {"instance", 1, 2}}},
	    {"escaped version records", 5, {{"group", 0, 5, true}, {"portal", 0, 0, true}, {"instance", 0, 3, true}}},
	};
	for (const CCase &c : cases)
	{
		SCOPED_TRACE(c.What);
		CInstanceGroup g;
		fillGroup(g);
		g._SurfaceLighting._GridSets["floor"].Grids[0].Cells.resize(2);
		g._SurfaceLighting._GridSets["floor"].Grids[0].Width = 2;
		g._SurfaceLighting._GridSets["floor"].Grids[0].Height = 1;
		IGKIT::CStoredForm form;
		form.Versions = c.Versions;
		const std::vector<uint8_t> bytes = IGKIT::storedFormBytes(g, c.GroupVersion, form);
		ASSERT_NE(bytes, IGKIT::libraryBytes(g, c.GroupVersion)) << "the form changes nothing";
		ASSERT_TRUE(IGKIT::loadGroupBytes(bytes, "hand", IGKIT::ELoadMode::Fast).ok());
		writeBytes("hand.ig", bytes);
		expectRoundTrip("hand.ig");
	}

	// Odd bool bytes in every record that stores bools, as integers.
	CInstanceGroup g;
	fillGroup(g);
	IGKIT::CStoredForm form;
	form.Bools[&g._GroupFlag] = 2;
	form.Bools[&g._Instances[1].InstanceFlag] = 0x80;
	form.Bools[&g._Instances[0].LightFlag0] = 255;
	form.Bools[&g._Clusters[0]._ClusterFlag1] = 7;
	const std::vector<uint8_t> bytes = IGKIT::storedFormBytes(g, 5, form);
	ASSERT_EQ(bytes[5], 2) << "the group flag byte";
	writeBytes("bools.ig", bytes);
	expectRoundTrip("bools.ig");
	ASSERT_EQ(igkit("dump bools.ig -o bools.json").Status, 0);
	const IGKIT::json j = IGKIT::json::parse(readFile("bools.json"));
	EXPECT_EQ(j["groupFlag"], 2);
	EXPECT_EQ(j["instances"][1]["flag"], 128);
	EXPECT_EQ(j["instances"][0]["lightFlags"], IGKIT::json::parse("[255, false, false]"));
	EXPECT_EQ(j["clusters"][0]["flags"], IGKIT::json::parse("[false, 7]"));
	EXPECT_EQ(j.find("recordVersions"), j.end());
}

// What the dump writes of a stored form, and what build refuses of it.
TEST(IgkitJsonLossless, RecordVersionsMember)
{
	CInstanceGroup g;
	fillGroup(g);
	IGKIT::CStoredForm form;
	form.Versions = {{"group", 0, 5, true}, {"instance", 1, 2, false}};
	writeBytes("rv.ig", IGKIT::storedFormBytes(g, 5, form));
	ASSERT_EQ(igkit("dump rv.ig -o rv.json").Status, 0);
	const IGKIT::json j = IGKIT::json::parse(readFile("rv.json"));
	EXPECT_EQ(j.begin().key(), "version");
	EXPECT_EQ(j["recordVersions"], IGKIT::json::parse(R"([{"kind": "group", "index": 0, "version": 5, "escaped": true},
	                                                      {"kind": "instance", "index": 1, "version": 2}])"));

	struct CCase
	{
		const char *Json;
		const char *Message;
	};
	const CCase cases[] = {
	    {R"({"recordVersions": {}})", "/recordVersions: must be an array, but is object"},
	    {R"({"recordVersions": [{"kind": "instance", "index": 0}]})",
	     "/recordVersions/0: a record version needs its \"kind\", \"index\" and \"version\""},
	    {R"({"recordVersions": [{"kind": "instance", "index": -1, "version": 2}]})",
	     "/recordVersions/0/index: integer -1 is out of range 0 to 4294967295"},
	    {R"({"recordVersions": [{"kind": 3, "index": 0, "version": 2}]})",
	     "/recordVersions/0/kind: must be a string, but is number"},
	    {R"({"recordVersions": [{"kind": "instance", "index": 0, "version": 2, "escape": true}]})",
	     "/recordVersions/0/escape: unknown member \"escape\""},
	};
	for (const CCase &c : cases)
	{
		SCOPED_TRACE(c.Json);
		std::ofstream("bad.json") << c.Json;
		const CRun r = igkit("build bad.json -o bad.ig");
		EXPECT_EQ(r.Status, IGKIT::StatusBadData);
		EXPECT_EQ(r.Err, std::string("igkit: bad.json: ") + c.Message + "\n");
	}
}

// A streamed output that fails, or whose producer throws, leaves a regular
// target as it was and no temporary file beside it.
TEST(IgkitJsonStream, FailedStreamLeavesTheTargetAlone)
{
	mkdir("out_dir", 0777);
	std::ofstream("out_dir/target") << "old";
	auto leftovers = [] {
		int n = 0;
		if (DIR *d = opendir("out_dir"))
		{
			while (dirent *e = readdir(d))
				n += std::string(e->d_name).rfind(".target.", 0) == 0;
			closedir(d);
		}
		return n;
	};
	std::string reason;
	EXPECT_FALSE(IGKIT::writeOutput(
	    "out_dir/target", [](const IGKIT::TTextWriter &write) { return write("new", 3) && false; }, reason));
	EXPECT_EQ(readFile("out_dir/target"), "old");
	EXPECT_EQ(leftovers(), 0);
	EXPECT_THROW(IGKIT::writeOutput(
	                 "out_dir/target",
	                 [](const IGKIT::TTextWriter &write) -> bool {
		                 write("new", 3);
		                 throw std::logic_error("walk");
	                 },
	                 reason),
	             std::logic_error);
	EXPECT_EQ(readFile("out_dir/target"), "old");
	EXPECT_EQ(leftovers(), 0);
	EXPECT_TRUE(IGKIT::writeOutput(
	    "out_dir/target", [](const IGKIT::TTextWriter &write) { return write("ne", 2) && write("w", 1); }, reason));
	EXPECT_EQ(readFile("out_dir/target"), "new");

	// A device that refuses the writes: one line and status 73.
	const CRun full = igkit("dump " + sourcePath("samples/village.ig") + " -o /dev/full");
	EXPECT_EQ(full.Status, IGKIT::StatusCannotWrite);
	EXPECT_EQ(full.Err, "igkit: /dev/full: cannot write: No space left on device\n");
}

// The texts dump writes and the bytes build writes for the samples do not
// move: the dumps are known by their length and FNV-1a hash, and the
// samples' sources build to the committed files in every version.
TEST(IgkitJsonLossless, SampleDumpsAndBuildsKeepTheirBytes)
{
	const struct
	{
		const char *File;
		size_t Size;
		uint64_t Hash;
	} dumps[] = {
	    {"samples/village.ig", 28898, 0x57ef6b36006ff9f0u}, {"samples/old/v0.ig", 1218, 0x4d2ea409c31d8b34u},
	    {"samples/old/v1.ig", 1885, 0x5547f685a649865eu},   {"samples/old/v2.ig", 1930, 0x415d46299c008386u},
	    {"samples/old/v3.ig", 3088, 0xc92e0eafb12605abu},   {"samples/old/v4.ig", 3435, 0xd061b3662011d279u},
	    {"samples/old/v5.ig", 3436, 0xaaf3845faff4cf9bu},
	};
	for (const auto &d : dumps)
	{
		SCOPED_TRACE(d.File);
		ASSERT_EQ(igkit("dump " + sourcePath(d.File) + " -o dump.json").Status, 0);
		const std::string text = readFile("dump.json");
		uint64_t hash = 0xcbf29ce484222325u;
		for (unsigned char c : text)
			hash = (hash ^ c) * 0x100000001b3u;
		EXPECT_EQ(text.size(), d.Size);
		EXPECT_EQ(hash, d.Hash);
	}
	const struct
	{
		const char *Source;
		std::string Options;
		const char *Built;
	} builds[] = {
	    {"samples/village.json", "", "samples/village.ig"},
	    {"samples/old/small.json", "", "samples/old/v5.ig"},
	    {"samples/old/small.json", "--version 0", "samples/old/v0.ig"},
	    {"samples/old/small.json", "--version 1", "samples/old/v1.ig"},
	    {"samples/old/small.json", "--version 2", "samples/old/v2.ig"},
	    {"samples/old/small.json", "--version 3", "samples/old/v3.ig"},
	    {"samples/old/small.json", "--version 4", "samples/old/v4.ig"},
	};
	for (const auto &b : builds)
	{
		SCOPED_TRACE(b.Built);
		ASSERT_EQ(igkit("build " + sourcePath(b.Source) + " " + b.Options + " -o built.ig").Status, 0);
		EXPECT_EQ(fileBytes("built.ig"), fileBytes(sourcePath(b.Built)));
	}
}

// Members left out take defaults that make a valid group: no parent, and a
// grid's missing width or height from its cells.
TEST(IgkitJsonDefaults, MissingMembersMakeAValidGroup)
{
	std::ofstream("min.json") << R"({"instances": [{"shape": "a.shape", "scale": [1, 1, 1]},
	                                              {"shape": "b.shape", "scale": [1, 1, 1]}],
	  "surfaceLighting": {"gridSets": [{"key": "g", "grids": [
	    {"cells": [[1, 2, 3], [4, 5, 6], [7, 8, 9]]},
	    {"width": 1, "cells": [[1, 2, 3], [4, 5, 6]]},
	    {"height": 2, "cells": [[1, 2, 3], [4, 5, 6]]}]}]}})";
	ASSERT_EQ(igkit("build min.json -o min.ig").Status, 0);
	const CRun check = igkit("check min.ig");
	EXPECT_EQ(check.Status, 0) << check.Err;
	IGKIT::CLoadResult r = IGKIT::loadGroupBytes(fileBytes("min.ig"), "min.ig", IGKIT::ELoadMode::Fast);
	ASSERT_TRUE(r.ok());
	EXPECT_EQ(r.Group->_Instances[0].ParentIndex, -1);
	EXPECT_EQ(r.Group->_Instances[1].ParentIndex, -1);
	const KV3D::CSurfaceGridSet &set = r.Group->_SurfaceLighting._GridSets.at("g");
	EXPECT_EQ(set.Grids[0].Width, 3u);
	EXPECT_EQ(set.Grids[0].Height, 1u);
	EXPECT_EQ(set.Grids[1].Height, 2u);
	EXPECT_EQ(set.Grids[2].Width, 1u);
}
