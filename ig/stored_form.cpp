#include "ig/stored_form.h"

#include <cstring>
#include <map>

#include "misc/mem_stream.h"
#include "ig/group_load.h"
#include "ig/quiet_stream.h"

namespace KVIG {

namespace {

// A reading memory stream in the structured mode, which lends no window, so
// that every version record and bool passes through here. Strings are read
// without the library's length assertion, as igkit's loads do.
class CFormReadStream : public CQuietMemStream
{
public:
	CFormReadStream(const std::vector<uint8_t> &bytes, const std::string &name, CStoredForm &form)
		: CQuietMemStream(bytes.data(), static_cast<uint32_t>(bytes.size()), name), _Form(form)
	{
		_XmlMode = true;
		clearWindow();
	}
	using CQuietMemStream::serialize;

	void serializeBit(bool &bit) override
	{
		uint8_t byte = 0;
		serializeBuffer(&byte, 1);
		bit = byte != 0;
		if (byte > 1)
			_Form.Bools[&bit] = byte;
	}

	void serialize(uint8_t &v) override
	{
		CMemStream::serialize(v);
		if (_InVersion && !_ByteRead)
		{
			_ByteRead = true;
			_Escaped = v == 255;
		}
	}

	void xmlRecordVersion(const char *kind, uint32_t currentVersion) override
	{
		_Kind = kind;
		_Newest = currentVersion;
	}

	bool xmlBeginTypedNode(KVMISC::TXmlNode node) override
	{
		if (node == KVMISC::TXmlNode::Version)
		{
			_InVersion = true;
			_ByteRead = false;
			_Escaped = false;
		}
		return true;
	}

	// The version record's value comes back through serializeVersion's
	// caller only: it is taken from the bytes just read.
	bool xmlCloseNode() override
	{
		if (!_InVersion)
			return true;
		_InVersion = false;
		const int32_t end = position();
		uint32_t version = 0;
		if (_Escaped)
			std::memcpy(&version, data() + end - 4, 4);
		else
			version = data()[end - 1];
		if (_Kind == "group")
			_GroupVersion = version;
		const uint32_t index = _Seen[_Kind]++;
		if (_Escaped || version != recordVersionIn(_GroupVersion, _Kind.c_str(), _Newest))
			_Form.Versions.push_back({_Kind, index, version, _Escaped && version < 255});
		return true;
	}

private:
	CStoredForm &_Form;
	std::string _Kind;
	uint32_t _Newest = 0;
	uint32_t _GroupVersion = 0;
	std::map<std::string, uint32_t> _Seen;
	bool _InVersion = false;
	bool _ByteRead = false;
	bool _Escaped = false;
};

// A writing memory stream that gives each record the version, and each
// bool the byte, that a stored form notes. The structured mode keeps the
// window away, so that every bool comes through serialize.
class CFormWriteStream : public KVMISC::CMemStream
{
public:
	CFormWriteStream(uint32_t groupVersion, const CStoredForm &form) : _GroupVersion(groupVersion), _Form(form)
	{
		_XmlMode = true;
		clearWindow();
		for (const CStoredForm::CVersion &v : form.Versions)
			_Versions[v.Kind][v.Index] = &v;
	}
	using CMemStream::serialize;

	uint32_t writtenVersion(const char *kind, uint32_t currentVersion) const override
	{
		const std::string k = kind;
		const uint32_t index = _Seen[k]++;
		_Escape = false;
		uint32_t version = recordVersionIn(_GroupVersion, kind, currentVersion);
		auto byKind = _Versions.find(k);
		if (byKind != _Versions.end())
		{
			auto it = byKind->second.find(index);
			if (it != byKind->second.end())
			{
				// The group's own version is the one asked for.
				if (k != "group")
					version = it->second->Version < currentVersion ? it->second->Version : currentVersion;
				_Escape = it->second->Escaped && version < 255;
				_EscapedVersion = version;
			}
		}
		return version;
	}

	void serialize(uint8_t &v) override
	{
		if (_Escape)
		{
			// The version byte of a record noted as escaped.
			_Escape = false;
			uint8_t escape = 255;
			uint32_t version = _EscapedVersion;
			CMemStream::serialize(escape);
			CMemStream::serialize(version);
			return;
		}
		CMemStream::serialize(v);
	}

	void serialize(bool &v) override
	{
		auto it = _Form.Bools.find(&v);
		if (it == _Form.Bools.end())
		{
			CMemStream::serialize(v);
			return;
		}
		uint8_t byte = v ? it->second : 0;
		serializeBuffer(&byte, 1);
	}

private:
	uint32_t _GroupVersion;
	const CStoredForm &_Form;
	std::map<std::string, std::map<uint32_t, const CStoredForm::CVersion *>> _Versions;
	mutable std::map<std::string, uint32_t> _Seen;
	mutable bool _Escape = false;
	mutable uint32_t _EscapedVersion = 0;
};

// A writing stream that compares what the records write with given bytes,
// through a window over a small buffer of its own.
class CCompareStream : public KVMISC::IStream
{
public:
	CCompareStream(const std::vector<uint8_t> &expected, uint32_t groupVersion)
		: IStream(false), _Expected(expected), _GroupVersion(groupVersion)
	{
		offer();
	}

	bool same()
	{
		take();
		return _Same && _Pos == _Expected.size();
	}

	void serializeBuffer(uint8_t *buffer, uint32_t length) override
	{
		take();
		compare(buffer, length);
		offer();
	}

	void serializeBit(bool &bit) override
	{
		uint8_t byte = bit ? 1 : 0;
		serializeBuffer(&byte, 1);
	}

	uint32_t writtenVersion(const char *kind, uint32_t currentVersion) const override
	{
		// Every record is at its newest in the newest group version.
		if (_GroupVersion >= KV3D::CInstanceGroup::CurrentVersion)
			return currentVersion;
		return recordVersionIn(_GroupVersion, kind, currentVersion);
	}

private:
	void offer() { setWindow(_Buffer, static_cast<int64_t>(_Pos), _Buffer, _Buffer + sizeof _Buffer); }

	void take()
	{
		if (!hasWindow())
			return;
		const size_t written = static_cast<size_t>(windowPosition() - static_cast<int64_t>(_Pos));
		clearWindow();
		compare(_Buffer, written);
	}

	void compare(const uint8_t *p, size_t n)
	{
		if (_Same && (n > _Expected.size() - _Pos || (n != 0 && std::memcmp(p, _Expected.data() + _Pos, n) != 0)))
			_Same = false;
		_Pos += n;
	}

	const std::vector<uint8_t> &_Expected;
	uint32_t _GroupVersion;
	size_t _Pos = 0;
	bool _Same = true;
	uint8_t _Buffer[65536];
};

} // namespace

bool writesBack(KV3D::CInstanceGroup &group, uint32_t groupVersion, const std::vector<uint8_t> &bytes)
{
	CCompareStream stream(bytes, groupVersion);
	group.serialize(stream);
	return stream.same();
}

bool readStoredForm(const std::vector<uint8_t> &bytes, const std::string &name, KV3D::CInstanceGroup &group,
                    CStoredForm &form)
{
	form = CStoredForm();
	if (bytes.size() > 0x7fffffffu)
		return false;
	try
	{
		CFormReadStream stream(bytes, name, form);
		group.serialize(stream);
		return true;
	}
	catch (const KVMISC::Exception &)
	{
		return false;
	}
}

std::vector<uint8_t> storedFormBytes(KV3D::CInstanceGroup &group, uint32_t groupVersion, const CStoredForm &form)
{
	CFormWriteStream out(groupVersion, form);
	group.serialize(out);
	return out.takeBytes();
}

} // namespace KVIG
