/*
 * Keeps a stream's bytes in one vector and lends a stretch of it to the base class as a window, so
 * that small operations can move bytes without a virtual call per item. While a window is out,
 * _Pos and _Size may lag behind it: takeWindow folds its progress back, offerWindow lends a new
 * one, and the const queries compute the current values without folding.
 */
#include "misc/mem_stream.h"

#include <climits>
#include <cstring>

namespace KVMISC {

CMemStream::CMemStream(const std::string &name) : IStream(false), _Name(name), _Size(0), _Pos(0) {}

CMemStream::CMemStream(const std::vector<uint8_t> &data, const std::string &name)
	: CMemStream(data.data(), static_cast<uint32_t>(data.size()), name)
{
}

CMemStream::CMemStream(const uint8_t *data, uint32_t size, const std::string &name)
	: IStream(true), _Name(name), _Data(data, data + size), _Size(size), _Pos(0)
{
	offerWindow();
}

// _Data is declared before _Size, so it already holds the moved bytes when its size is read.
CMemStream::CMemStream(std::vector<uint8_t> &&data, const std::string &name)
	: IStream(true), _Name(name), _Data(std::move(data)), _Size(static_cast<uint32_t>(_Data.size())), _Pos(0)
{
	offerWindow();
}

void CMemStream::takeWindow()
{
	if (!hasWindow())
		return;
	const int32_t reached = static_cast<int32_t>(windowPosition());
	clearWindow();
	// Only bytes written through the window extend a writing stream.
	if (reached != _Pos)
	{
		_Pos = reached;
		if (!_Input && static_cast<uint32_t>(_Pos) > _Size)
			_Size = static_cast<uint32_t>(_Pos);
	}
}

void CMemStream::offerWindow()
{
	// A writer may fill the whole grown buffer, beyond _Size; a reader must stop at the last real
	// byte.
	const uint32_t limit = _Input ? _Size : static_cast<uint32_t>(_Data.size());
	if (_Data.empty() || _Pos < 0 || static_cast<uint32_t>(_Pos) > limit)
		return;
	uint8_t *base = _Data.data();
	setWindow(base, 0, base + _Pos, base + limit);
}

uint32_t CMemStream::size() const
{
	if (_Input || !hasWindow())
		return _Size;
	const int64_t reached = windowPosition();
	// Same rule as takeWindow: after 10 bytes written and a seek to 100, the size stays 10 until
	// another byte is written, then becomes 101.
	return reached != _Pos && reached > _Size ? static_cast<uint32_t>(reached) : _Size;
}

int32_t CMemStream::position() const
{
	return hasWindow() ? static_cast<int32_t>(windowPosition()) : _Pos;
}

std::vector<uint8_t> CMemStream::takeBytes()
{
	// Must come before clearWindow, since it counts bytes written through the window; the resize
	// below then cuts off the spare growth.
	const uint32_t n = size();
	clearWindow();
	std::vector<uint8_t> taken;
	taken.swap(_Data);
	taken.resize(n);
	_Size = 0;
	_Pos = 0;
	return taken;
}

void CMemStream::clear()
{
	clearWindow();
	_Data.clear();
	_Size = 0;
	_Pos = 0;
}

bool CMemStream::seek(int32_t offset, SeekOrigin origin)
{
	const CWindowTaken<CMemStream> taken(*this);
	int64_t target = -1;
	const bool ok = seekTarget(offset, origin, _Pos, _Size, target) && target >= 0 && target <= INT32_MAX;
	if (ok)
		_Pos = static_cast<int32_t>(target);
	return ok;
}

void CMemStream::serializeBuffer(uint8_t *buffer, uint32_t length)
{
	const CWindowTaken<CMemStream> taken(*this);
	// Summed in 64 bits so that a large length cannot wrap past the checks below.
	const uint64_t end = static_cast<uint64_t>(_Pos) + length;
	if (_Input)
	{
		if (end > _Size)
			throw EReadError(_Name);
		if (length != 0)
			std::memcpy(buffer, _Data.data() + _Pos, length);
	}
	else
	{
		if (end > INT32_MAX)
			throw EStream(*this, "Memory stream cannot grow past 2 GiB");
		if (end > _Data.size())
		{
			// Doubling keeps the cost of growth constant per byte; new bytes
			// are zero, which fills any gap left by a seek.
			size_t capacity = _Data.size() < 256 ? 256 : _Data.size();
			// With 256 bytes held and an end of 1000, this gives 1024.
			while (capacity < end)
				capacity *= 2;
			_Data.resize(capacity);
		}
		if (length != 0)
			std::memcpy(_Data.data() + _Pos, buffer, length);
		if (end > _Size)
			_Size = static_cast<uint32_t>(end);
	}
	_Pos = static_cast<int32_t>(end);
}

void CMemStream::serializeBit(bool &bit)
{
	uint8_t byte = bit ? 1 : 0;
	serializeBuffer(&byte, 1);
	bit = byte != 0;
}

int64_t CMemStream::bytesLeft() const
{
	if (!_Input)
		return -1;
	const int32_t pos = position();
	return pos >= 0 && static_cast<uint32_t>(pos) <= _Size ? int64_t(_Size) - pos : 0;
}

} // namespace KVMISC
