// igkit as a gate in a build: a file that cannot be checked is never hidden by
// check's options, every JSON report stays JSON whatever bytes its names hold,
// memory that runs out is the tool's own failure, keys stored out of order are
// noted, and diff keeps records of one repeated name apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "misc/mem_stream.h"
#include "test_files.h"
#include "ig/check.h"
#include "tools/igkit/common.h"
#include "ig/ig_json.h"
#include "ig/json_read.h"

using KV3D::CInstanceGroup;
using KVTEST::readFile;

namespace {

struct CRun
{
	int Status = -1;
	std::string Out, Err;
};

// Runs igkit with args (no shell: names may hold any byte) in the working
// directory, with standard input from /dev/null and at most addressSpace
// bytes of address space when given.
CRun igkit(const std::vector<std::string> &args, rlim_t addressSpace = RLIM_INFINITY)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(IGKIT_EXE));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid == 0)
	{
		const int in = open("/dev/null", O_RDONLY);
		const int out = open("gate.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		const int err = open("gate.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		if (addressSpace != RLIM_INFINITY)
		{
			const rlimit limit = {addressSpace, addressSpace};
			setrlimit(RLIMIT_AS, &limit);
		}
		execv(IGKIT_EXE, argv.data());
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CRun r;
	r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	r.Out = readFile("gate.out");
	r.Err = readFile("gate.err");
	return r;
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream(path, std::ios::binary)
	    .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> fileBytes(const std::string &path)
{
	const std::string text = readFile(path);
	return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> bytesOf(const IGKIT::json &j)
{
	CInstanceGroup g;
	uint32_t version = 0;
	IGKIT::groupFromJson(j, g, version);
	return IGKIT::libraryBytes(g);
}

const std::string Village = std::string(KV_SOURCE_DIR) + "/samples/village.ig";

size_t count(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		++n;
	return n;
}

} // namespace

// A missing file and a cut one stay errors under every filter the options
// have, from the command line or a configuration; the clean file beside
// them and the other codes are still filtered as asked.
TEST(IgkitGate, FilesThatCannotBeCheckedSurviveEveryFilter)
{
	std::vector<uint8_t> cut = fileBytes(Village);
	cut.resize(cut.size() - 2);
	writeBytes("cut.ig", cut);
	IGKIT::json warned = IGKIT::json::parse(R"({"instances": [{"shape": "a", "scale": [0, 1, 1]}]})");
	writeBytes("warn.ig", bytesOf(warned));
	std::ofstream("only.json") << R"({"only": ["IG113"]})";
	std::ofstream("ignore.json") << R"({"ignore": ["IG001", "IG004"]})";
	std::ofstream("off.json") << R"({"severity": {"IG001": "off", "IG004": "note"}})";
	const std::string missingLine = "missing.ig: error IG001: cannot read the file: No such file or directory\n";
	const std::string cutLine = "cut.ig:7262: error IG004: the file ends inside a record [instances[49].parent]\n";
	const std::vector<std::vector<std::string>> filters = {
	    {},
	    {"--only", "IG113"},
	    {"--ignore", "IG001,IG004"},
	    {"--severity", "IG004=off", "--severity", "IG001=off"},
	    {"--severity", "IG004=warning", "--severity", "IG001=note"},
	    {"--config", "only.json"},
	    {"--config", "ignore.json"},
	    {"--config", "off.json"},
	    {"--max-issues", "0"},
	    {"--only", "IG113", "--max-issues", "0", "--all", "-j", "3"},
	};
	for (const std::vector<std::string> &filter : filters)
	{
		std::string named;
		for (const std::string &a : filter)
			named += a + " ";
		std::vector<std::string> args = {"check"};
		args.insert(args.end(), filter.begin(), filter.end());
		for (const char *file : {"missing.ig", "cut.ig", "warn.ig"})
			args.push_back(file);
		CRun r = igkit(args);
		EXPECT_EQ(r.Status, 2) << named;
		EXPECT_NE(r.Out.find(missingLine), std::string::npos) << named << r.Out;
		EXPECT_NE(r.Out.find(cutLine), std::string::npos) << named << r.Out;
		EXPECT_EQ(r.Err, "") << named;

		args.insert(args.begin() + 1, {"--format", "json"});
		r = igkit(args);
		EXPECT_EQ(r.Status, 2) << named;
		const IGKIT::json report = IGKIT::json::parse(r.Out);
		EXPECT_EQ(report["counts"]["error"], 2) << named;
		size_t loadErrors = 0;
		for (const IGKIT::json &f : report["findings"])
			loadErrors += f["severity"] == "error" && (f["code"] == "IG001" || f["code"] == "IG004");
		EXPECT_EQ(loadErrors, 2u) << named << r.Out;
	}
	// The other codes are still the options' to choose.
	EXPECT_EQ(igkit({"check", "--werror", "warn.ig"}).Status, 1);
	for (const std::vector<std::string> &quiet :
	     {std::vector<std::string>{"--ignore", "IG113"}, {"--severity", "IG113=note"}, {"--only", "IG120"}})
	{
		std::vector<std::string> args = {"check", "--werror"};
		args.insert(args.end(), quiet.begin(), quiet.end());
		args.push_back("warn.ig");
		EXPECT_EQ(igkit(args).Status, 0) << quiet[0];
	}
	// The same for a caller of the library.
	IGKIT::CCheckSettings s;
	s.Only = {"IG113"};
	s.Ignore = {"IG004", "IG001"};
	s.Severity["IG004"] = IGKIT::ESeverity::Note;
	const std::vector<IGKIT::CFinding> found = IGKIT::checkBytes(cut, "cut.ig", s);
	ASSERT_EQ(found.size(), 1u);
	EXPECT_EQ(found[0].Code, "IG004");
	EXPECT_EQ(found[0].Severity, IGKIT::ESeverity::Error);
	EXPECT_EQ(IGKIT::checkFile("missing.ig", s).size(), 1u);
}

// A file that fails at its first byte has the offset 0, in text and JSON.
TEST(IgkitGate, FailureAtTheFirstByteHasOffsetZero)
{
	struct CCase
	{
		const char *Bytes;
		size_t Size;
		const char *Code;
	} cases[] = {{"", 0, "IG004"}, {"GRP", 3, "IG004"}, {"GRPX\x05", 5, "IG002"}};
	for (const CCase &c : cases)
	{
		writeBytes("first.ig", std::vector<uint8_t>(c.Bytes, c.Bytes + c.Size));
		CRun r = igkit({"check", "first.ig"});
		EXPECT_EQ(r.Status, 2);
		EXPECT_EQ(r.Out.rfind(std::string("first.ig:0: error ") + c.Code + ": ", 0), 0u) << r.Out;
		r = igkit({"check", "--format", "json", "first.ig"});
		const IGKIT::json f = IGKIT::json::parse(r.Out)["findings"].at(0);
		EXPECT_EQ(f["code"], c.Code);
		EXPECT_TRUE(f["offset"].is_number_integer()) << r.Out;
		EXPECT_EQ(f["offset"], 0) << r.Out;
	}
}

TEST(IgkitGate, JsonTextEscapesWhatIsNotUtf8)
{
	const struct
	{
		std::string In, Out;
	} cases[] = {
	    {"plain", "plain"},
	    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
	    {"a\x01" "b\x7f", "a\x01" "b\x7f"}, // JSON escapes control bytes itself
	    {"\xff", "\\xff"},
	    {"x\xc3", "x\\xc3"},                         // a sequence cut by the end
	    {"\xc3(", "\\xc3("},                         // a lead byte without its follower
	    {"\xc0\xaf", "\\xc0\\xaf"},                  // overlong
	    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
	    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
	    {"\x80\xc3\xa9", "\\x80\xc3\xa9"},
	};
	for (const auto &c : cases)
	{
		EXPECT_EQ(IGKIT::jsonText(c.In), c.Out);
		EXPECT_NO_THROW(IGKIT::json(IGKIT::jsonText(c.In)).dump());
	}
}

// File names, labels and messages holding bytes that are not UTF-8: the
// reports of check, info and diff are whole JSON, and every such member a
// string with those bytes as \xNN.
TEST(IgkitGate, JsonReportsOfNamesThatAreNotUtf8)
{
	const std::string odd = "odd\xff.ig";
	IGKIT::json g = IGKIT::json::parse(R"({
	  "pointLights": {"lights": [{"name": "l0"}, {"name": "l0"}]},
	  "instances": [{"shape": "a.shape", "scale": [1, 1, 1], "parent": -1},
	                {"shape": "b.shape", "scale": [1, 1, 1], "parent": -1}]
	})");
	g["pointLights"]["lights"][0]["name"] = {{"bytes", "6cff"}};
	g["pointLights"]["lights"][1]["name"] = {{"bytes", "6cff"}};
	writeBytes(odd, bytesOf(g));

	CRun r = igkit({"check", "--format", "json", odd});
	EXPECT_EQ(r.Status, 0) << r.Err;
	IGKIT::json report = IGKIT::json::parse(r.Out);
	const IGKIT::json &f = report["findings"].at(0);
	EXPECT_EQ(f["file"], "odd\\xff.ig");
	EXPECT_EQ(f["code"], "IG121");
	EXPECT_TRUE(f["message"].is_string()) << r.Out;
	EXPECT_NE(f["message"].get<std::string>().find("light name \"l\\xff\""), std::string::npos) << r.Out;

	r = igkit({"info", "--format", "json", odd});
	EXPECT_EQ(r.Status, 0) << r.Err;
	EXPECT_EQ(IGKIT::json::parse(r.Out)["file"], "odd\\xff.ig");

	IGKIT::json changed = g;
	changed["instances"][1]["shape"] = {{"bytes", "62fe"}};
	changed["instances"][1]["position"] = {1, 2, 3};
	writeBytes("changed.ig", bytesOf(changed));
	r = igkit({"diff", "--format", "json", odd, "changed.ig"});
	EXPECT_EQ(r.Status, 1) << r.Err;
	report = IGKIT::json::parse(r.Out);
	EXPECT_EQ(report["a"], "odd\\xff.ig");
	ASSERT_EQ(report["changes"].size(), 1u) << r.Out;
	EXPECT_EQ(report["changes"][0]["label"], "b.shape");
	r = igkit({"diff", "--format", "json", "changed.ig", odd});
	report = IGKIT::json::parse(r.Out);
	ASSERT_EQ(report["changes"].size(), 1u) << r.Out;
	EXPECT_EQ(report["changes"][0]["label"], "b\\xfe");
	// The text form shows the name, not its JSON form.
	r = igkit({"diff", "changed.ig", odd});
	EXPECT_EQ(r.Out.rfind("~ instances[1] b\xfe:\n", 0), 0u) << r.Out;
}

// Groups whose instances share one name: a removed one is that record,
// with no change made up for the others. The last record changes too, so
// that the ends of the tables do not pair the records before the names do.
TEST(IgkitGate, DiffOfRepeatedNames)
{
	IGKIT::json a = IGKIT::json::parse(R"({"instances": [
	  {"shape": "s0", "name": "door", "position": [0, 0, 0]},
	  {"shape": "s1", "name": "door", "position": [1, 0, 0]},
	  {"shape": "s2", "name": "door", "position": [2, 0, 0]},
	  {"shape": "u", "name": "once", "position": [3, 0, 0]}]})");
	writeBytes("a.ig", bytesOf(a));
	const std::string moved = "~ instances[3->2] u:\n    position: [3.0,0.0,0.0] -> [9.0,0.0,0.0]\n";
	struct CCase
	{
		size_t Removed;
		const char *Line;
	} cases[] = {{0, "- instances[0] s0\n"}, {1, "- instances[1] s1\n"}, {2, "- instances[2] s2\n"}};
	for (const CCase &c : cases)
	{
		IGKIT::json b = a;
		b["instances"].erase(c.Removed);
		b["instances"][2]["position"] = {9, 0, 0};
		writeBytes("b.ig", bytesOf(b));
		CRun r = igkit({"diff", "a.ig", "b.ig"});
		EXPECT_EQ(r.Status, 1);
		EXPECT_EQ(r.Out, c.Line + moved);
		r = igkit({"diff", "--format", "json", "a.ig", "b.ig"});
		const IGKIT::json changes = IGKIT::json::parse(r.Out)["changes"];
		ASSERT_EQ(changes.size(), 2u) << r.Out;
		EXPECT_EQ(changes[0]["change"], "removed");
		EXPECT_EQ(changes[0]["a"], c.Removed);
		EXPECT_EQ(changes[1]["change"], "changed");
		EXPECT_EQ(changes[1]["label"], "u");
	}
	// The same records in another order: moved, each to its own.
	IGKIT::json b = a;
	std::swap(b["instances"][0], b["instances"][2]);
	writeBytes("b.ig", bytesOf(b));
	const CRun r = igkit({"diff", "a.ig", "b.ig"});
	EXPECT_EQ(count(r.Out, "- "), count(r.Out, "+ ")) << r.Out;
	EXPECT_EQ(count(r.Out, "~ "), 0u) << r.Out;
}

namespace {

// A group of two grid sets and two name table entries, with the keys of
// both maps stored in descending order: each key is swapped with the other
// in the bytes, the entries being of one size.
std::vector<uint8_t> keysOutOfOrder()
{
	IGKIT::json j = IGKIT::json::parse(R"({
	  "surfaceLighting": {"gridSets": [{"key": "ga", "grids": []}, {"key": "gb", "grids": []}]},
	  "pointLights": {"lights": [{"name": "la"}, {"name": "lb"}],
	                  "nameTable": [{"key": "la", "first": 1}, {"key": "lb", "first": 2}]}})");
	std::vector<uint8_t> bytes = bytesOf(j);
	for (const char *pair : {"gagb", "lalb"})
	{
		const std::vector<uint8_t> first = KVTEST::CBytes().str(std::string(pair, 2)).Data;
		const std::vector<uint8_t> second = KVTEST::CBytes().str(std::string(pair + 2, 2)).Data;
		auto a = std::search(bytes.begin(), bytes.end(), first.begin(), first.end());
		// The name table's keys come after the lights' own names.
		if (pair[0] == 'l')
			a = std::search(a + 1, bytes.end(), first.begin(), first.end());
		auto b = std::search(a, bytes.end(), second.begin(), second.end());
		EXPECT_TRUE(a != bytes.end() && b != bytes.end()) << pair;
		std::swap(a[5], b[5]);
	}
	return bytes;
}

} // namespace

// Keys stored out of ascending order come back sorted from any rewrite:
// check notes each place where the order falls.
TEST(IgkitGate, KeysOutOfOrderAreNoted)
{
	const std::vector<uint8_t> bytes = keysOutOfOrder();
	const std::vector<IGKIT::CFinding> found = IGKIT::checkBytes(bytes, "order.ig");
	ASSERT_EQ(found.size(), 1u);
	EXPECT_EQ(found[0].Code, "IG155");
	EXPECT_EQ(found[0].Severity, IGKIT::ESeverity::Note);
	EXPECT_EQ(found[0].Path, "surfaceLighting.gridSets[1].key");
	EXPECT_EQ(found[0].Message, "key \"ga\" stored after \"gb\": a rewrite stores the keys in ascending order");
	EXPECT_EQ(found[0].Count, 2u);
	IGKIT::CCheckSettings all;
	all.All = true;
	const std::vector<IGKIT::CFinding> each = IGKIT::checkBytes(bytes, "order.ig", all);
	ASSERT_EQ(each.size(), 2u);
	EXPECT_EQ(each[1].Path, "pointLights.nameTable[1].key");
	EXPECT_LT(each[0].Offset, each[1].Offset);
	EXPECT_EQ(bytes[static_cast<size_t>(each[1].Offset) + 4], 'l');

	// The rewrite the note promises, and a note only: the status stays 0.
	writeBytes("order.ig", bytes);
	CRun r = igkit({"check", "--werror", "order.ig"});
	EXPECT_EQ(r.Status, 0);
	EXPECT_NE(r.Out.find("note IG155"), std::string::npos) << r.Out;
	ASSERT_EQ(igkit({"dump", "order.ig", "-o", "order.json"}).Status, 0);
	ASSERT_EQ(igkit({"build", "order.json", "-o", "sorted.ig"}).Status, 0);
	EXPECT_NE(fileBytes("sorted.ig"), bytes);
	EXPECT_EQ(igkit({"check", "sorted.ig"}).Out, "");
	EXPECT_EQ(igkit({"diff", "order.ig", "sorted.ig"}).Status, 0);
	// Keys in order are no such note, nor is a key that repeats (IG154).
	IGKIT::json sorted = IGKIT::json::parse(R"({"pointLights": {"lights": [{"name": "a"}, {"name": "b"}],
	    "nameTable": [{"key": "a"}, {"key": "b"}]}})");
	EXPECT_TRUE(IGKIT::checkBytes(bytesOf(sorted), "sorted.ig").empty());
	KVTEST::CBytes b;
	b.u8('G').u8('R').u8('P').u8('T').version(3).version(0).u32(0).u32(2);
	b.str("k").u32(1).u32(2).str("k").u32(3).u32(4);
	b.u32(0).u32(0).u32(0).u32(0).u32(0);
	for (const IGKIT::CFinding &f : IGKIT::checkBytes(b.Data, "repeated.ig"))
		EXPECT_NE(f.Code, "IG155") << f.Path;	// Nor a file that does not load: the keys read before it fails may be
	// any bytes, and there is no rewrite.
	std::vector<uint8_t> cut = bytes;
	cut.resize(cut.size() - 1);
	const std::vector<IGKIT::CFinding> failed = IGKIT::checkBytes(cut, "cut.ig");
	ASSERT_EQ(failed.size(), 1u);
	EXPECT_EQ(failed[0].Code, "IG004");
}

// Memory that runs out is igkit's failure: one line, a status of its own,
// no finding against the file and no output, from every command that loads
// a group, and from check's worker threads.
TEST(IgkitGate, OutOfMemoryIsTheToolsOwnFailure)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "the sanitizers reserve more address space than the bound allows";
#endif
	// Under the bound, a file of 108 MB cannot even be read, and one of 43 MB
	// is read but cannot be loaded (its instances need several times its
	// size): both ways end alike.
	for (const size_t instances : {size_t(1500000), size_t(600000)})
	{
		{
			CInstanceGroup g;
			g._Instances.resize(instances);
			for (KV3D::CInstance &i : g._Instances)
				i.ShapeName = "x.shape";
			KVMISC::CMemStream out;
			g.serialize(out);
			writeBytes("large.ig", out.takeBytes());
		}
		std::vector<uint8_t> other = fileBytes("large.ig");
		other[other.size() - 1] ^= 1;
		writeBytes("large2.ig", other);
		other = std::vector<uint8_t>();
		const rlim_t bound = rlim_t(200) << 20;
		const std::vector<std::vector<std::string>> commands = {
		    {"check", "large.ig"},
		    {"check", "--format", "json", "large.ig"},
		    {"check", "-j", "2", "large.ig", "large2.ig"},
		    {"diff", "large.ig", "large2.ig"},
		    {"diff", "large.ig", "large.ig"},
		    {"info", "large.ig"},
		    {"dump", "large.ig", "-o", "large.json"},
		    {"upgrade", "large.ig", "-o", "up.ig"},
		    {"render", "large.ig", "-o", "large.svg"},
		    {"deps", "large.ig"},
		};
		for (const std::vector<std::string> &command : commands)
		{
			std::string named = std::to_string(instances) + " instances: ";
			for (const std::string &a : command)
				named += a + " ";
			const CRun r = igkit(command, bound);
			EXPECT_EQ(r.Status, IGKIT::StatusNoMemory) << named << r.Err;
			EXPECT_EQ(r.Err, "igkit: out of memory\n") << named;
			EXPECT_EQ(r.Out, "") << named;
		}
	}
	EXPECT_EQ(access("large.json", F_OK), -1);
	EXPECT_EQ(access("up.ig", F_OK), -1);
}
