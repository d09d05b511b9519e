// CMemStream, a stream over a buffer in memory: a writing one collects the
// bytes, a reading one serves a copy of given bytes. For tests and tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/stream.h"

namespace KVMISC {

class CMemStream : public IStream
{
public:
	// A writing stream over an empty buffer.
	explicit CMemStream(const std::string &name = std::string());
	// A reading stream over a copy of data.
	explicit CMemStream(const std::vector<uint8_t> &data, const std::string &name = std::string());
	CMemStream(const uint8_t *data, uint32_t size, const std::string &name = std::string());
	// A reading stream over data itself, taken without a copy (at most 4 GiB).
	explicit CMemStream(std::vector<uint8_t> &&data, const std::string &name = std::string());

	// The stream's bytes: those written, or those being read.
	const uint8_t *data() const { return _Data.data(); }
	uint32_t size() const;
	std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(_Data.begin(), _Data.begin() + size()); }
	// The same bytes, taken without a copy: the stream is empty after.
	std::vector<uint8_t> takeBytes();
	// Forgets every byte and goes back to the start.
	void clear();

	// False when the target lies before the start or past 2 GiB; a writing
	// stream fills a gap past the end with zeros.
	bool seek(int32_t offset, SeekOrigin origin) override;
	int32_t position() const override;
	std::string streamName() const override { return _Name; }
	// A read past the end raises EReadError with the stream's name and
	// leaves the position where it was.
	void serializeBuffer(uint8_t *buffer, uint32_t length) override;
	// One byte: written as 0 or 1, any other value reads as true.
	void serializeBit(bool &bit) override;
	int64_t bytesLeft() const override;

private:
	friend class CWindowTaken<CMemStream>;
	// Folds what the window moved into _Pos and _Size, and drops it.
	void takeWindow();
	// Lets the primitive operations move bytes from _Pos on directly.
	void offerWindow();

	std::string _Name;
	// Holds _Size bytes of data; a writing stream grows it ahead of need.
	std::vector<uint8_t> _Data;
	uint32_t _Size;
	// The position where the window, if any, started.
	int32_t _Pos;
};

} // namespace KVMISC
