// IStream: the stored encodings in both directions, version and check
// records, containers, the structured-mode hooks and the refusal of stored
// counts that cannot be right.
#include "misc/stream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "misc/mem_stream.h"
#include "test_displayer.h"

using namespace KVMISC;

namespace {

using Bytes = std::vector<uint8_t>;

// A stream over a byte vector that offers no window, so that every transfer
// reaches serializeBuffer, and that records transfers and structured-mode
// hooks in order. It cannot tell how many bytes are left.
class CRecordingStream : public IStream
{
public:
	// On input the given bytes are the source that Pos walks through. On output new bytes are
	// appended behind whatever was passed in, so a stream that is to be compared byte for byte
	// must start with empty data.
	CRecordingStream(bool input, const Bytes &data = Bytes(), bool xml = false) : IStream(input), Data(data)
	{
		// Assigned in the body because a constructor's initialiser list cannot name a member
		// inherited from the base.
		_XmlMode = xml;
	}

	Bytes Data;
	// Read position on input. On output it is a plain tally of bytes moved, and it matches
	// Data.size() only if Data started empty.
	size_t Pos = 0;
	std::vector<std::string> Events;
	std::set<std::string> Refused; // node names xmlBeginNode answers false for

	void serializeBuffer(uint8_t *buffer, uint32_t length) override
	{
		// Recorded before the range check, so a read that then throws still shows up in Events. A
		// transfer of length zero would be recorded as "data 0", which is how the tests can tell
		// that an empty byte vector moves nothing beyond its count.
		Events.push_back("data " + std::to_string(length));
		if (_Input)
		{
			if (Pos + length > Data.size())
				throw EReadError("recording");
			// An empty vector may return a null data pointer, and memcpy must not be given one
			// even for zero bytes.
			if (length != 0)
				std::memcpy(buffer, Data.data() + Pos, length);
		}
		else
			Data.insert(Data.end(), buffer, buffer + length);
		Pos += length;
	}
	// A bit travels as one whole byte through serializeBuffer, so it is logged as "data 1". When
	// writing, the byte comes back unchanged and the last line restores the same value; when
	// reading, any nonzero byte gives true.
	void serializeBit(bool &bit) override
	{
		uint8_t b = bit ? 1 : 0;
		serializeBuffer(&b, 1);
		bit = b != 0;
	}
	bool xmlBeginNode(const char *name) override
	{
		// Logged before the answer is worked out, so a refused node still leaves its "begin" entry
		// and the tests can see what the caller does after the refusal.
		Events.push_back(std::string("begin ") + name);
		return Refused.count(name) == 0;
	}
	bool xmlEndNodeHeader() override
	{
		Events.push_back("header");
		return true;
	}
	bool xmlCloseNode() override
	{
		Events.push_back("close");
		return true;
	}
	bool xmlSetAttribute(const char *name) override
	{
		Events.push_back(std::string("attribute ") + name);
		return true;
	}
};

// A record as the formats store them: a version, then its fields.
struct CRecord
{
	uint32_t Id = 0;
	std::string Name;
	void serialize(IStream &f)
	{
		// The returned version is not used: the same two fields follow whatever version was
		// stored. The smallest stored record is therefore 9 bytes: 1 for the version, 4 for Id and
		// 4 for an empty name's length.
		f.serializeVersion(1);
		f.serialize(Id);
		f.serialize(Name);
	}
	bool operator==(const CRecord &o) const { return Id == o.Id && Name == o.Name; }
	bool operator<(const CRecord &o) const { return Id < o.Id; }
};

// The negative enumerator forces a signed underlying type, so the cases can show that -1 is stored
// as four 0xFF bytes and comes back as -1.
enum TShape
{
	ShapeNone = 0,
	ShapeTree = 7,
	ShapeOdd = -1
};

// The value's type is hidden inside the two functions, which lets cases of unrelated types share
// one list. Both functions are run on more than one stream, so neither may keep state between
// calls.
struct EncodingCase
{
	std::string Name;
	Bytes Stored;
	std::function<void(IStream &)> Write;
	std::function<void(IStream &)> ReadAndCompare;
};

template <class T>
EncodingCase encoding(const std::string &name, const T &value, const Bytes &stored)
{
	EncodingCase c;
	c.Name = name;
	c.Stored = stored;
	c.Write = [value](IStream &s) {
		// The stream's calls take a reference they may write to, since one call serves both
		// directions. The captured value is const inside the lambda, so a local copy is handed
		// over.
		T v = value;
		s.serialize(v);
	};
	c.ReadAndCompare = [value, name](IStream &s) {
		T v{};
		s.serialize(v);
		EXPECT_TRUE(v == value) << name;
	};
	return c;
}

EncodingCase enumEncoding(const std::string &name, TShape value, const Bytes &stored)
{
	EncodingCase c;
	c.Name = name;
	c.Stored = stored;
	c.Write = [value](IStream &s) {
		TShape v = value;
		s.serializeEnum(v);
	};
	c.ReadAndCompare = [value, name](IStream &s) {
		// Starts at a value that no case expects, so a read that left the variable alone would
		// fail the comparison.
		TShape v = ShapeNone;
		s.serializeEnum(v);
		EXPECT_EQ(v, value) << name;
	};
	return c;
}

std::vector<EncodingCase> encodingCases()
{
	// Nine bits need two bytes, with the first element in the lowest bit. Elements 0 and 8 are
	// each the lowest bit of their byte, so the stored form is the count 9 followed by 0x01, 0x01;
	// a packing that started from the high bit would give 0x80.
	std::vector<bool> nineBits(9, false);
	nineBits[0] = nineBits[8] = true;
	// The expected bytes are written out by hand, low byte first, with four-byte counts. A
	// string16 count is in 16-bit units: 2 is followed by four bytes. The record map adds up to 14
	// bytes: count 4, key 1, version 1, Id 4, name length 4. The map of strings is given b first
	// but stored a first, because std::map iterates in key order.
	return {
		encoding<uint8_t>("uint8", 0xAB, {0xAB}),
		encoding<int8_t>("int8", -2, {0xFE}),
		encoding<char>("char", 'a', {0x61}),
		encoding<uint16_t>("uint16", 0x1234, {0x34, 0x12}),
		encoding<int16_t>("int16", -2, {0xFE, 0xFF}),
		encoding<uint32_t>("uint32", 0x54505247, {0x47, 0x52, 0x50, 0x54}),
		encoding<int32_t>("int32", -1, {0xFF, 0xFF, 0xFF, 0xFF}),
		encoding<uint64_t>("uint64", 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}),
		encoding<int64_t>("int64", -2, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
		encoding<float>("float", 1.0f, {0x00, 0x00, 0x80, 0x3F}),
		encoding<double>("double", -2.5, {0, 0, 0, 0, 0, 0, 0x04, 0xC0}),
		encoding<bool>("true", true, {1}),
		encoding<bool>("false", false, {0}),
		enumEncoding("enum", ShapeTree, {7, 0, 0, 0}),
		enumEncoding("negative enum", ShapeOdd, {0xFF, 0xFF, 0xFF, 0xFF}),
		encoding<std::string>("string", "abc", {3, 0, 0, 0, 0x61, 0x62, 0x63}),
		encoding<std::string>("empty string", "", {0, 0, 0, 0}),
		encoding<string16>("string16", u"A\u20AC", {2, 0, 0, 0, 0x41, 0x00, 0xAC, 0x20}),
		encoding<Bytes>("byte vector", {1, 2, 0xFF}, {3, 0, 0, 0, 1, 2, 0xFF}),
		encoding<std::vector<int8_t>>("int8 vector", {-1, 5}, {2, 0, 0, 0, 0xFF, 5}),
		encoding<std::vector<bool>>("bool vector", nineBits, {9, 0, 0, 0, 0x01, 0x01}),
		encoding<std::vector<bool>>("full bool byte", std::vector<bool>(9, true), {9, 0, 0, 0, 0xFF, 0x01}),
		encoding<std::vector<bool>>("empty bool vector", {}, {0, 0, 0, 0}),
		encoding<std::vector<uint16_t>>("uint16 vector", {1, 0x0203}, {2, 0, 0, 0, 1, 0, 3, 2}),
		encoding<std::vector<std::string>>("string vector", {"a", ""}, {2, 0, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0}),
		encoding<std::map<std::string, uint8_t>>("map in key order", {{"b", 2}, {"a", 1}},
			{2, 0, 0, 0, 1, 0, 0, 0, 0x61, 1, 1, 0, 0, 0, 0x62, 2}),
		encoding<std::vector<std::vector<uint8_t>>>("nested vector", {{7}, {}}, {2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0}),
		encoding<CRecord>("record", CRecord{5, "t"}, {1, 5, 0, 0, 0, 1, 0, 0, 0, 0x74}),
		encoding<std::map<uint8_t, CRecord>>("record map", {{9, CRecord{1, ""}}}, {1, 0, 0, 0, 9, 1, 1, 0, 0, 0, 0, 0, 0, 0}),
	};
}

} // namespace

TEST(StreamEncoding, EveryKindBothDirections)
{
	for (const EncodingCase &c : encodingCases())
	{
		CMemStream out;
		c.Write(out);
		EXPECT_EQ(out.bytes(), c.Stored) << c.Name;
		// Checking the position as well as the content catches a stream that handles the value
		// correctly but miscounts the bytes it has moved.
		EXPECT_EQ(out.position(), static_cast<int32_t>(c.Stored.size())) << c.Name;

		CMemStream in(c.Stored);
		c.ReadAndCompare(in);
		EXPECT_EQ(in.position(), static_cast<int32_t>(c.Stored.size())) << c.Name;

		// The same through a stream whose every transfer is a call.
		CRecordingStream slowOut(false);
		c.Write(slowOut);
		EXPECT_EQ(slowOut.Data, c.Stored) << c.Name;
		CRecordingStream slowIn(true, c.Stored);
		c.ReadAndCompare(slowIn);
		EXPECT_EQ(slowIn.Pos, c.Stored.size()) << c.Name;
	}
}

TEST(StreamEncoding, AnyNonzeroByteReadsAsTrue)
{
	CMemStream in(Bytes{0x7F, 0x00});
	// The two start as the opposite of what they should become, so both reads must really assign.
	bool a = false, b = true;
	in.serialize(a);
	in.serialize(b);
	EXPECT_TRUE(a);
	EXPECT_FALSE(b);
}

TEST(StreamEncoding, UnusedHighBitsOfABoolVectorAreIgnored)
{
	// A count of 1 with all eight bits set: seven of them lie beyond the count. The whole vector
	// is compared, so its size must be 1 as well.
	CMemStream bits(Bytes{1, 0, 0, 0, 0xFF});
	std::vector<bool> v;
	bits.serializeContainer(v);
	EXPECT_EQ(v, std::vector<bool>{true});
}

TEST(StreamEncoding, RepeatedMapKeyKeepsTheValueReadLast)
{
	// Two entries, (1, 10) and (1, 20), end up as a single one, so a map may hold fewer entries
	// than its stored count. The earlier entry {3, 3} must be gone too.
	CMemStream map(Bytes{2, 0, 0, 0, 1, 10, 1, 20});
	std::map<uint8_t, uint8_t> m{{3, 3}};
	map.serializeMap(m);
	EXPECT_EQ(m, (std::map<uint8_t, uint8_t>{{1, 20}}));
}

TEST(StreamEncoding, ReadingReplacesPreviousContentEvenWithCountZero)
{
	const Bytes zero{0, 0, 0, 0};
	std::vector<uint32_t> values{1, 2, 3};
	std::vector<CRecord> records(2);
	Bytes bytes{1, 2};
	std::vector<bool> bits{true};
	std::map<int32_t, int32_t> m{{1, 1}};
	std::string s = "old";
	string16 s16 = u"old";
	for (int i = 0; i < 7; ++i)
	{
		// A new stream for each target, because one read uses up the four zero bytes that form the
		// count. Every target starts non-empty, so a read that returned early on zero without
		// clearing would be noticed.
		CMemStream in(zero);
		switch (i)
		{
		case 0: in.serializeContainer(values); break;
		case 1: in.serializeContainer(records); break;
		case 2: in.serializeContainer(bytes); break;
		case 3: in.serializeContainer(bits); break;
		case 4: in.serializeMap(m); break;
		case 5: in.serialize(s); break;
		case 6: in.serialize(s16); break;
		}
	}
	EXPECT_TRUE(values.empty());
	EXPECT_TRUE(records.empty());
	EXPECT_TRUE(bytes.empty());
	EXPECT_TRUE(bits.empty());
	EXPECT_TRUE(m.empty());
	EXPECT_TRUE(s.empty());
	EXPECT_TRUE(s16.empty());
}

TEST(StreamVersion, StoredForms)
{
	// Versions up to 254 take one byte. 0xFF marks the long form, in which four more bytes hold
	// the version, low byte first; 255 must use it because its single byte would be taken for the
	// marker. For example 1000 is 0x3E8 and is stored as FF E8 03 00 00.
	const struct
	{
		uint32_t Version;
		Bytes Stored;
	} cases[] = {
		{0, {0}},
		{254, {0xFE}},
		{255, {0xFF, 0xFF, 0, 0, 0}},
		{1000, {0xFF, 0xE8, 0x03, 0, 0}},
		{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
	};
	for (const auto &c : cases)
	{
		CMemStream out;
		// Writing returns the version too, so a serialize method can branch on the result in the
		// same way in both directions.
		EXPECT_EQ(out.serializeVersion(c.Version), c.Version);
		EXPECT_EQ(out.bytes(), c.Stored) << c.Version;
		CMemStream in(c.Stored);
		EXPECT_EQ(in.serializeVersion(c.Version), c.Version);
		EXPECT_EQ(in.position(), static_cast<int32_t>(c.Stored.size()));
	}
}

TEST(StreamVersion, OlderAndNewerVersions)
{
	enum Outcome
	{
		Accepted,
		Newer,
		Older
	};
	const struct
	{
		Bytes Stored;
		uint32_t Current;
		bool RaiseOlder;
		bool RaiseNewer;
		Outcome Expected;
		// Compared for accepted rows only; the rows that throw carry 0 as a filler.
		uint32_t Result;
	} cases[] = {
		{{3}, 5, false, true, Accepted, 3},
		{{6}, 5, false, true, Newer, 0},
		{{0xFF, 6, 0, 0, 0}, 5, false, true, Newer, 0},
		{{0xFF, 3, 0, 0, 0}, 5, false, true, Accepted, 3}, // the long form of a small version
		{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFE, false, true, Newer, 0}, // compared unsigned
		{{3}, 5, true, true, Older, 0},
		{{5}, 5, true, true, Accepted, 5},
		{{6}, 5, false, false, Accepted, 6},
	};
	for (const auto &c : cases)
	{
		// These switches are static and so shared by all streams in the process. Both are set for
		// each row, so that no row depends on the one before it.
		IStream::_RaiseOnOlderVersion = c.RaiseOlder;
		IStream::_RaiseOnNewerVersion = c.RaiseNewer;
		Bytes stored = c.Stored;
		stored.push_back(0x42); // a field of the record, never reached when refused
		CMemStream in(stored, "v.ig");
		const int32_t versionSize = static_cast<int32_t>(c.Stored.size());
		switch (c.Expected)
		{
		case Accepted:
			EXPECT_EQ(in.serializeVersion(c.Current), c.Result);
			break;
		case Newer:
			try
			{
				in.serializeVersion(c.Current);
				// ADD_FAILURE records the failure and carries on. FAIL would return from the test
				// at once, skipping the remaining rows and the lines at the end that put the
				// static switches back.
				ADD_FAILURE() << "no ENewerStream";
			}
			catch (const ENewerStream &e)
			{
				EXPECT_STREQ(e.what(), "In Stream: v.ig: The version in stream is newer than the class");
				EXPECT_EQ(e._StreamName, "v.ig");
			}
			break;
		case Older:
			try
			{
				in.serializeVersion(c.Current);
				ADD_FAILURE() << "no EOlderStream";
			}
			catch (const EOlderStream &e)
			{
				EXPECT_STREQ(e.what(), "In Stream: v.ig: The version in stream is older than the class");
			}
			break;
		}
		// The version record is consumed whole even when it is refused, one byte in the short form
		// and five in the long, and the 0x42 behind it is untouched.
		EXPECT_EQ(in.position(), versionSize);
	}
	// The last row leaves both switches off. Without this, later tests in the same process would
	// accept versions newer than the class.
	IStream::_RaiseOnOlderVersion = false;
	IStream::_RaiseOnNewerVersion = true;
}

TEST(StreamCheck, StoredValueMustMatch)
{
	CMemStream out;
	out.serializeCheck(uint32_t(0x54505247));
	EXPECT_EQ(out.bytes(), (Bytes{0x47, 0x52, 0x50, 0x54}));

	CMemStream good(out.bytes(), "a.ig");
	good.serializeCheck(uint32_t(0x54505247));
	EXPECT_EQ(good.position(), 4);

	// Differs from the good record in the last stored byte alone, which is the value's highest, so
	// a comparison that covered fewer than four bytes would miss it.
	CMemStream bad(Bytes{0x47, 0x52, 0x50, 0x55}, "a.ig");
	try
	{
		bad.serializeCheck(uint32_t(0x54505247));
		FAIL() << "no EInvalidDataStream";
	}
	catch (const EInvalidDataStream &e)
	{
		EXPECT_STREQ(e.what(), "In Stream: a.ig: Invalid data format");
		EXPECT_EQ(e._StreamName, "a.ig");
	}
}

// A structured stream that refuses the check's node still reads the value
// and compares it.
TEST(StreamCheck, RefusedNodeStillComparesTheValue)
{
	// The third argument turns structured mode on; without it the node hooks are not called and
	// there would be nothing to refuse.
	CRecordingStream bad(true, Bytes{0x47, 0x52, 0x50, 0x55}, true);
	bad.Refused = {"CHECK"};
	EXPECT_THROW(bad.serializeCheck(uint32_t(0x54505247)), EInvalidDataStream);
	EXPECT_EQ(bad.Pos, 4u);
}

TEST(StreamSizedBuffer, LengthThenBytesAndNeverPastTheBuffer)
{
	uint8_t data[3] = {7, 8, 9};
	CMemStream out;
	out.serializeSizedBuffer(data, 3);
	EXPECT_EQ(out.bytes(), (Bytes{3, 0, 0, 0, 7, 8, 9}));

	// A shorter stored length fills the front of the buffer only.
	uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
	CMemStream shorter(Bytes{2, 0, 0, 0, 1, 2});
	shorter.serializeSizedBuffer(buffer, 4);
	EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 0xEE, 0xEE}));

	// A longer one is refused, and the buffer is left alone.
	uint8_t small[2] = {0xEE, 0xEE};
	CMemStream longer(Bytes{3, 0, 0, 0, 1, 2, 3});
	EXPECT_THROW(longer.serializeSizedBuffer(small, 2), EInvalidDataStream);
	EXPECT_EQ(Bytes(small, small + 2), (Bytes{0xEE, 0xEE}));
}

TEST(StreamBase, NoSeekNoPositionNoName)
{
	// CRecordingStream overrides neither seek, position nor streamName, so the answers here are
	// those of IStream itself. The empty name is why the message below has two colons with just a
	// space between them.
	CRecordingStream s(true);
	EXPECT_EQ(s.streamName(), "");
	try
	{
		s.seek(0, IStream::FromBegin);
		FAIL() << "no ESeekNotSupported";
	}
	catch (const ESeekNotSupported &e)
	{
		EXPECT_STREQ(e.what(), "In Stream: : Seek fonctionnality is not supported");
	}
	EXPECT_THROW(s.position(), ESeekNotSupported);
	EXPECT_TRUE(s.isInput());
	EXPECT_FALSE(CRecordingStream(false).isInput());
}

TEST(StreamStructuredMode, HooksInOrderBothDirections)
{
	using Events = std::vector<std::string>;
	const struct
	{
		const char *Name;
		// Run three times per case: structured writing, structured reading and plain writing. The
		// lambdas build their values afresh on each run, so the runs cannot affect one another;
		// when reading, those values are replaced by what the writing run stored.
		std::function<void(IStream &)> Move;
		std::set<std::string> Refused;
		Events Expected;
	} cases[] = {
		{"vector",
			[](IStream &s) {
				// The count is written as the "size" attribute, which is why its "data 4" comes
				// before the node's "header". Each element then has an ELM node of its own, closed
				// before the next begins, and the last "close" ends VECTOR.
				std::vector<uint32_t> v{5, 6};
				s.serializeContainer(v);
			},
			{},
			{"begin VECTOR", "attribute size", "data 4", "header", "begin ELM", "header", "data 4", "close",
				"begin ELM", "header", "data 4", "close", "close"}},
		{"vector, ELM refused",
			[](IStream &s) {
				// With ELM refused, the "header" of that node is missing but its "close" is still
				// called. The "data 4" and "data 1" between them are the inner vector's count and
				// its single byte.
				std::vector<uint8_t> inner{1};
				std::vector<std::vector<uint8_t>> v{inner};
				s.serializeContainer(v);
			},
			{"ELM"},
			// The byte vector inside writes no nodes of its own.
			{"begin VECTOR", "attribute size", "data 4", "header", "begin ELM", "data 4", "data 1", "close", "close"}},
		{"map",
			[](IStream &s) {
				// KEY and ELM are siblings inside MAP, not nested. The one-byte key and two-byte
				// value differ in size so that the transfers show which is which.
				std::map<uint8_t, uint16_t> m{{1, 2}};
				s.serializeMap(m);
			},
			{},
			{"begin MAP", "attribute size", "data 4", "header", "begin KEY", "header", "data 1", "close", "begin ELM",
				"header", "data 2", "close", "close"}},
		{"map, KEY refused",
			[](IStream &s) {
				std::map<uint8_t, uint16_t> m{{1, 2}};
				s.serializeMap(m);
			},
			{"KEY"},
			{"begin MAP", "attribute size", "data 4", "header", "begin KEY", "data 1", "close", "begin ELM", "header",
				"data 2", "close", "close"}},
		{"version", [](IStream &s) { s.serializeVersion(3); }, {}, {"begin VERSION", "header", "data 1", "close"}},
		{"version, refused", [](IStream &s) { s.serializeVersion(3); }, {"VERSION"}, {"begin VERSION", "data 1", "close"}},
		{"check", [](IStream &s) { s.serializeCheck(uint32_t(9)); }, {}, {"begin CHECK", "header", "data 4", "close"}},
		// A refused node skips its header's end only: the value still moves.
		{"check, refused", [](IStream &s) { s.serializeCheck(uint32_t(9)); }, {"CHECK"}, {"begin CHECK", "data 4", "close"}},
		{"plain kinds",
			[](IStream &s) {
				// Six transfers in total: the string's length and its two characters one at a
				// time, the bit count and one packed byte, and finally the count of the empty byte
				// vector, after which nothing moves.
				std::string str = "ab";
				std::vector<bool> bits{true};
				std::vector<int8_t> bytes;
				s.serialize(str);
				s.serializeContainer(bits);
				s.serializeContainer(bytes);
			},
			{},
			{"data 4", "data 1", "data 1", "data 4", "data 1", "data 4"}},
	};
	for (const auto &c : cases)
	{
		CRecordingStream out(false, Bytes(), true);
		out.Refused = c.Refused;
		c.Move(out);
		EXPECT_EQ(out.Events, c.Expected) << c.Name << " written";

		// Reads back what the writing run produced with the same nodes refused, so a refusal must
		// not change which bytes are stored.
		CRecordingStream in(true, out.Data, true);
		in.Refused = c.Refused;
		c.Move(in);
		EXPECT_EQ(in.Events, c.Expected) << c.Name << " read";

		// Without structured mode no hook is called.
		CRecordingStream binary(false);
		c.Move(binary);
		for (const std::string &e : binary.Events)
			EXPECT_EQ(e.compare(0, 5, "data "), 0) << c.Name << ": " << e;
	}
}

TEST(StreamCounts, RefusedBeforeAnythingIsAllocated)
{
	enum Outcome
	{
		Fits,
		Negative,
		PastTheEnd
	};
	// Builds a stored count followed by zero bytes, copying the count in the machine's own byte
	// order. count(4, 3) gives seven bytes: 4, 0, 0, 0 and three zeros, one short of what the
	// count claims when an element takes one byte.
	auto count = [](int32_t n, size_t payload) {
		Bytes b(4 + payload, 0);
		std::memcpy(b.data(), &n, 4);
		return b;
	};
	// The largest count also tests the arithmetic of the check. Multiplied by 8 in 32 bits it
	// becomes 0xFFFFFFF8, or -8 if signed, and adding 7 to round bits up to bytes wraps as well;
	// either result could pass for a size that fits.
	const int32_t huge = 0x7FFFFFFF;
	// The rows sit on both sides of the smallest size an element can have. 16 bits fit in 2 bytes,
	// 17 need a third. Two strings fit in 8 bytes because each has at least a four-byte length;
	// three need 12. A map entry here is 2 + 4 bytes, so two need 12 and 11 are refused. A record
	// takes at least 9.
	const struct
	{
		const char *Kind;
		Bytes Stored;
		Outcome Expected;
	} cases[] = {
		{"string", count(3, 3), Fits},
		{"string", count(4, 3), PastTheEnd},
		{"string", count(-1, 3), Negative},
		{"string", count(huge, 3), PastTheEnd},
		{"string16", count(2, 4), Fits},
		{"string16", count(2, 3), PastTheEnd},
		{"string16", count(-2, 8), Negative},
		{"bytes", count(3, 3), Fits},
		{"bytes", count(4, 3), PastTheEnd},
		{"bytes", count(-5, 3), Negative},
		{"int8 bytes", count(huge, 0), PastTheEnd},
		{"int8 bytes", count(INT32_MIN, 0), Negative},
		{"bits", count(16, 2), Fits},
		{"bits", count(17, 2), PastTheEnd},
		{"bits", count(huge, 2), PastTheEnd},
		{"bits", count(-1, 2), Negative},
		{"uint64 vector", count(1, 8), Fits},
		{"uint64 vector", count(2, 15), PastTheEnd},
		{"uint64 vector", count(huge, 15), PastTheEnd},
		{"uint64 vector", count(-1, 8), Negative},
		{"string vector", count(2, 8), Fits},
		{"string vector", count(3, 8), PastTheEnd},
		{"record vector", count(huge, 64), PastTheEnd},
		{"record vector", count(-3, 64), Negative},
		{"map", count(1, 6), Fits},
		{"map", count(2, 11), PastTheEnd},
		{"map", count(-1, 12), Negative},
	};
	for (const auto &c : cases)
	{
		const std::string kind = c.Kind;
		const std::string label = kind + " " + std::to_string(c.Stored.size());
		CMemStream in(c.Stored, "bad.ig");
		// The targets begin with recognisable content, so that a resize or clear before the
		// refusal would show in the comparisons at the end.
		std::string s = "kept";
		string16 s16 = u"kept";
		Bytes bytes{9};
		std::vector<int8_t> ibytes{9};
		std::vector<bool> bits{true};
		std::vector<uint64_t> values{9};
		std::vector<std::string> strings{"kept"};
		std::vector<CRecord> records(1);
		std::map<uint16_t, uint32_t> m;
		auto read = [&] {
			if (kind == "string")
				in.serialize(s);
			else if (kind == "string16")
				in.serialize(s16);
			else if (kind == "bytes")
				in.serializeContainer(bytes);
			else if (kind == "int8 bytes")
				in.serializeContainer(ibytes);
			else if (kind == "bits")
				in.serializeContainer(bits);
			else if (kind == "uint64 vector")
				in.serializeContainer(values);
			else if (kind == "string vector")
				in.serializeContainer(strings);
			else if (kind == "record vector")
				in.serializeContainer(records);
			else
				in.serializeMap(m);
		};
		switch (c.Expected)
		{
		case Fits:
			EXPECT_NO_THROW(read()) << label;
			// An exact fit must consume the payload to its last byte.
			EXPECT_EQ(in.position(), static_cast<int32_t>(c.Stored.size())) << label;
			break;
		case Negative:
			EXPECT_THROW(read(), EInvalidDataStream) << label;
			// The count itself has been read, and nothing after it.
			EXPECT_EQ(in.position(), 4) << label;
			break;
		case PastTheEnd:
			try
			{
				read();
				ADD_FAILURE() << label << ": no EReadError";
			}
			catch (const EReadError &e)
			{
				EXPECT_STREQ(e.what(), "Read error in file 'bad.ig' (End of file?)") << label;
			}
			EXPECT_EQ(in.position(), 4) << label;
			break;
		}
		if (c.Expected != Fits)
		{
			// Nothing was resized: the containers hold what they held.
			EXPECT_EQ(s, "kept");
			EXPECT_EQ(s16, u"kept");
			EXPECT_EQ(bytes, Bytes{9});
			EXPECT_EQ(ibytes, std::vector<int8_t>{9});
			EXPECT_EQ(bits, std::vector<bool>{true});
			EXPECT_EQ(values, std::vector<uint64_t>{9});
			EXPECT_EQ(strings, std::vector<std::string>{"kept"});
			EXPECT_EQ(records.size(), 1u);
		}
	}
}

TEST(StreamCounts, NegativeRefusedWhereTheSizeIsUnknown)
{
	const Bytes minusOne{0xFF, 0xFF, 0xFF, 0xFF};
	// The sign of the count is enough to refuse it, so this works even for a stream that cannot
	// say how many bytes remain.
	CRecordingStream a(true, minusOne);
	std::vector<uint32_t> v;
	EXPECT_THROW(a.serializeContainer(v), EInvalidDataStream);
	CRecordingStream b(true, minusOne);
	std::string s;
	EXPECT_THROW(b.serialize(s), EInvalidDataStream);
	// Without a known size a large count is read element by element until
	// the data ends.
	CRecordingStream c(true, Bytes{100, 0, 0, 0, 1, 2});
	EXPECT_THROW(c.serialize(s), EReadError);
}

TEST(StreamCounts, LongStringFailsTheCheckAndIsStillRead)
{
	setupDebug(nullptr, true);
	// Attached for the rest of the process, which is this test's alone.
	auto &rec = *new KVTEST::CRecordingDisplayer();
	AssertLog->attachDisplayer(&rec, false);
	testing::internal::CaptureStdout();
	// The limit is strict: 999999 passes the check and 1000000 is the first length to fail it. The
	// string is read in full in both cases.
	for (int32_t len : {999999, 1000000})
	{
		Bytes stored(4 + static_cast<size_t>(len), 'x');
		std::memcpy(stored.data(), &len, 4);
		CMemStream in(stored);
		std::string s;
		in.serialize(s);
		EXPECT_EQ(s.size(), static_cast<size_t>(len));
		// The window's string path leaves long strings to the checked one.
		CMemStream again(stored);
		std::string t;
		again.serializeValue(t);
		EXPECT_EQ(t, s);
	}
	// Ends the capture begun above and drops the text. GoogleTest allows one stdout capture at a
	// time, so leaving it open would disturb a later one.
	testing::internal::GetCapturedStdout();
	// The shorter length adds no line; the longer one adds a line from serialize and another from
	// serializeValue. ASSERT stops here if the number is wrong.
	ASSERT_EQ(rec.Lines.size(), 2u);
	for (const auto &line : rec.Lines)
	{
		EXPECT_EQ(line.Message, "\"len<1000000\" \n");
		EXPECT_EQ(line.File, "misc/stream_inline.h");
	}
}

namespace {

// A record of every kind serializeValue moves, stored in this order.
struct CValues
{
	bool Flag = false;
	uint8_t Byte = 0;
	int32_t Int = 0;
	double Real = 0;
	std::string Name;
	std::vector<uint32_t> Indices;
	std::vector<std::string> Names;
	CRecord Record;

	// One method for both directions, so the order of these calls is the stored layout. Changing
	// it means changing sampleStored and the expected transfer list too.
	void serialize(IStream &f)
	{
		f.serializeValue(Flag);
		f.serializeValue(Byte);
		f.serializeValue(Int);
		f.serializeValue(Real);
		f.serializeValue(Name);
		f.serializeValue(Indices);
		f.serializeValue(Names);
		f.serializeValue(Record);
	}
	bool operator==(const CValues &o) const
	{
		return Flag == o.Flag && Byte == o.Byte && Int == o.Int && Real == o.Real && Name == o.Name &&
		       Indices == o.Indices && Names == o.Names && Record == o.Record;
	}
};

CValues sampleValues()
{
	CValues v;
	v.Flag = true;
	v.Byte = 0xC3;
	v.Int = -7;
	// A power of two, which a double holds exactly, so the values can be compared with ==.
	v.Real = 0.25;
	v.Name = "ab";
	v.Indices = {1, 0x01020304};
	v.Names = {"x"};
	v.Record = CRecord{9, "r"};
	return v;
}

Bytes sampleStored()
{
	// The first part is 20 bytes: flag, byte, -7 as F9 FF FF FF, 0.25 as a double ending in D0 3F,
	// then "ab" behind its length. The tail is 31 bytes: 12 for Indices, 9 for Names and 10 for
	// Record, whose leading 1 is its version.
	Bytes b{1, 0xC3, 0xF9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xD0, 0x3F, 2, 0, 0, 0, 'a', 'b'};
	const Bytes tail{2, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 1, 9, 0, 0, 0, 1, 0, 0, 0, 'r'};
	b.insert(b.end(), tail.begin(), tail.end());
	return b;
}

} // namespace

TEST(StreamValues, WindowAndCallsStoreAndReadTheSame)
{
	const CValues value = sampleValues();
	const Bytes stored = sampleStored();

	CMemStream out;
	CValues w = value;
	w.serialize(out);
	EXPECT_EQ(out.bytes(), stored);
	CMemStream in(stored);
	CValues r;
	r.serialize(in);
	EXPECT_TRUE(r == value);
	EXPECT_EQ(in.bytesLeft(), 0);

	// A stream that lends no window sees every value as its own transfer,
	// as serialize gives them: a string's characters one by one.
	CRecordingStream slowOut(false);
	CValues w2 = value;
	w2.serialize(slowOut);
	EXPECT_EQ(slowOut.Data, stored);
	CRecordingStream slowIn(true, stored);
	CValues r2;
	r2.serialize(slowIn);
	EXPECT_TRUE(r2 == value);
	// Field by field: flag 1, byte 1, int 4, double 8; name 4, 1, 1; Indices 4, 4, 4; Names 4 for
	// the count, then 4, 1 for "x"; Record 1 for the version, 4 for Id, then 4, 1 for "r".
	const std::vector<std::string> expected{"data 1", "data 1", "data 4", "data 8", "data 4", "data 1", "data 1",
		"data 4", "data 4", "data 4", "data 4", "data 4", "data 1", "data 1", "data 4", "data 4", "data 1"};
	EXPECT_EQ(slowIn.Events, expected);
	EXPECT_EQ(slowOut.Events, expected);
}

TEST(StreamValues, CutWindowsFallBackToTheOrdinaryPath)
{
	const Bytes stored = sampleStored();
	// Every cut ends inside some value: the window declines it and the
	// ordinary path raises the read error.
	for (size_t cut = 0; cut < stored.size(); ++cut)
	{
		CMemStream in(Bytes(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(cut)), "cut");
		CValues r;
		EXPECT_THROW(r.serialize(in), EReadError) << cut;
	}
	// Any nonzero byte reads as true; negative lengths and counts are
	// refused as by serialize.
	CMemStream bit(Bytes{0x7F});
	bool b = false;
	bit.serializeValue(b);
	EXPECT_TRUE(b);
	// Four more bytes follow the length, so the refusal must come from its sign and not from the
	// stream running out.
	CMemStream negativeString(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
	std::string s;
	EXPECT_THROW(negativeString.serializeValue(s), EInvalidDataStream);
	CMemStream negativeCount(Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
	std::vector<uint32_t> v{5};
	EXPECT_THROW(negativeCount.serializeValue(v), EInvalidDataStream);
	// A count the stream cannot hold is refused before anything is
	// allocated.
	CMemStream tooMany(Bytes{3, 0, 0, 0, 1, 0, 0, 0});
	EXPECT_THROW(tooMany.serializeValue(v), EReadError);
}

namespace {

// A plain record: a version record, then its values by index; version 0
// stores no second value, which then reads as 7.
struct CPlainPair
{
	uint16_t First = 0;
	int8_t Second = 0;
	// A template so that the same method can be run with a type other than IStream, provided it
	// offers these calls.
	template <class Stream>
	void serialize(Stream &f)
	{
		// The result, not the current version 1, decides the layout below, both when reading old
		// data and when writing at version 0.
		const uint32_t version = f.serializeVersion(1, "pair");
		if (version >= 1)
			f.serializeValue(Second, "[1]");
		else if (f.isInput())
			Second = 7;
		// Stored after Second although it is declared before it: the bracketed name gives the
		// index, not the place in the stored order.
		f.serializeValue(First, "[0]");
	}
};

// Not plain: a second version record.
struct CTwoVersions
{
	uint8_t Value = 0;
	template <class Stream>
	void serialize(Stream &f)
	{
		f.serializeVersion(0, "outer");
		f.serializeVersion(0, "inner");
		f.serializeValue(Value, "[0]");
	}
};

// Keeps copies of the plans a sequence of plain records offers (reading:
// of versions 0 and 1), and declines the records.
class CPlanStream : public CRecordingStream
{
public:
	// The 20 zero bytes are input for the reading case. Once the test sets the count to 2, the
	// zeros behind it decode as two version 0 records of 3 bytes each, version and First, so 10
	// bytes are enough. When writing, output is appended behind them.
	CPlanStream(bool input, uint32_t written) : CRecordingStream(input, Bytes(20, 0), true), Written(written) {}
	uint32_t Written;
	// An entry may be null, meaning that the hook was called but the records had no plan to offer.
	std::vector<std::unique_ptr<CPlainPlan>> Plans;
	uint32_t writtenVersion(const char *, uint32_t) const override { return Written; }
	bool xmlPlainRecords(CPlainRecords &records) override
	{
		const std::vector<const CPlainPlan *> offered =
			isInput() ? std::vector<const CPlainPlan *>{records.plan(0), records.plan(1)}
			          : std::vector<const CPlainPlan *>{records.written()};
		for (const CPlainPlan *p : offered)
			Plans.emplace_back(p != nullptr ? new CPlainPlan(*p) : nullptr);
		// Declining makes the container fall back to moving its elements one by one through their
		// nodes, which the test looks for in Events.
		return false;
	}
};

} // namespace

TEST(StreamPlainRecords, PlansOfTheVersionsWrittenAndRead)
{
	std::vector<CPlainPair> pairs(2);
	// Writing at the newest version and at version 0.
	for (uint32_t written : {1u, 0u})
	{
		CPlanStream out(false, written);
		out.serializeContainer(pairs);
		ASSERT_EQ(out.Plans.size(), 1u);
		ASSERT_NE(out.Plans[0], nullptr);
		const CPlainPlan &plan = *out.Plans[0];
		EXPECT_STREQ(plan.Kind, "pair");
		EXPECT_EQ(plan.CurrentVersion, 1u);
		EXPECT_EQ(plan.Version, written);
		ASSERT_EQ(plan.Fields.size(), written == 1 ? 2u : 1u);
		// First is stored last at both versions, so the same checks serve a plan of two fields and
		// a plan of one.
		const CPlainField &last = plan.Fields.back();
		EXPECT_STREQ(last.Name, "[0]");
		EXPECT_EQ(last.Type, TPlainType::UInt16);
		EXPECT_EQ(last.Offset, offsetof(CPlainPair, First));
		// indexedFields places fields by their bracketed number, not by stored order: at version 1
		// the field named [0] is the second in Fields and still lands in slot 0.
		const CPlainField *byIndex[4];
		EXPECT_TRUE(plan.indexedFields(byIndex, 4));
		EXPECT_EQ(byIndex[0], &plan.Fields.back());
		// The stream declined: the elements went through their nodes.
		EXPECT_NE(std::find(out.Events.begin(), out.Events.end(), "begin ELM"), out.Events.end());
	}
	// Reading: version 0's record starts with the default of the value it
	// does not store.
	CPlanStream in(true, 1);
	uint32_t count = 2;
	std::memcpy(in.Data.data(), &count, 4);
	in.serializeContainer(pairs);
	ASSERT_EQ(in.Plans.size(), 2u);
	ASSERT_NE(in.Plans[0], nullptr);
	ASSERT_NE(in.Plans[1], nullptr);
	const CPlainPlan &oldest = *in.Plans[0];
	EXPECT_EQ(oldest.Version, 0u);
	// Start holds the bytes of one whole record, so it can be copied over a CPlainPair. The 7
	// found there is the default that serialize assigns when reading version 0.
	ASSERT_EQ(oldest.Start.size(), sizeof(CPlainPair));
	CPlainPair start;
	std::memcpy(&start, oldest.Start.data(), sizeof start);
	EXPECT_EQ(start.Second, 7);
	EXPECT_EQ(oldest.Fields.size(), 1u);
	EXPECT_EQ(in.Plans[1]->Fields.size(), 2u);

	// A record that is not plain offers no plan.
	std::vector<CTwoVersions> other(1);
	CPlanStream twice(false, 0);
	twice.serializeContainer(other);
	// One entry that is null shows that the hook did run and was offered nothing; an empty list
	// would mean it was never called.
	ASSERT_EQ(twice.Plans.size(), 1u);
	EXPECT_EQ(twice.Plans[0], nullptr);
}
