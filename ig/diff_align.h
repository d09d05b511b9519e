// The matching of two tables of records for diff: by key where a record has
// a unique one in both tables, the rest by a longest common subsequence of
// content hashes, then what is left between aligned records in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "misc/stream.h"

namespace KVIG {

// What the matching sees of one record.
struct CRecordKey
{
	CRecordKey() = default;
	CRecordKey(const std::string &key, uint64_t hash) : Key(&key), KeyHash(hashOfKey(key)), Hash(hash) {}

	// A hash of a key, odd; 0 for the empty key, that of a record without.
	static uint64_t hashOfKey(std::string_view key)
	{
		return key.empty() ? 0 : std::hash<std::string_view>{}(key) | 1;
	}

	// The record's name, or a map entry's key; empty when it has none. It
	// is the record's own string.
	const std::string *Key = nullptr;
	uint64_t KeyHash = 0;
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

// Runs every part of work, each in a thread of its own but the first, which
// runs in the caller's (as does any part no thread could be started for);
// once all have ended, raises the exception of the first part that raised.
void runTogether(const std::vector<std::function<void()>> &work);

// An output stream that hashes what a record's serialize writes; a float or
// a double zero hashes alike whatever its sign, as the JSON forms compare.
// Every value is appended to one buffer kept from record to record.
class CHashStream : public KVMISC::IStream
{
public:
	CHashStream() : IStream(false) {}
	using IStream::serialize;
	void serialize(std::string &s) override;
	void serialize(char &v) override { put(v); }
	void serialize(bool &v) override { put(static_cast<uint8_t>(v ? 1 : 0)); }
	void serialize(float &v) override;
	void serialize(double &v) override;
	void serialize(int64_t &v) override { put(v); }
	void serialize(uint64_t &v) override { put(v); }
	void serialize(int32_t &v) override { put(v); }
	void serialize(uint32_t &v) override { put(v); }
	void serialize(int16_t &v) override { put(v); }
	void serialize(uint16_t &v) override { put(v); }
	void serialize(int8_t &v) override { put(v); }
	void serialize(uint8_t &v) override { put(v); }
	void serializeBuffer(uint8_t *buffer, uint32_t length) override { append(buffer, length); }
	void serializeBit(bool &bit) override { put(static_cast<uint8_t>(bit ? 1 : 0)); }
	// The hash of what was written since the last call.
	uint64_t take();

	// The hash of one record through its serialize, which only reads it.
	// The record first writes through a window on the buffer, where its
	// values are copied with no call into the stream, floats as they are.
	// Those bytes are the ones written value by value unless a float or a
	// double is a negative zero, whose last four bytes are 00 00 00 80:
	// bytes that hold them are written again value by value.
	template <class T>
	uint64_t hashOf(const T &record)
	{
		lendWindow();
		serialize(const_cast<T &>(record));
		takeWindow();
		if (holdsNegativeZero())
		{
			_Used = 0;
			serialize(const_cast<T &>(record));
		}
		return take();
	}

private:
	template <class T>
	void put(T v)
	{
		append(&v, sizeof v);
	}
	// What the window has written becomes part of the buffer, and the
	// window is lent again after the bytes appended.
	void append(const void *bytes, size_t length)
	{
		const bool lent = _Lent;
		takeWindow();
		if (_Bytes.size() - _Used < length)
			_Bytes.resize(std::max(_Bytes.size() * 2, _Used + length));
		std::memcpy(_Bytes.data() + _Used, bytes, length);
		_Used += length;
		if (lent)
			lendWindow();
	}
	// The window spans the buffer's room after what it holds.
	void lendWindow()
	{
		uint8_t *base = reinterpret_cast<uint8_t *>(_Bytes.data());
		setWindow(base, 0, base + _Used, base + _Bytes.size());
		_Lent = true;
	}
	void takeWindow()
	{
		if (!_Lent)
			return;
		_Used = static_cast<size_t>(windowPosition());
		clearWindow();
		_Lent = false;
	}
	bool holdsNegativeZero() const;

	// _Bytes[0, _Used) is what was written since the last take.
	std::vector<char> _Bytes = std::vector<char>(256);
	size_t _Used = 0;
	bool _Lent = false;
};

} // namespace KVIG
