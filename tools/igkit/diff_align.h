// The matching of two tables of records for diff: by key where a record has
// a unique one in both tables, the rest by a longest common subsequence of
// content hashes, then what is left between aligned records in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "misc/stream.h"

namespace IGKIT {

// What the matching sees of one record.
struct CRecordKey
{
	// The record's name, or a map entry's key; empty when it has none. It
	// views the record's own string.
	std::string_view Key;
	// A hash of the record's content: equal records hash alike.
	uint64_t Hash = 0;
};

// Above this many cells (records of a side times those of the other) the
// middle part left by the common prefix and suffix is not aligned through a
// table of every pair: records of content unique on both sides anchor it,
// and with none it is paired by position.
constexpr uint64_t AlignCellLimit = 2000ull * 2000ull;

// For each record of a, the index of its match in b, or -1 when it was
// removed. Records matched by key or by equal content are matched; between
// two aligned records, the leftovers are paired in order when both sides
// have as many, save two records with different keys, which are never one.
std::vector<int64_t> alignTables(const std::vector<CRecordKey> &a, const std::vector<CRecordKey> &b);

// An output stream that hashes what a record's serialize writes; a float or
// a double zero hashes alike whatever its sign, as the JSON forms compare.
class CHashStream : public KVMISC::IStream
{
public:
	CHashStream() : IStream(false) {}
	using IStream::serialize;
	void serialize(float &v) override;
	void serialize(double &v) override;
	void serializeBuffer(uint8_t *buffer, uint32_t length) override;
	void serializeBit(bool &bit) override;
	// The hash of what was written since the last call.
	uint64_t take();

	// The hash of one record through its serialize, which only reads it.
	template <class T>
	uint64_t hashOf(const T &record)
	{
		serialize(const_cast<T &>(record));
		return take();
	}

private:
	std::string _Bytes;
};

} // namespace IGKIT
