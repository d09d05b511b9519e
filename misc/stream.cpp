/*
 * Moves strings, byte vectors, packed bools, sized buffers and version records between memory and
 * a stream, with one body serving both directions: the input flag decides whether a count is read
 * and checked or taken from the container. These operations reduce to the primitive serialize
 * calls and serializeBuffer, so a concrete stream supplies the raw transfer and may override the
 * defaults given here. Counts pass through checkCount or checkBytesLeft before memory is sized by
 * them. The plain-record code builds one plan per version on demand and keeps it for later
 * elements.
 */
#include "misc/stream.h"

#include <algorithm>
#include <cstring>

namespace KVMISC {

bool IStream::_RaiseOnOlderVersion = false;
bool IStream::_RaiseOnNewerVersion = true;

IStream::IStream(bool input)
	: _Input(input), _XmlMode(false), _WindowBase(nullptr), _WindowBasePosition(0), _WindowPos(nullptr),
	  _WindowEnd(nullptr)
{
}

IStream::~IStream() = default;

void IStream::serialize(string16 &s)
{
	int32_t len = 0;
	if (_Input)
	{
		serialize(len);
		// Each unit takes two bytes. The check comes before resize so that a corrupt count raises
		// an error instead of a huge allocation, provided the stream knows its remaining length.
		checkCount(len, 2);
		s.resize(static_cast<size_t>(len));
	}
	else
	{
		len = static_cast<int32_t>(s.size());
		serialize(len);
	}
	for (int32_t i = 0; i < len; ++i)
	{
		uint16_t unit = static_cast<uint16_t>(s[static_cast<size_t>(i)]);
		serialize(unit);
		s[static_cast<size_t>(i)] = static_cast<char16_t>(unit);
	}
}

void IStream::serialize(bool &v)
{
	if (!bitInWindow(v))
		serializeBit(v);
}

template <class T>
void IStream::serializeByteVector(std::vector<T> &v)
{
	int32_t n = 0;
	if (_Input)
	{
		serialize(n);
		checkCount(n, 1);
		v.assign(static_cast<size_t>(n), 0);
	}
	else
	{
		n = static_cast<int32_t>(v.size());
		serialize(n);
	}
	// An empty vector may have a null data(), so no block is moved for it.
	if (n != 0)
		serializeBuffer(reinterpret_cast<uint8_t *>(v.data()), static_cast<uint32_t>(n));
}

void IStream::serializeContainer(std::vector<int8_t> &v)
{
	serializeByteVector(v);
}

void IStream::serializeContainer(std::vector<uint8_t> &v)
{
	serializeByteVector(v);
}

void IStream::serializeContainer(std::vector<bool> &v)
{
	int32_t n = 0;
	if (_Input)
	{
		serialize(n);
		// checkCount does not fit here, since eight elements share one byte; the sign is tested
		// first because the conversion to unsigned below would turn a negative count into a huge
		// one.
		if (n < 0)
			throw EInvalidDataStream(*this);
		// Rounds up to whole bytes: 10 bools give (10 + 7) / 8 = 2.
		const uint32_t bytes = (static_cast<uint32_t>(n) + 7) / 8;
		checkBytesLeft(bytes);
		v.assign(static_cast<size_t>(n), false);
		if (n == 0)
			return;
		std::vector<uint8_t> packed(bytes);
		serializeBuffer(packed.data(), bytes);
		// The lowest bit comes first: element 10 is bit 2 of byte 1. The writing branch packs in
		// the same order.
		for (int32_t i = 0; i < n; ++i)
			v[static_cast<size_t>(i)] = ((packed[static_cast<size_t>(i / 8)] >> (i % 8)) & 1) != 0;
	}
	else
	{
		n = static_cast<int32_t>(v.size());
		serialize(n);
		if (n == 0)
			return;
		std::vector<uint8_t> packed((static_cast<uint32_t>(n) + 7) / 8, 0);
		for (int32_t i = 0; i < n; ++i)
		{
			if (v[static_cast<size_t>(i)])
				packed[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
		}
		serializeBuffer(packed.data(), static_cast<uint32_t>(packed.size()));
	}
}

bool IStream::seek(int32_t, SeekOrigin)
{
	throw ESeekNotSupported(*this);
}

int32_t IStream::position() const
{
	throw ESeekNotSupported(*this);
}

std::string IStream::streamName() const
{
	return std::string();
}

void IStream::xmlFieldName(const char *) {}
void IStream::xmlRecordVersion(const char *, uint32_t) {}
bool IStream::xmlBeginNode(const char *) { return true; }
bool IStream::xmlBeginTypedNode(TXmlNode node) { return xmlBeginNode(xmlNodeName(node)); }

const char *xmlNodeName(TXmlNode node)
{
	switch (node)
	{
	case TXmlNode::Version:
		return "VERSION";
	case TXmlNode::Check:
		return "CHECK";
	case TXmlNode::Vector:
		return "VECTOR";
	case TXmlNode::Map:
		return "MAP";
	case TXmlNode::Element:
		return "ELM";
	case TXmlNode::Key:
		return "KEY";
	case TXmlNode::Record:
		return "RECORD";
	case TXmlNode::Links:
		return "LINKS";
	}
	return "";
}
bool IStream::xmlEndNodeHeader() { return true; }
bool IStream::xmlCloseNode() { return true; }
bool IStream::xmlSetAttribute(const char *) { return true; }
bool IStream::xmlLineBreak() { return true; }
bool IStream::xmlAddComment() { return true; }
bool IStream::xmlPlainRecords(CPlainRecords &) { return false; }
bool IStream::xmlRecordSequence(const CRecordSequence &) { return false; }

bool CPlainPlan::indexedFields(const CPlainField **byIndex, size_t max) const
{
	const size_t n = Fields.size();
	if (n == 0 || n > max)
		return false;
	std::fill(byIndex, byIndex + n, nullptr);
	for (const CPlainField &field : Fields)
	{
		const char *p = field.Name;
		if (p[0] != '[' || p[1] < '0' || p[1] > '9')
			return false;
		size_t k = 0;
		// Stopping once k reaches n keeps a long run of digits from overflowing. With n = 3,
		// "[12]" gives k = 1, then 12, and is refused below.
		for (++p; *p >= '0' && *p <= '9' && k < n; ++p)
			k = k * 10 + static_cast<size_t>(*p - '0');
		if (p[0] != ']' || p[1] != '\0' || k >= n || byIndex[k] != nullptr)
			return false;
		byIndex[k] = &field;
	}
	// There are n fields, each with a different index below n, so every slot is filled and no
	// search for gaps is needed.
	return true;
}

CPlainRecords::CPlainRecords(const IStream &stream, void *data, size_t count, size_t size, TRecorder recorder)
	: Data(data), Count(count), Size(size), _Stream(stream), _Input(stream.isInput()), _Recorder(recorder)
{
}

const CPlainPlan *CPlainRecords::written()
{
	if (_WrittenKnown)
		return _Written;
	// Set before the lookup, so a null answer is remembered as well.
	_WrittenKnown = true;
	// The newest version's plan gives the kind, and the kind the version.
	const CPlainPlan *newest = plan(~uint32_t(0));
	_Written = newest;
	if (newest != nullptr && newest->Kind != nullptr)
	{
		const uint32_t version = std::min(_Stream.writtenVersion(newest->Kind, newest->CurrentVersion), newest->CurrentVersion);
		// If the newest is 7 and the stream writes 5, the plan of 5 is fetched; otherwise the one
		// at hand serves.
		if (version != newest->Version)
			_Written = plan(version);
	}
	return _Written;
}

const CPlainPlan *CPlainRecords::plan(uint32_t version)
{
	for (const auto &known : _Plans)
	{
		if (known.first == version)
			return known.second.get();
	}
	std::unique_ptr<CPlainPlan> plan(new CPlainPlan);
	if (!_Recorder(version, _Input, *plan))
		plan.reset();
	// A refusal is stored as null, so the recorder runs once per requested version. The plans sit
	// behind unique_ptr, so pointers handed out earlier survive the growth of the vector.
	_Plans.emplace_back(version, std::move(plan));
	return _Plans.back().second.get();
}

void IStream::serializeSizedBuffer(uint8_t *buffer, uint32_t length)
{
	uint32_t stored = length;
	serialize(stored);
	if (_Input && stored > length)
		throw EInvalidDataStream(*this);
	// Reading a stored length below the given one moves only that many bytes; the rest of the
	// buffer is not passed on.
	serializeBuffer(buffer, stored);
}

int64_t IStream::bytesLeft() const
{
	return -1;
}

uint32_t IStream::writtenVersion(const char *, uint32_t currentVersion) const
{
	return currentVersion;
}

uint32_t IStream::serializeVersionRecord(uint32_t currentVersion, const char *kind)
{
	if (_XmlMode && kind != nullptr)
		xmlRecordVersion(kind, currentVersion);
	xmlOpenElement(TXmlNode::Version);
	uint32_t version = currentVersion;
	if (_Input)
	{
		uint8_t b = 0;
		serialize(b);
		version = b;
		// 255 is an escape and not a version: 254 is stored as one byte, 300 as 255 followed by
		// the 32-bit 300.
		if (b == 255)
			serialize(version);
		switch (versionVerdict(version, currentVersion))
		{
		case VersionTooOld:
			throw EOlderStream(*this);
		case VersionTooNew:
			throw ENewerStream(*this);
		case VersionAccepted:
			break;
		}
	}
	else
	{
		// The cap keeps a stream from asking for a version newer than the record's code can write.
		if (kind != nullptr)
			version = std::min(writtenVersion(kind, currentVersion), currentVersion);
		if (version < 255)
		{
			uint8_t b = static_cast<uint8_t>(version);
			serialize(b);
		}
		else
		{
			uint8_t escape = 255;
			serialize(escape);
			serialize(version);
		}
	}
	xmlCloseElement();
	return version;
}

void IStream::checkCount(int32_t count, uint64_t minBytesPerElement)
{
	if (count < 0)
		throw EInvalidDataStream(*this);
	// The product is formed in 64 bits, as a large count times the element size can exceed 32.
	checkBytesLeft(static_cast<uint64_t>(count) * minBytesPerElement);
}

void IStream::checkBytesLeft(uint64_t bytes)
{
	const int64_t left = bytesLeft();
	// A negative answer means the length is unknown, and the check passes; testing it first also
	// keeps -1 from becoming a huge unsigned limit.
	if (left >= 0 && bytes > static_cast<uint64_t>(left))
		throw EReadError(streamName());
}

} // namespace KVMISC
