// The largest stored size of every bounded record, checked against what its
// serialize reads. Once a window holds CMaxStoredSize<T>::Bytes, the window
// record reader reads a record of T with no bound check per value: a bound
// below what the record reads would read past the window, unseen in a release
// build. Each record is driven through every stored version byte, both
// settings of the version checks and both values of each bool it reads, and
// the most it reads must be its bound exactly.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "3d/cluster.h"
#include "3d/ig_surface_light.h"
#include "misc/quat.h"
#include "misc/rgba.h"
#include "misc/stream.h"
#include "misc/vector.h"

using namespace KVMISC;

namespace {

// The branch points of one read of a record, explored depth first: each
// version record may meet any of the 256 byte values, each bool 0 or 1. A
// read takes the options the previous one left, then the first option of any
// branch point beyond them.
class CBranches
{
public:
	uint32_t next(uint32_t options)
	{
		if (_Depth == _Taken.size())
		{
			_Taken.push_back(0);
			_Options.push_back(options);
		}
		return _Taken[_Depth++];
	}
	// Sets up the next read: false once every one has been made.
	bool advance()
	{
		_Taken.resize(_Depth);
		_Options.resize(_Depth);
		_Depth = 0;
		while (!_Taken.empty())
		{
			if (_Taken.back() + 1 < _Options.back())
			{
				++_Taken.back();
				return true;
			}
			_Taken.pop_back();
			_Options.pop_back();
		}
		return false;
	}

private:
	std::vector<uint32_t> _Taken;
	std::vector<uint32_t> _Options;
	size_t _Depth = 0;
};

// The bytes of numbers other than bools, by stream position.
struct CFill
{
	const char *Name;
	uint8_t (*Byte)(size_t position);
};

const CFill Fills[] = {
	{"00", [](size_t) -> uint8_t { return 0x00; }},
	{"01", [](size_t) -> uint8_t { return 0x01; }},
	{"7f", [](size_t) -> uint8_t { return 0x7f; }},
	{"80", [](size_t) -> uint8_t { return 0x80; }},
	{"ff", [](size_t) -> uint8_t { return 0xff; }},
	{"counting", [](size_t p) -> uint8_t { return static_cast<uint8_t>(p * 37 + 11); }},
};

// Offers a record what the window readers offer and counts the bytes it
// reads, taking the version records the way CWindowRecordReader does: a byte
// the stream would refuse (or the escape byte 255) is not taken, the record
// goes on with its current version, and its values then start at that byte.
// The stored bytes are made up as they are read: version bytes and bools from
// the branches, other numbers from the fill.
class CMeasuringReader
{
public:
	CMeasuringReader(CBranches &branches, const CFill &fill) : _Branches(branches), _Fill(fill) {}

	bool isInput() const { return true; }
	bool xmlMode() const { return false; }

	uint32_t serializeVersion(uint32_t currentVersion, const char * = nullptr)
	{
		const uint32_t b = storedByte(_Read, 256);
		if (IStream::versionByteAccepted(b, currentVersion))
		{
			++_Read;
			return b;
		}
		_Declined = true;
		return currentVersion;
	}
	template <class T>
	void serializeValue(T &v, const char * = nullptr)
	{
		static_assert(std::is_arithmetic<T>::value, "the window readers read plain numbers and bools");
		if constexpr (std::is_same<T, bool>::value)
		{
			v = storedByte(_Read, 2) != 0;
		}
		else
		{
			uint8_t bytes[sizeof(T)];
			for (size_t i = 0; i < sizeof(T); ++i)
				bytes[i] = storedByte(_Read + i, 0);
			std::memcpy(&v, bytes, sizeof(T));
		}
		_Read += sizeof(T);
	}

	size_t bytesRead() const { return _Read; }
	bool declined() const { return _Declined; }
	// Every byte the record met: those it read, and a version byte it
	// declined at its end.
	const std::vector<uint8_t> &stored() const { return _Stored; }

private:
	// The byte at position: the one already met there, else a new one, from
	// a branch point of the given options or, with none, from the fill.
	uint8_t storedByte(size_t position, uint32_t options)
	{
		if (position < _Stored.size())
			return _Stored[position];
		const uint8_t b = options != 0 ? static_cast<uint8_t>(_Branches.next(options)) : _Fill.Byte(position);
		_Stored.push_back(b);
		return b;
	}

	CBranches &_Branches;
	const CFill &_Fill;
	std::vector<uint8_t> _Stored;
	size_t _Read = 0;
	bool _Declined = false;
};

// Sets both version checks for a scope.
class CVersionChecks
{
public:
	CVersionChecks(bool raiseOnOlder, bool raiseOnNewer)
		: _Older(IStream::_RaiseOnOlderVersion), _Newer(IStream::_RaiseOnNewerVersion)
	{
		IStream::_RaiseOnOlderVersion = raiseOnOlder;
		IStream::_RaiseOnNewerVersion = raiseOnNewer;
	}
	~CVersionChecks()
	{
		IStream::_RaiseOnOlderVersion = _Older;
		IStream::_RaiseOnNewerVersion = _Newer;
	}
	CVersionChecks(const CVersionChecks &) = delete;
	CVersionChecks &operator=(const CVersionChecks &) = delete;

private:
	bool _Older;
	bool _Newer;
};

// What a record's serialize reads over all the reads made.
struct CStoredSizes
{
	size_t Max = 0;
	// Over the reads whose version the stream accepts: the stored records.
	size_t MinAccepted = std::numeric_limits<size_t>::max();
	std::string MaxWitness;
	std::string MinWitness;
	// Reads the window record reader made differently, or a record with too
	// many branch points to explore.
	std::vector<std::string> Faults;
};

std::string describeRead(const CMeasuringReader &reader, bool raiseOnOlder, bool raiseOnNewer, const CFill &fill)
{
	std::ostringstream text;
	text << "stored bytes";
	char hex[4];
	for (size_t i = 0; i < reader.stored().size() && i < 40; ++i)
	{
		std::snprintf(hex, sizeof hex, " %02x", reader.stored()[i]);
		text << hex;
	}
	if (reader.stored().size() > 40)
		text << " ...";
	text << (reader.declined() ? " (version declined)" : "") << ", raise on older " << raiseOnOlder
	     << ", on newer " << raiseOnNewer << ", fill " << fill.Name;
	return text.str();
}

// Bytes after a record's own in the replay buffer, so that a window record
// reader that reads more than was measured still reads inside it.
constexpr size_t ReplayRoom = 4096;
// More reads than this for one setting and fill: too many branch points.
constexpr uint64_t MostReads = 1u << 16;

template <class T>
CStoredSizes measureStoredSizes()
{
	static_assert(std::is_trivially_copyable<T>::value, "the window readers read records copied as plain bytes");
	CStoredSizes sizes;
	for (int checks = 0; checks < 4; ++checks)
	{
		const bool raiseOnOlder = (checks & 1) != 0;
		const bool raiseOnNewer = (checks & 2) != 0;
		const CVersionChecks set(raiseOnOlder, raiseOnNewer);
		for (const CFill &fill : Fills)
		{
			CBranches branches;
			uint64_t reads = 0;
			do
			{
				if (++reads > MostReads)
				{
					sizes.Faults.push_back("more than " + std::to_string(MostReads) +
					                       " reads to explore: too many branch points to measure");
					return sizes;
				}
				T record;
				std::memset(static_cast<void *>(&record), 0x5a, sizeof record);
				CMeasuringReader reader(branches, fill);
				record.serialize(reader);
				const size_t read = reader.bytesRead();
				if (read > sizes.Max || sizes.MaxWitness.empty())
				{
					sizes.Max = read;
					sizes.MaxWitness = describeRead(reader, raiseOnOlder, raiseOnNewer, fill);
				}
				if (!reader.declined() && read < sizes.MinAccepted)
				{
					sizes.MinAccepted = read;
					sizes.MinWitness = describeRead(reader, raiseOnOlder, raiseOnNewer, fill);
				}

				// The same bytes through the reader the bound serves: it must
				// read what was measured.
				std::vector<uint8_t> buffer = reader.stored();
				for (size_t i = 0; i < ReplayRoom; ++i)
					buffer.push_back(fill.Byte(buffer.size()));
				T replayed;
				std::memset(static_cast<void *>(&replayed), 0x5a, sizeof replayed);
				CWindowRecordReader window(buffer.data());
				replayed.serialize(window);
				const size_t windowRead = static_cast<size_t>(window.position() - buffer.data());
				if ((windowRead != read || window.declined() != reader.declined()) && sizes.Faults.size() < 5)
				{
					sizes.Faults.push_back("the window record reader read " + std::to_string(windowRead) + " bytes" +
					                       (window.declined() ? " and declined" : "") + " where " +
					                       std::to_string(read) + " were measured, from " +
					                       describeRead(reader, raiseOnOlder, raiseOnNewer, fill));
				}
			} while (branches.advance());
		}
	}
	return sizes;
}

// A record that gives CMaxStoredSize, with what it gives and its measurement.
struct CBoundedRecord
{
	const char *Name;
	uint32_t MaxBytes;
	uint32_t MinBytes;
	CStoredSizes (*Measure)();
};

void PrintTo(const CBoundedRecord &record, std::ostream *os)
{
	*os << record.Name;
}

template <class T>
CBoundedRecord boundedRecord(const char *name)
{
	static_assert(CMaxStoredSize<T>::Bytes != 0, "a listed record gives its largest stored size");
	return CBoundedRecord{name, CMaxStoredSize<T>::Bytes, CMinStoredSize<T>::Bytes, &measureStoredSizes<T>};
}

#define KV_BOUNDED_RECORD(T) boundedRecord<T>(#T)

// Every record type that gives CMaxStoredSize, fully qualified. The source
// scan below fails for any other.
const CBoundedRecord BoundedRecords[] = {
	KV_BOUNDED_RECORD(KVMISC::CVector),
	KV_BOUNDED_RECORD(KVMISC::CQuat),
	KV_BOUNDED_RECORD(KVMISC::CRGBA),
	KV_BOUNDED_RECORD(KV3D::CPlane),
	KV_BOUNDED_RECORD(KV3D::CSurfaceCell),
};

class BoundedRecord : public testing::TestWithParam<CBoundedRecord>
{
};

TEST_P(BoundedRecord, LargestStoredSizeIsTheMostSerializeReads)
{
	const CBoundedRecord &record = GetParam();
	const CStoredSizes sizes = record.Measure();
	for (const std::string &fault : sizes.Faults)
		ADD_FAILURE() << record.Name << ": " << fault;
	EXPECT_FALSE(sizes.Max > record.MaxBytes)
		<< "CMaxStoredSize<" << record.Name << ">::Bytes is " << record.MaxBytes << " but serialize reads "
		<< sizes.Max << " bytes from " << sizes.MaxWitness
		<< ": the window record reader would read past the window";
	EXPECT_FALSE(sizes.Max < record.MaxBytes)
		<< "CMaxStoredSize<" << record.Name << ">::Bytes is " << record.MaxBytes
		<< ", larger than the most serialize ever reads, " << sizes.Max << " bytes (" << sizes.MaxWitness
		<< "): wasteful, a record closer to the window's end than that takes the checked path";
	ASSERT_NE(sizes.MinAccepted, std::numeric_limits<size_t>::max())
		<< record.Name << ": no stored version was accepted";
	EXPECT_LE(record.MinBytes, sizes.MinAccepted)
		<< "CMinStoredSize<" << record.Name << ">::Bytes is " << record.MinBytes << " but a stored record takes only "
		<< sizes.MinAccepted << " bytes (" << sizes.MinWitness << "): stored counts would be refused wrongly";
}

std::string testName(const testing::TestParamInfo<CBoundedRecord> &info)
{
	std::string name = info.param.Name;
	std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
	name.erase(std::unique(name.begin(), name.end(), [](char a, char b) { return a == '_' && b == '_'; }), name.end());
	return name;
}

INSTANTIATE_TEST_SUITE_P(StoredSize, BoundedRecord, testing::ValuesIn(BoundedRecords), testName);

// Records made for the measurement itself, whose most is not read by the
// current version under the default checks.

// An older version stores a field that the current one dropped.
struct COlderIsLarger
{
	uint32_t Legacy;
	uint8_t Value;
	template <class Stream>
	void serialize(Stream &f)
	{
		const uint32_t version = f.serializeVersion(2);
		if (version < 2)
			f.serializeValue(Legacy);
		f.serializeValue(Value);
	}
};

// A stored flag says whether a field follows.
struct CFlagged
{
	bool HasExtra;
	double Extra;
	float Value;
	template <class Stream>
	void serialize(Stream &f)
	{
		f.serializeValue(HasExtra);
		if (HasExtra)
			f.serializeValue(Extra);
		f.serializeValue(Value);
	}
};

// A version newer than the code reads more, once the stream lets it through.
struct CNewerReadsMore
{
	uint64_t Future;
	float Value;
	template <class Stream>
	void serialize(Stream &f)
	{
		const uint32_t version = f.serializeVersion(1);
		if (version > 1)
			f.serializeValue(Future);
		f.serializeValue(Value);
	}
};

// Two version records, the second read only by version 0 of the first.
struct CNestedVersions
{
	int16_t Inner;
	uint8_t Value;
	template <class Stream>
	void serialize(Stream &f)
	{
		if (f.serializeVersion(1) == 0 && f.serializeVersion(3) < 3)
			f.serializeValue(Inner);
		f.serializeValue(Value);
	}
};

struct CMeasuredCase
{
	const char *Name;
	CStoredSizes (*Measure)();
	size_t Max;
	size_t Min;
};

TEST(StoredSizeMeasurement, FindsTheMostOverVersionsChecksAndFlags)
{
	const CMeasuredCase cases[] = {
		// Version 0 or 1 with the legacy field; version 2 without it.
		{"older version larger", &measureStoredSizes<COlderIsLarger>, 1 + 4 + 1, 1 + 1},
		{"flag before a field", &measureStoredSizes<CFlagged>, 1 + 8 + 4, 1 + 4},
		{"newer version read on", &measureStoredSizes<CNewerReadsMore>, 1 + 8 + 4, 1 + 4},
		// Both version bytes and the field; the least is the first version
		// byte at 1 and the value.
		{"nested versions", &measureStoredSizes<CNestedVersions>, 1 + 1 + 2 + 1, 1 + 1},
	};
	for (const CMeasuredCase &c : cases)
	{
		const CStoredSizes sizes = c.Measure();
		EXPECT_TRUE(sizes.Faults.empty()) << c.Name << ": " << testing::PrintToString(sizes.Faults);
		EXPECT_EQ(sizes.Max, c.Max) << c.Name << ": " << sizes.MaxWitness;
		EXPECT_EQ(sizes.MinAccepted, c.Min) << c.Name << ": " << sizes.MinWitness;
	}
}

bool identifierChar(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A type name as the list above writes it: no blanks, fully qualified (an
// unqualified name in a specialisation of CMaxStoredSize is one of KVMISC).
std::string qualifiedName(std::string name)
{
	name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
	           name.end());
	if (name.compare(0, 2, "::") == 0)
		name.erase(0, 2);
	const size_t word = std::find_if_not(name.begin(), name.end(), identifierChar) - name.begin();
	if (word == 0 || name.compare(word, 2, "::") != 0)
		name = "KVMISC::" + name;
	return name;
}

// The token that ends at pos, blanks skipped: "::", a word or one other
// character; pos moves to its start.
std::string tokenBefore(const std::string &text, size_t &pos)
{
	while (pos > 0 && std::isspace(static_cast<unsigned char>(text[pos - 1])))
		--pos;
	const size_t end = pos;
	if (pos >= 2 && text.compare(pos - 2, 2, "::") == 0)
		pos -= 2;
	else if (pos > 0 && identifierChar(text[pos - 1]))
		while (pos > 0 && identifierChar(text[pos - 1]))
			--pos;
	else if (pos > 0)
		--pos;
	return text.substr(pos, end - pos);
}

// True when the name at pos is declared as a class: "struct" or "class",
// then the name, qualified or not.
bool declaresClass(const std::string &text, size_t pos)
{
	std::string token = tokenBefore(text, pos);
	if (token == "::")
	{
		token = tokenBefore(text, pos);
		if (token == "KVMISC")
		{
			token = tokenBefore(text, pos);
			if (token == "::")
				token = tokenBefore(text, pos);
		}
	}
	return token == "struct" || token == "class";
}

struct CGivenBound
{
	std::string Name;
	std::string Where;
};

// Every specialisation of CMaxStoredSize in the sources outside the tests:
// each "struct" or "class" CMaxStoredSize<...>, with its argument. Directories
// of a build (those with a CMakeCache.txt) and hidden ones are skipped.
std::vector<CGivenBound> boundsGivenInSources(const std::filesystem::path &root)
{
	namespace fs = std::filesystem;
	static const std::set<std::string> sourceExtensions = {".h", ".hh", ".hpp", ".inl", ".cpp", ".cc", ".cxx"};
	const std::string marker = "CMaxStoredSize";
	std::vector<CGivenBound> found;
	for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
	{
		const fs::path &path = it->path();
		if (it->is_directory())
		{
			const std::string name = path.filename().string();
			if (name.empty() || name[0] == '.' || path == root / "tests" || fs::exists(path / "CMakeCache.txt"))
				it.disable_recursion_pending();
			continue;
		}
		if (!it->is_regular_file() || sourceExtensions.count(path.extension().string()) == 0)
			continue;
		std::ifstream in(path, std::ios::binary);
		const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
		{
			size_t open = at + marker.size();
			while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open])))
				++open;
			if (open == text.size() || text[open] != '<')
				continue;
			if (!declaresClass(text, at))
				continue;
			int depth = 1;
			size_t close = open + 1;
			for (; close < text.size() && depth != 0; ++close)
			{
				if (text[close] == '<')
					++depth;
				else if (text[close] == '>')
					--depth;
			}
			const std::string where = fs::relative(path, root).string() + ":" +
			                          std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n'));
			found.push_back({qualifiedName(text.substr(open + 1, close - open - 2)), where});
		}
	}
	return found;
}

TEST(StoredSizeRegistry, EveryRecordThatGivesABoundIsMeasured)
{
	std::set<std::string> listed;
	for (const CBoundedRecord &record : BoundedRecords)
		listed.insert(qualifiedName(record.Name));
	std::set<std::string> given;
	for (const CGivenBound &bound : boundsGivenInSources(KV_SOURCE_DIR))
	{
		given.insert(bound.Name);
		EXPECT_EQ(listed.count(bound.Name), 1u)
			<< bound.Where << " gives CMaxStoredSize<" << bound.Name
			<< ">, which BoundedRecords in tests/misc/stored_size_test.cpp does not list: list it so that its "
			   "bound is measured";
	}
	for (const std::string &name : listed)
		EXPECT_EQ(given.count(name), 1u) << name << " is listed, but no source gives CMaxStoredSize<" << name << ">";
}

} // namespace
