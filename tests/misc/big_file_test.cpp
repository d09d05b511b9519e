// The archive table: lookups of "archive@member" paths, registration, and
// members read through CIFile as windows of the archive file.
#include "misc/big_file.h"

#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "misc/file.h"
#include "test_displayer.h"

using namespace KVMISC;

namespace {

using Bytes = std::vector<uint8_t>;
using Members = std::map<std::string, CArchiveTable::CMember>;

// Open file descriptors of the process, to see that handles are closed.
// The descriptors of the process. The diagnostics, set up by the first
// warning, keep the modules' files open for fault reports: they are set up
// first, so that only the archives' own descriptors are counted.
size_t openHandles()
{
	KVMISC::setupDebug(nullptr, true);
	size_t n = 0;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
	{
		(void)entry;
		++n;
	}
	return n;
}

const size_t ArchiveSize = 300;

// arch.bin: 300 bytes, each its own offset.
Bytes makeArchive()
{
	Bytes data(ArchiveSize);
	for (size_t i = 0; i < data.size(); ++i)
		data[i] = static_cast<uint8_t>(i);
	std::ofstream f("arch.bin", std::ios::binary);
	f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
	return data;
}

const Members TheMembers = {
	{"Tree.Shape", {20, 100}},
	{"a@b", {10, 200}},
	{"", {5, 0}},
	{"tail", {50, 280}}, // runs past the end of the archive file
};

struct Found
{
	FILE *Handle;
	uint32_t Size, Offset;
	bool Cache, Keep;
};

Found find(const std::string &path)
{
	Found f{nullptr, 0xDEAD, 0xBEEF, true, true};
	f.Handle = CArchiveTable::instance()->findMember(path, f.Size, f.Offset, f.Cache, f.Keep);
	return f;
}

} // namespace

TEST(ArchiveTable, EmptyTableFailsWithOneWarningAndTouchesNothing)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	CArchiveTable *table = CArchiveTable::instance();
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(CArchiveTable::instance(), table);

	for (const char *path : {"DATA.PAK@TREE.SHAPE", "no separator"})
	{
		rec.Lines.clear();
		const Found f = find(path);
		EXPECT_EQ(f.Handle, nullptr);
		EXPECT_EQ(f.Size, 0xDEADu);
		EXPECT_EQ(f.Offset, 0xBEEFu);
		EXPECT_TRUE(f.Cache);
		EXPECT_TRUE(f.Keep);
		ASSERT_EQ(rec.Lines.size(), 1u);
		EXPECT_EQ(rec.Lines[0].Message, std::string("Couldn't load '") + path + "'\n");
		EXPECT_EQ(rec.Lines[0].File, "misc/big_file.cpp");
	}

	rec.Lines.clear();
	CIFile file;
	EXPECT_FALSE(file.open("DATA.PAK@TREE.SHAPE"));
	EXPECT_EQ(file.streamName(), "DATA.PAK@TREE.SHAPE");
	EXPECT_EQ(rec.Lines.size(), 1u);
	uint8_t b = 0;
	EXPECT_THROW(file.serialize(b), EReadError);
}

TEST(ArchiveTable, LookupNames)
{
	makeArchive();
	CArchiveTable *table = CArchiveTable::instance();
	ASSERT_TRUE(table->addArchive("Data.Pak", "arch.bin", TheMembers, true, false));
	ASSERT_TRUE(table->addArchive("", "arch.bin", {{"X", {1, 2}}}, false, true));
	const struct
	{
		const char *Path;
		bool Known;
		uint32_t Size, Offset;
		bool Cache, Keep;
	} cases[] = {
		{"DATA.PAK@TREE.SHAPE", true, 20, 100, true, false},
		{"data.pak@a@b", true, 10, 200, true, false}, // the archive name ends at the first "@"
		{"data.pak@A@B", true, 10, 200, true, false},
		{"data.pak@", true, 5, 0, true, false},
		{"@x", true, 1, 2, false, true},
		{"data.pak@missing", false, 0, 0, false, false},
		{"data.pa@tree.shape", false, 0, 0, false, false},
		{"data.pak@tree.shape@", false, 0, 0, false, false},
	};
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	for (const auto &c : cases)
	{
		rec.Lines.clear();
		const Found f = find(c.Path);
		if (!c.Known)
		{
			EXPECT_EQ(f.Handle, nullptr) << c.Path;
			EXPECT_EQ(f.Size, 0xDEADu) << c.Path;
			ASSERT_EQ(rec.Lines.size(), 1u) << c.Path;
			EXPECT_EQ(rec.Lines[0].Message, std::string("Couldn't load '") + c.Path + "'\n");
			continue;
		}
		ASSERT_NE(f.Handle, nullptr) << c.Path;
		EXPECT_EQ(f.Size, c.Size) << c.Path;
		EXPECT_EQ(f.Offset, c.Offset) << c.Path;
		EXPECT_EQ(f.Cache, c.Cache) << c.Path;
		EXPECT_EQ(f.Keep, c.Keep) << c.Path;
		EXPECT_TRUE(rec.Lines.empty()) << c.Path;
		// Without KeepOpen the handle belongs to the caller.
		if (!f.Keep)
			std::fclose(f.Handle);
	}
}

TEST(ArchiveTable, RegistrationAndHandles)
{
	makeArchive();
	CArchiveTable *table = CArchiveTable::instance();
	const size_t before = openHandles();
	ASSERT_TRUE(table->addArchive("kept.pak", "arch.bin", TheMembers, false, true));
	ASSERT_TRUE(table->addArchive("fresh.pak", "arch.bin", TheMembers, false, false));
	EXPECT_EQ(openHandles(), before + 1) << "only the kept archive stays open";

	EXPECT_FALSE(table->addArchive("KEPT.PAK", "arch.bin", TheMembers, false, true)) << "name taken";
	EXPECT_FALSE(table->addArchive("twice.pak", "arch.bin", {{"A", {1, 0}}, {"a", {1, 1}}}, false, true));
	EXPECT_FALSE(table->addArchive("missing.pak", "missing.bin", TheMembers, false, true));
	// Only a regular file is an archive: a FIFO without writer is refused at
	// once, not waited on, and so is a folder.
	ASSERT_EQ(::mkfifo("pipe.bin", 0600), 0);
	EXPECT_FALSE(table->addArchive("pipe.pak", "pipe.bin", TheMembers, false, false));
	std::filesystem::create_directory("folder.bin");
	EXPECT_FALSE(table->addArchive("folder.pak", "folder.bin", TheMembers, false, false));
	EXPECT_EQ(table->archives().size(), 2u);

	// A kept archive hands out its one handle; otherwise each request has
	// its own.
	const Found k1 = find("kept.pak@tail"), k2 = find("kept.pak@tail");
	EXPECT_EQ(k1.Handle, table->archives().at("kept.pak").Handle);
	EXPECT_EQ(k1.Handle, k2.Handle);
	const Found f1 = find("fresh.pak@tail"), f2 = find("fresh.pak@tail");
	ASSERT_NE(f1.Handle, nullptr);
	EXPECT_NE(f1.Handle, f2.Handle);
	std::fclose(f1.Handle);
	std::fclose(f2.Handle);

	EXPECT_TRUE(table->removeArchive("Kept.Pak"));
	EXPECT_TRUE(table->removeArchive("fresh.pak"));
	EXPECT_FALSE(table->removeArchive("fresh.pak"));
	EXPECT_EQ(openHandles(), before);
	EXPECT_EQ(find("kept.pak@tail").Handle, nullptr);
}

TEST(ArchiveMember, ReadAsAWindowOfTheArchive)
{
	const Bytes data = makeArchive();
	for (bool cache : {false, true})
	{
		for (bool keep : {false, true})
		{
			const std::string label = std::string(cache ? "cached" : "read") + (keep ? ", kept open" : "");
			CArchiveTable *table = CArchiveTable::instance();
			const size_t before = openHandles();
			ASSERT_TRUE(table->addArchive("a.pak", "arch.bin", TheMembers, cache, keep));
			const size_t registered = openHandles();
			{
				CIFile f;
				ASSERT_TRUE(f.open("A.PAK@Tree.Shape")) << label;
				EXPECT_EQ(f.preloadOnOpen(), cache) << label;
				EXPECT_EQ(f.fileSize(), 20u) << label;
				EXPECT_EQ(f.streamName(), "A.PAK@Tree.Shape");
				Bytes got(20);
				f.serializeBuffer(got.data(), 20);
				EXPECT_EQ(got, Bytes(data.begin() + 100, data.begin() + 120)) << label;
				// The archive goes on, the member does not.
				uint8_t b = 0;
				EXPECT_THROW(f.serialize(b), EReadError) << label;
				EXPECT_EQ(f.position(), 20);

				ASSERT_TRUE(f.seek(3, IStream::FromBegin));
				ASSERT_TRUE(f.seek(2, IStream::FromCurrent));
				f.serialize(b);
				EXPECT_EQ(b, 105) << label;
				ASSERT_TRUE(f.seek(-1, IStream::FromEnd));
				f.serialize(b);
				EXPECT_EQ(b, 119) << label;
				// Before the member lies the archive's data, yet no read there.
				f.seek(-1, IStream::FromBegin);
				EXPECT_THROW(f.serialize(b), EReadError) << label;

				// Another member through the same object.
				ASSERT_TRUE(f.open("a.pak@a@b")) << label;
				f.serialize(b);
				EXPECT_EQ(b, 200) << label;
				f.close();
				EXPECT_EQ(openHandles(), registered) << label << ": handles after close";
				// Nothing reads after close, even through a kept handle.
				EXPECT_FALSE(f.seek(0, IStream::FromBegin));
				EXPECT_THROW(f.serialize(b), EFileNotOpened) << label;
			}
			EXPECT_TRUE(table->removeArchive("a.pak"));
			EXPECT_EQ(openHandles(), before) << label;
		}
	}
}

TEST(ArchiveMember, MemberPastTheArchiveEnd)
{
	const Bytes data = makeArchive();
	CArchiveTable *table = CArchiveTable::instance();
	ASSERT_TRUE(table->addArchive("cached.pak", "arch.bin", TheMembers, true, false));
	ASSERT_TRUE(table->addArchive("read.pak", "arch.bin", TheMembers, false, false));
	const size_t before = openHandles();

	// A copy that cannot be filled is no copy: the open fails.
	CIFile cached;
	EXPECT_FALSE(cached.open("cached.pak@tail"));
	EXPECT_EQ(openHandles(), before);
	uint8_t b = 0;
	EXPECT_THROW(cached.serialize(b), EFileNotOpened);

	// Read from the file, the bytes that exist read and the rest fails.
	CIFile read;
	ASSERT_TRUE(read.open("read.pak@tail"));
	Bytes got(20);
	read.serializeBuffer(got.data(), 20);
	EXPECT_EQ(got, Bytes(data.begin() + 280, data.end()));
	EXPECT_THROW(read.serialize(b), EReadError);
	EXPECT_EQ(read.position(), 20);
}

TEST(ArchiveMember, StreamsSharingAKeptHandleEachReadTheirOwnMember)
{
	makeArchive();
	ASSERT_TRUE(CArchiveTable::instance()->addArchive("s.pak", "arch.bin", TheMembers, false, true));
	CIFile a, b;
	ASSERT_TRUE(a.open("s.pak@tree.shape"));
	ASSERT_TRUE(b.open("s.pak@a@b"));
	for (int i = 0; i < 10; ++i)
	{
		uint8_t x = 0, y = 0;
		a.serialize(x);
		b.serialize(y);
		EXPECT_EQ(x, 100 + i);
		EXPECT_EQ(y, 200 + i);
	}
}

TEST(ArchiveMember, CachingArchiveLeavesPreloadOnForLaterOpens)
{
	makeArchive();
	{
		std::ofstream plain("plain.bin", std::ios::binary);
		plain << "xyz";
	}
	ASSERT_TRUE(CArchiveTable::instance()->addArchive("c.pak", "arch.bin", TheMembers, true, true));
	CIFile f;
	EXPECT_FALSE(f.preloadOnOpen());
	ASSERT_TRUE(f.open("c.pak@tree.shape"));
	ASSERT_TRUE(f.open("plain.bin"));
	EXPECT_TRUE(f.preloadOnOpen());
	char c = 0;
	f.serialize(c);
	EXPECT_EQ(c, 'x');
}
