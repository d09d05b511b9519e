// The host API of the format library: loads from files, bytes and JSON that
// save back the same bytes, their errors as the tools give them, checks, and
// diagnostics that leave no log file and nothing on standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ig/host.h"
#include "misc/debug.h"
#include "misc/displayer.h"
#include "misc/log.h"
#include "test_files.h"

namespace {

std::string samplePath(const std::string &relative)
{
	return std::string(KV_SOURCE_DIR) + "/samples/" + relative;
}

std::vector<uint8_t> sampleBytes(const std::string &relative)
{
	const std::string s = KVTEST::readFile(samplePath(relative));
	EXPECT_FALSE(s.empty()) << relative;
	return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> savedBytes(const KVIG::CHostGroup &g, int version = KVIG::KeepVersion)
{
	std::vector<uint8_t> out;
	std::string reason;
	EXPECT_TRUE(KVIG::groupBytes(g, out, reason, version)) << reason;
	return out;
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::FILE *f = std::fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	std::fwrite(bytes.data(), 1, bytes.size(), f);
	std::fclose(f);
}

bool exists(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0;
}

struct CSample
{
	const char *File;
	uint32_t Version;
};

const CSample Samples[] = {
    {"village.ig", 5}, {"old/v0.ig", 0}, {"old/v1.ig", 1}, {"old/v2.ig", 2},
    {"old/v3.ig", 3},  {"old/v4.ig", 4}, {"old/v5.ig", 5},
};

// Every sample loads at its version and saves back byte for byte: from the
// file, from its bytes, to a path, and through its JSON text.
TEST(IgHost, SamplesLoadAndSaveBackTheirBytes)
{
	for (const CSample &s : Samples)
	{
		SCOPED_TRACE(s.File);
		const std::vector<uint8_t> bytes = sampleBytes(s.File);
		const KVIG::CHostGroup g = KVIG::loadGroupFile(samplePath(s.File));
		ASSERT_TRUE(g.ok()) << g.Error.Text;
		EXPECT_EQ(g.Version, s.Version);
		EXPECT_EQ(g.Name, samplePath(s.File));
		EXPECT_EQ(savedBytes(g), bytes);

		const KVIG::CHostGroup fromData = KVIG::loadGroupData(bytes, "data");
		ASSERT_TRUE(fromData.ok());
		EXPECT_EQ(fromData.Version, s.Version);
		EXPECT_EQ(savedBytes(fromData), bytes);

		std::string reason;
		ASSERT_TRUE(KVIG::saveGroupFile(g, "saved.ig", reason)) << reason;
		EXPECT_EQ(KVTEST::readFile("saved.ig"), std::string(bytes.begin(), bytes.end()));

		const std::string text = KVIG::groupJsonText(g);
		const KVIG::CHostGroup fromJson = KVIG::loadGroupJson(text);
		ASSERT_TRUE(fromJson.ok()) << fromJson.Error.Text;
		EXPECT_EQ(fromJson.Version, s.Version);
		EXPECT_EQ(savedBytes(fromJson), bytes);
		EXPECT_EQ(fromJson.Group->getInstanceCount(), g.Group->getInstanceCount());

		// The writer gets the same text, and the JSON file is that text.
		std::string pieces;
		EXPECT_TRUE(KVIG::writeGroupJsonText(g, [&pieces](const char *p, size_t n) {
			pieces.append(p, n);
			return true;
		}));
		EXPECT_EQ(pieces, text);
		ASSERT_TRUE(KVIG::saveGroupJson(g, "saved.json", reason)) << reason;
		EXPECT_EQ(KVTEST::readFile("saved.json"), text);
	}
}

// The samples at older versions are the newest one's records written at
// those versions: a save at another version writes that version's layout.
TEST(IgHost, SavesAtAnotherVersion)
{
	const KVIG::CHostGroup v5 = KVIG::loadGroupFile(samplePath("old/v5.ig"));
	ASSERT_TRUE(v5.ok());
	for (int version = 0; version <= 4; ++version)
	{
		const std::string older = "old/v" + std::to_string(version) + ".ig";
		EXPECT_EQ(savedBytes(v5, version), sampleBytes(older)) << older;
	}

	const int bad[] = {6, -2, 1000};
	for (int version : bad)
	{
		std::vector<uint8_t> out;
		std::string reason;
		EXPECT_FALSE(KVIG::groupBytes(v5, out, reason, version));
		EXPECT_EQ(reason, "version must be 0 to 5, not " + std::to_string(version));
		EXPECT_FALSE(KVIG::saveGroupFile(v5, "never.ig", reason, version));
		EXPECT_FALSE(exists("never.ig"));
	}
}

// A file the records would not write back (here a bool stored as 2) keeps
// its bytes through the stored form: saved, and through JSON.
TEST(IgHost, StoredFormKeepsBytesTheRecordsWouldNotWrite)
{
	std::vector<uint8_t> bytes = sampleBytes("village.ig");
	const KVIG::CLoadResult where = KVIG::loadGroupOffsets(bytes, "village.ig", {"groupFlag"});
	const int64_t flag = where.offsetOf("groupFlag");
	ASSERT_GT(flag, 0);
	ASSERT_EQ(bytes[static_cast<size_t>(flag)], 1);
	bytes[static_cast<size_t>(flag)] = 2;

	const KVIG::CHostGroup g = KVIG::loadGroupData(bytes, "flag.ig");
	ASSERT_TRUE(g.ok());
	EXPECT_FALSE(g.Form.empty());
	EXPECT_NE(KVIG::libraryBytes(*g.Group, 5), bytes);
	EXPECT_EQ(savedBytes(g), bytes);

	const KVIG::CHostGroup fromJson = KVIG::loadGroupJson(KVIG::groupJsonText(g));
	ASSERT_TRUE(fromJson.ok()) << fromJson.Error.Text;
	EXPECT_EQ(savedBytes(fromJson), bytes);
}

// Bytes after the last instance load, and no group keeps them: the file's
// check sees them, the group's does not, and a save leaves them out.
TEST(IgHost, WhatNoGroupHoldsIsNotSavedBack)
{
	const std::vector<uint8_t> village = sampleBytes("village.ig");
	std::vector<uint8_t> trailing = village;
	trailing.insert(trailing.end(), {1, 2, 3});
	const KVIG::CHostGroup g = KVIG::loadGroupData(trailing, "trailing.ig");
	ASSERT_TRUE(g.ok()) << g.Error.Text;
	EXPECT_EQ(savedBytes(g), village);
	EXPECT_TRUE(KVIG::checkHostGroup(g).empty());
	const std::vector<KVIG::CFinding> f = KVIG::checkHostData(trailing, "trailing.ig");
	ASSERT_EQ(f.size(), 1u);
	EXPECT_EQ(f[0].Code, "IG150");
	EXPECT_EQ(f[0].Offset, static_cast<int64_t>(village.size()));
}

// Inputs that do not load: the code, offset, path and the tools' one line;
// check reports the same error, and a failed result saves nothing.
TEST(IgHost, LoadErrorsAsTheToolsGiveThem)
{
	const std::vector<uint8_t> village = sampleBytes("village.ig");
	auto cut = [&village](size_t n) { return std::vector<uint8_t>(village.begin(), village.begin() + n); };
	mkdir("folder", 0755);
	struct CCase
	{
		const char *Name;
		std::vector<uint8_t> Bytes; // written to Name; none: Name is read as it is
		std::string Code;
		int64_t Offset;
		std::string Path;
		std::string Text;
	};
	const CCase cases[] = {
	    {"cut.ig", cut(7000), "IG006", 6984, "instances[47].name",
	     "IG006: string length 18 is more than the 12 bytes left can hold [instances[47].name]"},
	    {"short.ig", cut(20), "IG006", 15, "surfaceLighting.gridSets",
	     "IG006: count 2 is more than the 1 bytes left can hold [surfaceLighting.gridSets]"},
	    {"three.ig", cut(3), "IG004", 0, "", "IG004: the file ends inside a record"},
	    {"other.ig", {'G', 'R', 'P', 'X', 0, 0, 0, 0}, "IG002", 0, "",
	     "IG002: not an instance group: the file does not start with \"GRPT\""},
	    {"missing.ig", {}, "IG001", -1, "", "IG001: cannot read the file: No such file or directory"},
	    {"folder", {}, "IG001", -1, "", "IG001: cannot read the file: a directory, not a regular file"},
	};
	for (const CCase &c : cases)
	{
		SCOPED_TRACE(c.Name);
		if (!c.Bytes.empty())
			writeFile(c.Name, c.Bytes);
		const KVIG::CHostGroup g = KVIG::loadGroupFile(c.Name);
		ASSERT_FALSE(g.ok());
		EXPECT_EQ(g.Error.Code, c.Code);
		EXPECT_EQ(g.Error.Offset, c.Offset);
		EXPECT_EQ(g.Error.Path, c.Path);
		EXPECT_EQ(g.Error.Text, c.Text);

		if (!c.Bytes.empty())
		{
			const KVIG::CHostGroup fromData = KVIG::loadGroupData(c.Bytes, c.Name);
			EXPECT_EQ(fromData.Error.Text, c.Text);
			EXPECT_EQ(fromData.Error.Offset, c.Offset);
		}

		const std::vector<KVIG::CFinding> fromFile = KVIG::checkHostFile(c.Name);
		const std::vector<KVIG::CFinding> fromResult = KVIG::checkHostGroup(g, {});
		ASSERT_EQ(fromResult.size(), 1u);
		ASSERT_FALSE(fromFile.empty());
		EXPECT_EQ(KVIG::findingText(fromResult[0]), KVIG::findingText(fromFile[0]));

		std::vector<uint8_t> out;
		std::string reason;
		EXPECT_FALSE(KVIG::groupBytes(g, out, reason));
		EXPECT_EQ(reason, "no group to save: " + c.Text);
		EXPECT_FALSE(KVIG::saveGroupJson(g, "never.json", reason));
		EXPECT_FALSE(exists("never.json"));
		EXPECT_THROW(KVIG::groupJsonText(g), std::invalid_argument);
	}
}

// The JSON form's errors: the documented one line, without a code.
TEST(IgHost, JsonErrorsAreTheirOneLine)
{
	struct CCase
	{
		std::string Text;
		std::string Prefix;
	};
	const CCase cases[] = {
	    {"{\"version\": 5,, }", "byte "},
	    {"{\"version\": 5, \"instances\": [{\"lightValues\": [300, 0, 0, 0]}]}", "/instances/0/lightValues/0: "},
	    {"{\"version\": 5, \"misspelt\": 1}", "/misspelt"},
	};
	for (const CCase &c : cases)
	{
		SCOPED_TRACE(c.Text);
		const KVIG::CHostGroup g = KVIG::loadGroupJson(c.Text, "bad.json");
		ASSERT_FALSE(g.ok());
		EXPECT_EQ(g.Error.Code, "");
		EXPECT_EQ(g.Error.Offset, -1);
		EXPECT_EQ(g.Error.Text.rfind(c.Prefix, 0), 0u) << g.Error.Text;
		EXPECT_GT(g.Error.Text.size(), c.Prefix.size());
		EXPECT_EQ(g.Error.Text.find('\n'), std::string::npos);
		EXPECT_EQ(g.Error.Message, g.Error.Text);
		EXPECT_TRUE(g.Form.empty());

		const std::vector<KVIG::CFinding> f = KVIG::checkHostGroup(g);
		ASSERT_EQ(f.size(), 1u);
		EXPECT_EQ(f[0].File, "bad.json");
		EXPECT_EQ(f[0].Severity, KVIG::ESeverity::Error);
		EXPECT_EQ(f[0].Message, g.Error.Text);
	}
	// The byte a syntax error names is that of the second comma (from 0 or 1).
	const KVIG::CHostGroup g = KVIG::loadGroupJson("{\"version\": 5,, }");
	const std::string text = g.Error.Text;
	EXPECT_TRUE(text.rfind("byte 14: ", 0) == 0 || text.rfind("byte 15: ", 0) == 0) << text;
}

// A group's findings are those of its bytes: a sample has none; a scale
// with a zero component made in memory is found, with the offset a file of
// the changed group gives, and settings leave it out.
TEST(IgHost, ChecksTheGroupAsItIsNow)
{
	KVIG::CHostGroup g = KVIG::loadGroupFile(samplePath("village.ig"));
	ASSERT_TRUE(g.ok());
	EXPECT_TRUE(KVIG::checkHostGroup(g).empty());
	EXPECT_TRUE(KVIG::checkHostFile(samplePath("village.ig")).empty());

	g.Group->_Instances[3].Scale.y = 0;
	const std::vector<KVIG::CFinding> found = KVIG::checkHostGroup(g);
	ASSERT_EQ(found.size(), 1u);
	EXPECT_EQ(found[0].Code, "IG113");
	EXPECT_EQ(found[0].Path, "instances[3].scale");
	EXPECT_EQ(found[0].Severity, KVIG::ESeverity::Warning);
	EXPECT_EQ(found[0].File, g.Name);
	EXPECT_GT(found[0].Offset, 0);

	const std::vector<uint8_t> changed = savedBytes(g);
	const std::vector<KVIG::CFinding> ofData = KVIG::checkHostData(changed, g.Name);
	ASSERT_EQ(ofData.size(), 1u);
	EXPECT_EQ(KVIG::findingText(ofData[0]), KVIG::findingText(found[0]));
	writeFile("changed.ig", changed);
	const std::vector<KVIG::CFinding> ofFile = KVIG::checkHostFile("changed.ig");
	ASSERT_EQ(ofFile.size(), 1u);
	EXPECT_EQ(ofFile[0].Offset, found[0].Offset);

	KVIG::CCheckSettings ignore;
	ignore.Ignore = {"IG113"};
	EXPECT_TRUE(KVIG::checkHostGroup(g, ignore).empty());
	KVIG::CCheckSettings raise;
	raise.Severity["IG113"] = KVIG::ESeverity::Error;
	const std::vector<KVIG::CFinding> raised = KVIG::checkHostGroup(g, raise);
	ASSERT_EQ(raised.size(), 1u);
	EXPECT_EQ(raised[0].Severity, KVIG::ESeverity::Error);
}

// Runs body in a child process whose working directory is dir and whose
// standard output goes to dir/stdout.txt; its exit status.
template <typename Body>
int inChild(const std::string &dir, Body body)
{
	mkdir(dir.c_str(), 0755);
	std::fflush(stdout);
	const pid_t pid = fork();
	if (pid == 0)
	{
		if (chdir(dir.c_str()) != 0)
			_exit(90);
		const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (out < 0 || dup2(out, 1) < 0)
			_exit(91);
		const int rc = body();
		std::fflush(stdout);
		_exit(rc);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A damaged group loaded and checked, from a file and from bytes: each raises
// and logs the stream's exception on the library's default wiring.
int loadAndCheckDamaged()
{
	const std::string s = KVTEST::readFile(samplePath("village.ig"));
	const std::vector<uint8_t> cut(s.begin(), s.begin() + 7000);
	writeFile("cut.ig", cut);
	const KVIG::CHostGroup g = KVIG::loadGroupFile("cut.ig");
	const KVIG::CHostGroup d = KVIG::loadGroupData(cut);
	const bool failed = !g.ok() && !d.ok() && g.Error.Code == "IG006";
	const bool found = KVIG::checkHostGroup(g).size() == 1 && KVIG::checkHostFile("cut.ig").size() == 1 &&
	                   KVIG::checkHostData(cut).size() == 1;
	return failed && found ? 0 : 1;
}

// With the default wiring the damaged group's exception reaches log.log and
// standard output; after quietDiagnostics neither, and before any line
// the call answers true.
TEST(IgHost, QuietDiagnosticsWriteNoLogFileAndNothingOnStandardOutput)
{
	EXPECT_EQ(inChild("default", [] { return loadAndCheckDamaged(); }), 0);
	EXPECT_TRUE(exists("default/log.log"));
	EXPECT_NE(KVTEST::readFile("default/stdout.txt").find("Exception will be launched"), std::string::npos);

	EXPECT_EQ(inChild("quiet", [] {
		          if (!KVIG::quietDiagnostics() || !KVIG::quietDiagnostics())
			          return 2;
		          return loadAndCheckDamaged();
	          }),
	          0);
	EXPECT_FALSE(exists("quiet/log.log"));
	EXPECT_EQ(KVTEST::readFile("quiet/stdout.txt"), "");
}

// Called once the default wiring made log.log, it answers false and keeps
// every later line out of that file and off standard output; a displayer
// attached past the filters still gets the lines.
TEST(IgHost, QuietDiagnosticsAfterTheDefaultWiringStopsLaterLines)
{
	EXPECT_EQ(inChild("late", [] {
		          logWarning("before the quiet call");
		          if (KVIG::quietDiagnostics())
			          return 2;
		          class CCount : public KVMISC::IDisplayer
		          {
		          public:
			          CCount() : KVMISC::IDisplayer("COUNT") {}
			          int Lines = 0;

		          protected:
			          void render(const KVMISC::CLineInfo &, const char *) override { ++Lines; }
		          };
		          CCount *count = new CCount;
		          KVMISC::WarningLog->attachDisplayer(count, true);
		          const int rc = loadAndCheckDamaged();
		          logWarning("after the quiet call");
		          return rc != 0 ? rc : count->Lines > 0 ? 0 : 3;
	          }),
	          0);
	const std::string log = KVTEST::readFile("late/log.log");
	const std::string out = KVTEST::readFile("late/stdout.txt");
	EXPECT_NE(log.find("before the quiet call"), std::string::npos);
	EXPECT_NE(out.find("before the quiet call"), std::string::npos);
	for (const std::string &text : {log, out})
	{
		EXPECT_EQ(text.find("after the quiet call"), std::string::npos);
		EXPECT_EQ(text.find("Exception will be launched"), std::string::npos);
	}
}

} // namespace
