// Inline and template operations of IStream: the 8-bit string, containers,
// maps, enumerations and check records. Included by misc/stream.h only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "misc/report_forms.h"
#include "misc/stream.h"

namespace KVMISC {

namespace StreamDetail {

// Debug and AddressSanitizer builds check that a record read from the window
// without bound checks kept within the largest stored size it gives: a wrong
// bound would read past the window.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
constexpr bool CheckStoredBounds = true;
#else
constexpr bool CheckStoredBounds = false;
#endif

inline void checkStoredBound(const uint8_t *from, const uint8_t *to, size_t bound)
{
	if (CheckStoredBounds && static_cast<size_t>(to - from) > bound)
	{
		std::fputs("stream: a record read more than its largest stored size\n", stderr);
		std::abort();
	}
}

// True for records read from the window with no bound check per value: they
// read from the window readers, give their largest stored size and are
// copied as plain bytes.
template <class T>
struct ReadsWithinBound
	: std::integral_constant<bool, HasWindowSerialize<T>::value && CMaxStoredSize<T>::Bytes != 0 &&
	                                   std::is_trivially_copyable<T>::value>
{
};

// Reads one such record from pos, which the window holds for at least the
// record's largest stored size, into a copy that is stored whole in v: false,
// with v and pos as they were, when the reader declined it.
template <class T>
inline bool readWithinBound(T &v, const uint8_t *&pos)
{
	T record = v;
	CWindowRecordReader reader(pos);
	record.serialize(reader);
	if (__builtin_expect(reader.declined(), 0))
		return false;
	checkStoredBound(pos, reader.position(), CMaxStoredSize<T>::Bytes);
	v = record;
	pos = reader.position();
	return true;
}

} // namespace StreamDetail

inline bool IStream::stringInWindow(std::string &s)
{
	const size_t room = windowRoom();
	if (room < 4)
		return false;
	if (_Input)
	{
		int32_t len = 0;
		std::memcpy(&len, _WindowPos, 4);
		// The ordinary path checks long lengths and refuses negative ones.
		if (len < 0 || len >= 1000000 || static_cast<size_t>(len) > room - 4)
			return false;
		// Built whole, then moved in: the constructor and the move are
		// inline, where assign goes through the library's general replace
		// (fewer instructions for the names of a large group, most of which
		// are longer than the inline buffer).
		s = std::string(reinterpret_cast<const char *>(_WindowPos + 4), static_cast<size_t>(len));
		_WindowPos += 4 + static_cast<size_t>(len);
		return true;
	}
	const size_t len = s.size();
	if (len > room - 4)
		return false;
	const int32_t stored = static_cast<int32_t>(len);
	std::memcpy(_WindowPos, &stored, 4);
	if (len != 0)
		std::memcpy(_WindowPos + 4, s.data(), len);
	_WindowPos += 4 + len;
	return true;
}

// A forward iterator over plain values stored at any address.
template <class T>
class CUnalignedReader
{
public:
	using iterator_category = std::forward_iterator_tag;
	using value_type = T;
	using difference_type = std::ptrdiff_t;
	using pointer = const T *;
	using reference = T;

	explicit CUnalignedReader(const uint8_t *p) : _P(p) {}
	T operator*() const
	{
		T v;
		std::memcpy(&v, _P, sizeof(T));
		return v;
	}
	CUnalignedReader &operator++()
	{
		_P += sizeof(T);
		return *this;
	}
	CUnalignedReader operator++(int)
	{
		CUnalignedReader old = *this;
		_P += sizeof(T);
		return old;
	}
	bool operator==(const CUnalignedReader &o) const { return _P == o._P; }
	bool operator!=(const CUnalignedReader &o) const { return _P != o._P; }

private:
	const uint8_t *_P;
};

template <class T, class A>
inline bool IStream::plainVectorInWindow(std::vector<T, A> &v)
{
	const size_t room = windowRoom();
	if (room < 4)
		return false;
	if (_Input)
	{
		int32_t n = 0;
		std::memcpy(&n, _WindowPos, 4);
		if (n < 0 || uint64_t(n) * sizeof(T) > room - 4)
			return false;
		// Made at its size from the stored values, then moved in: the old
		// storage goes too, and nothing is set twice.
		const uint8_t *values = _WindowPos + 4;
		v = std::vector<T, A>(CUnalignedReader<T>(values), CUnalignedReader<T>(values + size_t(n) * sizeof(T)));
		_WindowPos += 4 + size_t(n) * sizeof(T);
		return true;
	}
	const uint64_t bytes = uint64_t(v.size()) * sizeof(T);
	if (bytes > room - 4)
		return false;
	const int32_t stored = static_cast<int32_t>(v.size());
	std::memcpy(_WindowPos, &stored, 4);
	if (bytes != 0)
		std::memcpy(_WindowPos + 4, v.data(), static_cast<size_t>(bytes));
	_WindowPos += 4 + static_cast<size_t>(bytes);
	return true;
}

template <class T>
void IStream::serializeOutsideWindow(T &v, const char *name)
{
	if (!_XmlMode)
	{
		serialize(v);
		return;
	}
	if (name != nullptr)
		xmlFieldName(name);
	if constexpr (StreamDetail::HasSerialize<T>::value)
	{
		xmlBeginTypedNode(TXmlNode::Record);
		xmlEndNodeHeader();
		serialize(v);
		xmlCloseNode();
	}
	else
	{
		serialize(v);
	}
}

template <class T>
inline void IStream::serializeValue(T &v, const char *name)
{
	if constexpr (std::is_arithmetic<T>::value)
	{
		if (sizeof(T) <= windowRoom())
		{
			if (_Input)
				std::memcpy(&v, _WindowPos, sizeof(T));
			else
				std::memcpy(_WindowPos, &v, sizeof(T));
			_WindowPos += sizeof(T);
			return;
		}
		serializeOutsideWindow(v, name);
	}
	else if constexpr (StreamDetail::ReadsWithinBound<T>::value)
	{
		// A record of a known largest size that the window surely holds.
		if (_Input && windowRoom() >= CMaxStoredSize<T>::Bytes)
		{
			const uint8_t *pos = _WindowPos;
			if (StreamDetail::readWithinBound(v, pos))
			{
				_WindowPos += pos - _WindowPos;
				return;
			}
		}
		serializeOutsideWindow(v, name);
	}
	else
	{
		// Other records, vectors (whose plain forms take the window
		// themselves), maps, string16: straight to their operation but in
		// structured mode.
		if (!_XmlMode)
			serialize(v);
		else
			serializeOutsideWindow(v, name);
	}
}

inline void IStream::serialize(std::string &s)
{
	if (stringInWindow(s))
		return;
	int32_t len = 0;
	if (_Input)
	{
		serialize(len);
		assertCheck(len<1000000);
		checkCount(len, 1);
		s.resize(static_cast<size_t>(len));
	}
	else
	{
		len = static_cast<int32_t>(s.size());
		serialize(len);
	}
	for (int32_t i = 0; i < len; ++i)
		serialize(s[static_cast<size_t>(i)]);
}

template <class T, class A>
void IStream::serializeContainer(std::vector<T, A> &v, const char *name)
{
	// Bytes and bools have operations of their own.
	if constexpr (std::is_same<std::vector<T, A>, std::vector<uint8_t>>::value ||
	              std::is_same<std::vector<T, A>, std::vector<int8_t>>::value ||
	              std::is_same<std::vector<T, A>, std::vector<bool>>::value)
	{
		nameNext(name);
		serializeContainer(v);
		return;
	}
	// Plain numbers as one block when the window holds them all.
	if constexpr (std::is_arithmetic<T>::value)
	{
		if (plainVectorInWindow(v))
			return;
	}
	serializeSequence(
		v,
		[&v](size_t n) {
			// Release the old storage as well, then size once.
			std::vector<T, A>().swap(v);
			v.resize(n);
		},
		name);
}

template <class C, class Replace>
void IStream::serializeSequence(C &c, Replace replace, const char *name)
{
	if (_XmlMode)
	{
		if (name != nullptr)
			xmlFieldName(name);
		xmlBeginTypedNode(TXmlNode::Vector);
		xmlSetAttribute("size");
	}
	int32_t n = 0;
	if (_Input)
	{
		serialize(n);
		checkCount(n, CMinStoredSize<typename C::value_type>::Bytes);
		if (_XmlMode)
			xmlEndNodeHeader();
		replace(static_cast<size_t>(n));
	}
	else
	{
		n = static_cast<int32_t>(c.size());
		serialize(n);
		if (_XmlMode)
			xmlEndNodeHeader();
	}
	if constexpr (StreamDetail::HasWindowSerialize<typename C::value_type>::value)
	{
		if (_Input && !_XmlMode)
		{
			readRecordsFromWindow(c, static_cast<size_t>(n));
			return;
		}
		if (_XmlMode && n > 0 && plainRecords(c, static_cast<size_t>(n)))
		{
			xmlCloseNode();
			return;
		}
	}
	if constexpr (CIndependentRecords<typename C::value_type>::value)
	{
		const CRecordSequence records(&c, static_cast<size_t>(n), [](void *sequence, IStream &stream, size_t i) {
			stream.xmlOpenElement(TXmlNode::Element);
			stream.serialize((*static_cast<C *>(sequence))[i]);
			stream.xmlCloseElement();
		});
		if (_XmlMode && n > 0 && xmlRecordSequence(records))
		{
			xmlCloseNode();
			return;
		}
	}
	for (int32_t i = 0; i < n; ++i)
	{
		xmlOpenElement(TXmlNode::Element);
		serialize(c[static_cast<size_t>(i)]);
		xmlCloseElement();
	}
	if (_XmlMode)
		xmlCloseNode();
}

namespace StreamDetail {

template <class T>
constexpr TPlainType plainType()
{
	if constexpr (std::is_same<T, bool>::value)
		return TPlainType::Bool;
	else if constexpr (std::is_same<T, int8_t>::value)
		return TPlainType::Int8;
	else if constexpr (std::is_same<T, uint8_t>::value)
		return TPlainType::UInt8;
	else if constexpr (std::is_same<T, int16_t>::value)
		return TPlainType::Int16;
	else if constexpr (std::is_same<T, uint16_t>::value)
		return TPlainType::UInt16;
	else if constexpr (std::is_same<T, int32_t>::value)
		return TPlainType::Int32;
	else if constexpr (std::is_same<T, uint32_t>::value)
		return TPlainType::UInt32;
	else if constexpr (std::is_same<T, int64_t>::value)
		return TPlainType::Int64;
	else if constexpr (std::is_same<T, uint64_t>::value)
		return TPlainType::UInt64;
	else if constexpr (std::is_same<T, float>::value)
		return TPlainType::Float;
	else
	{
		static_assert(std::is_same<T, double>::value, "plain records hold plain numbers and bools");
		return TPlainType::Double;
	}
}

// Walks one record to learn its plan: answers its version record with the
// version asked for (writing: at most the record's newest) and notes each
// value's type, place and name instead of moving it.
class CPlainPlanRecorder
{
public:
	CPlainPlanRecorder(const void *record, size_t size, uint32_t version, bool input, CPlainPlan &plan)
		: _Record(static_cast<const uint8_t *>(record)), _Size(size), _Version(version), _Input(input), _Plan(plan)
	{
	}

	bool isInput() const { return _Input; }
	bool xmlMode() const { return true; }
	// False when the record is not plain: a second version record, one
	// after a value, or a value outside the record.
	bool plain() const { return _Plain; }

	uint32_t serializeVersion(uint32_t currentVersion, const char *kind = nullptr)
	{
		if (_Plan.Kind != nullptr || !_Plan.Fields.empty() || kind == nullptr)
			_Plain = false;
		_Plan.Kind = kind;
		_Plan.CurrentVersion = currentVersion;
		_Plan.Version = _Input ? _Version : std::min(_Version, currentVersion);
		return _Plan.Version;
	}
	template <class T>
	void serializeValue(T &v, const char *name = nullptr)
	{
		const uint8_t *at = reinterpret_cast<const uint8_t *>(&v);
		if (at < _Record || at + sizeof(T) > _Record + _Size || name == nullptr)
		{
			_Plain = false;
			return;
		}
		_Plan.Fields.push_back({plainType<T>(), static_cast<uint32_t>(at - _Record), name});
	}

private:
	const uint8_t *_Record;
	size_t _Size;
	uint32_t _Version;
	bool _Input;
	CPlainPlan &_Plan;
	bool _Plain = true;
};

// The plan of T at version: false when T is not a plain record.
template <class T>
bool recordPlainPlan(uint32_t version, bool input, CPlainPlan &plan)
{
	if constexpr (std::is_trivially_copyable<T>::value && std::is_default_constructible<T>::value)
	{
		T record{};
		CPlainPlanRecorder recorder(&record, sizeof(T), version, input, plan);
		record.serialize(recorder);
		const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&record);
		plan.Start.assign(bytes, bytes + sizeof(T));
		return recorder.plain();
	}
	else
	{
		(void)version;
		(void)input;
		(void)plan;
		return false;
	}
}

} // namespace StreamDetail

template <class C>
bool IStream::plainRecords(C &c, size_t n)
{
	using T = typename C::value_type;
	CPlainRecords records(*this, c.data(), n, sizeof(T), &StreamDetail::recordPlainPlan<T>);
	return xmlPlainRecords(records);
}

template <class C>
inline void IStream::readRecordsFromWindow(C &c, size_t n)
{
	using T = typename C::value_type;
	size_t i = 0;
	while (i < n)
	{
		// The sequence holds its elements in one block (data()): the
		// pointer is taken once, as stores into the elements could otherwise
		// be taken to move it.
		auto *elements = c.data();
		if constexpr (StreamDetail::ReadsWithinBound<T>::value)
		{
			// The records the window surely holds, with no bound check per
			// value. Each is read into a copy and stored whole: stores into
			// the element cannot then be taken to change the bytes still to
			// read, and the values move as one block.
			const size_t sure = i + std::min(n - i, windowRoom() / CMaxStoredSize<T>::Bytes);
			const uint8_t *pos = _WindowPos;
			for (; i < sure; ++i)
			{
				if (!StreamDetail::readWithinBound(elements[i], pos))
					break;
			}
			_WindowPos += pos - _WindowPos;
			if (i < sure)
			{
				// Of an uncommon form: through the stream.
				serialize(elements[i]);
				++i;
				continue;
			}
		}
		// The rest of the window, each value checked against its end.
		CWindowReader reader(_WindowPos, _WindowEnd);
		const uint8_t *reached = _WindowPos;
		for (; i < n; ++i)
		{
			elements[i].serialize(reader);
			if (reader.declined())
				break;
			reached = reader.position();
		}
		_WindowPos += reached - _WindowPos;
		if (i < n)
		{
			serialize(c[i]);
			++i;
		}
	}
}

template <class K, class V, class C, class A>
void IStream::serializeMap(std::map<K, V, C, A> &m, const char *name)
{
	if (_XmlMode)
	{
		if (name != nullptr)
			xmlFieldName(name);
		xmlBeginTypedNode(TXmlNode::Map);
		xmlSetAttribute("size");
	}
	int32_t n = 0;
	if (_Input)
	{
		m.clear();
		serialize(n);
		checkCount(n, uint64_t(CMinStoredSize<K>::Bytes) + CMinStoredSize<V>::Bytes);
	}
	else
	{
		n = static_cast<int32_t>(m.size());
		serialize(n);
	}
	if (_XmlMode)
		xmlEndNodeHeader();
	if (_Input)
	{
		for (int32_t i = 0; i < n; ++i)
		{
			K key{};
			xmlOpenElement(TXmlNode::Key);
			serialize(key);
			xmlCloseElement();
			xmlOpenElement(TXmlNode::Element);
			serialize(m[key]);
			xmlCloseElement();
		}
	}
	else
	{
		for (auto it = m.begin(); it != m.end(); ++it)
		{
			// Map keys are constant: the key is written from a copy.
			K key = it->first;
			xmlOpenElement(TXmlNode::Key);
			serialize(key);
			xmlCloseElement();
			xmlOpenElement(TXmlNode::Element);
			serialize(it->second);
			xmlCloseElement();
		}
	}
	if (_XmlMode)
		xmlCloseNode();
}

template <class E>
void IStream::serializeEnum(E &e)
{
	int32_t value = 0;
	if (_Input)
	{
		serialize(value);
		e = static_cast<E>(value);
	}
	else
	{
		value = static_cast<int32_t>(e);
		serialize(value);
	}
}

template <class T>
void IStream::serializeCheck(const T &value)
{
	// The node is asked for; a structured stream that answers false only
	// skips the end of its header: the value is read or written all the
	// same, and the node is closed.
	xmlOpenElement(TXmlNode::Check);
	if (_Input)
	{
		// The temporary starts as the expected value: a structured form
		// that keeps no check records leaves it so, and the check passes.
		T stored = value;
		serialize(stored);
		if (!(stored == value))
			throw EInvalidDataStream(*this);
	}
	else
	{
		T copy = value;
		serialize(copy);
	}
	xmlCloseElement();
}

} // namespace KVMISC
