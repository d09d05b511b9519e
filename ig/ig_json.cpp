#include "ig/ig_json.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ig/json_input_stream.h"
#include "ig/json_parse.h"
#include "ig/json_stream.h"
#include "ig/stored_form.h"

namespace KVIG {

using KV3D::CInstanceGroup;

bool floatOfDouble(double d, float &f)
{
	const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
	if (std::fabs(d) >= limit)
		return false;
	if (std::fabs(d) > FLT_MAX)
		f = d < 0 ? -FLT_MAX : FLT_MAX;
	else
		f = static_cast<float>(d);
	return true;
}

namespace {

uint32_t floatBits(float f)
{
	uint32_t b;
	std::memcpy(&b, &f, 4);
	return b;
}

float bitsFloat(uint32_t b)
{
	float f;
	std::memcpy(&f, &b, 4);
	return f;
}


// A double as the nearest float, as a C++ conversion rounds; magnitudes that
// would round past the largest float are out of range.
float toFloat(const json &j, double d)
{
	float f = 0;
	if (!floatOfDouble(d, f))
		rangeError(j, "number " + j.dump() + " is out of the range of a float");
	return f;
}

// Checks that j is an object with no member outside names.
void members(const json &j, std::initializer_list<const char *> names)
{
	if (!j.is_object())
		typeError(j, std::string("must be an object, but is ") + j.type_name());
	for (auto it = j.begin(); it != j.end(); ++it)
	{
		bool known = false;
		for (const char *n : names)
			known = known || it.key() == n;
		if (!known)
			rangeError(it.value(), "unknown member \"" + it.key() + "\"");
	}
}

const json *member(const json &j, const char *name)
{
	auto it = j.find(name);
	return it == j.end() ? nullptr : &*it;
}

} // namespace

namespace {

thread_local const json *documentRoot = nullptr;

// The JSON pointer of target below at, built into path; false when target
// is not there.
bool findPointer(const json &at, const json *target, std::string &path)
{
	if (&at == target)
		return true;
	const size_t length = path.size();
	if (at.is_object())
	{
		for (auto it = at.begin(); it != at.end(); ++it)
		{
			path += '/';
			for (char c : it.key())
				path += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
			if (findPointer(it.value(), target, path))
				return true;
			path.resize(length);
		}
	}
	else if (at.is_array())
	{
		for (size_t i = 0; i < at.size(); ++i)
		{
			path += '/' + std::to_string(i);
			if (findPointer(at[i], target, path))
				return true;
			path.resize(length);
		}
	}
	return false;
}

// "(pointer) message", as the json library's diagnostics put it; the
// message alone for the root or a value outside the document.
std::string located(const json &j, const std::string &message)
{
	std::string path;
	if (documentRoot == nullptr || !findPointer(*documentRoot, &j, path) || path.empty())
		return message;
	return "(" + path + ") " + message;
}

} // namespace

CJsonRoot::CJsonRoot(const json &root) : _Previous(documentRoot) { documentRoot = &root; }

CJsonRoot::~CJsonRoot() { documentRoot = _Previous; }

void typeError(const json &j, const std::string &message)
{
	throw json::type_error::create(302, located(j, message), nullptr);
}

void rangeError(const json &j, const std::string &message)
{
	throw json::out_of_range::create(406, located(j, message), nullptr);
}

int64_t integer(const json &j, int64_t low, int64_t high)
{
	if (j.is_number_float())
	{
		// A number written with a fraction or an exponent that has an
		// integral value (3.0, 1e3) is that integer, when in range.
		const double d = j.get<double>();
		if (std::isfinite(d) && std::floor(d) == d)
		{
			if (d < static_cast<double>(low) || d > static_cast<double>(high) || d >= 9223372036854775808.0)
			{
				// The shortest text that reads back as the same double.
				char text[32] = "";
				for (int digits = 1; digits <= 17; ++digits)
				{
					std::snprintf(text, sizeof text, "%.*g", digits, d);
					if (std::strtod(text, nullptr) == d)
						break;
				}
				rangeError(j, std::string("number ") + text + " is out of range " + std::to_string(low) + " to " +
				                  std::to_string(high));
			}
			return static_cast<int64_t>(d);
		}
	}
	if (!j.is_number_integer())
		typeError(j, std::string("must be an integer, but is ") + (j.is_number() ? "a fraction" : j.type_name()));
	if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
		rangeError(j, "integer " + j.dump() + " is out of range " + std::to_string(low) + " to " + std::to_string(high));
	const int64_t v = j.get<int64_t>();
	if (v < low || v > high)
		rangeError(j, "integer " + j.dump() + " is out of range " + std::to_string(low) + " to " + std::to_string(high));
	return v;
}

bool boolean(const json &j)
{
	if (!j.is_boolean())
		typeError(j, std::string("must be true or false, but is ") + j.type_name());
	return j.get<bool>();
}

namespace {

bool validUtf8(const std::string &s)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s.data());
	const size_t n = s.size();
	size_t i = 0;
	while (i < n)
	{
		const unsigned c = p[i];
		size_t len;
		uint32_t cp;
		if (c < 0x80)
		{
			++i;
			continue;
		}
		if (c >= 0xC2 && c <= 0xDF)
		{
			len = 2;
			cp = c & 0x1F;
		}
		else if (c >= 0xE0 && c <= 0xEF)
		{
			len = 3;
			cp = c & 0x0F;
		}
		else if (c >= 0xF0 && c <= 0xF4)
		{
			len = 4;
			cp = c & 0x07;
		}
		else
			return false;
		if (i + len > n)
			return false;
		for (size_t k = 1; k < len; ++k)
		{
			if ((p[i + k] & 0xC0) != 0x80)
				return false;
			cp = (cp << 6) | (p[i + k] & 0x3F);
		}
		// Overlong forms, surrogates and code points past U+10FFFF.
		if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
		    (cp >= 0xD800 && cp <= 0xDFFF))
			return false;
		i += len;
	}
	return true;
}

} // namespace

namespace {

// The shortest decimal (at most 9 significant digits) that reads back,
// through a double, as f: that double.
double shortestThroughDouble(float f)
{
	const uint32_t bits = floatBits(f);
	for (int digits = 1; digits <= 9; ++digits)
	{
		char text[40];
		std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
		const double d = std::strtod(text, nullptr);
		if (floatBits(static_cast<float>(d)) == bits)
			return d;
	}
	return static_cast<double>(f);
}

// The same double, found faster: the shortest decimal that reads as f is
// the closest one of its length, which is the one the search above stops
// at, wherever the float's rounding interval is symmetric (every float but
// the powers of two) and the decimal reads back through the double. The
// others take the search (the powers of two once each).
double shortestFloatDouble(float f)
{
	const uint32_t bits = floatBits(f);
	if ((bits & 0x7FFFFFu) == 0 && (bits & 0x7F800000u) != 0 && (bits & 0x7F800000u) != 0x7F800000u)
	{
		// The powers of two, common in placements, searched once.
		static const std::vector<double> powers = [] {
			std::vector<double> p(512);
			for (uint32_t i = 1; i < 255; ++i)
			{
				p[i] = shortestThroughDouble(bitsFloat(i << 23));
				p[i + 256] = -p[i];
			}
			return p;
		}();
		const uint32_t exponent = (bits >> 23) & 0xFFu;
		return powers[exponent + (bits >> 31) * 256];
	}
	// Scientific: the plain form may give all digits of a large integer.
	char text[32];
	const auto r = std::to_chars(text, text + sizeof text, f, std::chars_format::scientific);
	double d = 0;
	std::from_chars(text, r.ptr, d);
	return floatBits(static_cast<float>(d)) == bits ? d : shortestThroughDouble(f);
}

size_t quoted(const char *s, char *out)
{
	const size_t n = std::strlen(s);
	out[0] = '"';
	std::memcpy(out + 1, s, n);
	out[n + 1] = '"';
	return n + 2;
}

} // namespace

json floatToJson(float f)
{
	const uint32_t bits = floatBits(f);
	if (std::isnan(f))
	{
		if (bits == 0x7FC00000u)
			return "nan";
		if (bits == 0xFFC00000u)
			return "-nan";
		char text[32];
		std::snprintf(text, sizeof text, "nan(0x%08" PRIX32 ")", bits);
		return text;
	}
	if (std::isinf(f))
		return f > 0 ? "inf" : "-inf";
	return shortestFloatDouble(f);
}

size_t floatJsonText(float f, char *out)
{
	if (std::isnan(f) || std::isinf(f))
	{
		const std::string s = floatToJson(f).get<std::string>();
		return quoted(s.c_str(), out);
	}
	// Placements repeat their values (unit scales, identity rotations, grid
	// steps): the text of recent floats is kept, one slot per hash of the
	// bits, for each thread.
	struct CSlot
	{
		uint32_t Bits = 0x7FC00000u; // a NaN, never kept
		uint8_t Length = 0;
		char Text[27];
	};
	thread_local std::array<CSlot, 4096> recent;
	const uint32_t bits = floatBits(f);
	CSlot &slot = recent[(bits * 2654435761u) >> 20];
	if (slot.Bits != bits)
	{
		char text[48];
		const size_t n = doubleJsonText(shortestFloatDouble(f), text);
		if (n > sizeof slot.Text)
		{
			std::memcpy(out, text, n);
			return n;
		}
		slot.Bits = bits;
		slot.Length = static_cast<uint8_t>(n);
		std::memcpy(slot.Text, text, n);
	}
	// The whole slot, a copy of fixed size, where out has room for it.
	std::memcpy(out, slot.Text, sizeof slot.Text);
	return slot.Length;
}

size_t doubleJsonText(double d, char *out)
{
	return static_cast<size_t>(nlohmann::detail::to_chars(out, out + 48, d) - out);
}

bool appendJsonString(std::string &out, const std::string &s)
{
	if (!validUtf8(s))
		return false;
	static const char hex[] = "0123456789abcdef";
	out += '"';
	size_t run = 0;
	for (size_t i = 0; i < s.size(); ++i)
	{
		const unsigned char c = static_cast<unsigned char>(s[i]);
		if (c >= 0x20 && c != '"' && c != '\\')
			continue;
		out.append(s, run, i - run);
		run = i + 1;
		switch (c)
		{
		case '\b':
			out += "\\b";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\f':
			out += "\\f";
			break;
		case '\r':
			out += "\\r";
			break;
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		default:
			out += "\\u00";
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	out.append(s, run, std::string::npos);
	out += '"';
	return true;
}

float floatFromJson(const json &j)
{
	if (j.is_number())
		return toFloat(j, j.get<double>());
	if (j.is_string())
	{
		const std::string &s = j.get_ref<const std::string &>();
		if (s == "inf")
			return INFINITY;
		if (s == "-inf")
			return -INFINITY;
		if (s == "nan")
			return bitsFloat(0x7FC00000u);
		if (s == "-nan")
			return bitsFloat(0xFFC00000u);
		unsigned bits = 0;
		char end = 0;
		if (s.size() == 15 && std::sscanf(s.c_str(), "nan(0x%8x%c", &bits, &end) == 2 && end == ')' &&
		    std::isnan(bitsFloat(bits)))
			return bitsFloat(bits);
		rangeError(j, "\"" + s + "\" is not a float: use a number, \"inf\", \"-inf\", \"nan\", \"-nan\" or "
		                         "\"nan(0x7FC00001)\" with the bits of a NaN");
	}
	typeError(j, std::string("must be a number, but is ") + j.type_name());
}

json stringToJson(const std::string &s)
{
	if (validUtf8(s))
		return s;
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	hex.reserve(s.size() * 2);
	for (unsigned char c : s)
	{
		hex += digits[c >> 4];
		hex += digits[c & 15];
	}
	return json{{"bytes", hex}};
}

std::string stringFromJson(const json &j)
{
	if (j.is_string())
		return j.get<std::string>();
	if (!j.is_object())
		typeError(j, std::string("must be a string, but is ") + j.type_name());
	members(j, {"bytes"});
	const json *bytes = member(j, "bytes");
	if (bytes == nullptr || !bytes->is_string())
		typeError(j, "must be a string or {\"bytes\": \"<hex>\"}");
	const std::string &hex = bytes->get_ref<const std::string &>();
	if (hex.size() % 2 != 0)
		rangeError(*bytes, "hex bytes must come in pairs of digits");
	std::string s;
	for (size_t i = 0; i < hex.size(); i += 2)
	{
		int value = 0;
		for (size_t k = i; k < i + 2; ++k)
		{
			const char c = hex[k];
			const int d = c >= '0' && c <= '9' ? c - '0'
			              : c >= 'a' && c <= 'f' ? c - 'a' + 10
			              : c >= 'A' && c <= 'F' ? c - 'A' + 10
			                                     : -1;
			if (d < 0)
				rangeError(*bytes, std::string("'") + c + "' is not a hex digit");
			value = value * 16 + d;
		}
		s += static_cast<char>(value);
	}
	return s;
}

bool writeGroupJson(const CInstanceGroup &g, uint32_t version, const CStoredForm *form, const TTextWriter &writer)
{
	CJsonOutputStream stream(writer, form != nullptr ? &form->Bools : nullptr);
	// The version of the dumped file, not the one the walk writes, and
	// first, ahead of the fields in their stored order.
	stream.topMember("version", version);
	if (form != nullptr && !form->Versions.empty())
	{
		json versions = json::array();
		for (const CStoredForm::CVersion &v : form->Versions)
		{
			json e = {{"kind", v.Kind}, {"index", v.Index}, {"version", v.Version}};
			if (v.Escaped)
				e["escaped"] = true;
			versions.push_back(std::move(e));
		}
		stream.topMember("recordVersions", versions);
	}
	// Writing only reads the group's fields: serialize is one operation for
	// both directions, hence not const.
	const_cast<CInstanceGroup &>(g).serialize(stream);
	return stream.finish();
}

json groupToJson(const CInstanceGroup &g, uint32_t version)
{
	std::string text;
	writeGroupJson(g, version, nullptr, [&text](const char *p, size_t n) {
		text.append(p, n);
		return true;
	});
	return json::parse(text);
}

namespace {

// "recordVersions": [{"kind", "index", "version", "escaped"}].
void readRecordVersions(const json &list, CStoredForm &form)
{
	if (!list.is_array())
		typeError(list, std::string("must be an array, but is ") + list.type_name());
	for (const json &e : list)
	{
		members(e, {"kind", "index", "version", "escaped"});
		CStoredForm::CVersion v;
		const json *kind = member(e, "kind");
		const json *index = member(e, "index");
		const json *stored = member(e, "version");
		if (kind == nullptr || index == nullptr || stored == nullptr)
			rangeError(e, "a record version needs its \"kind\", \"index\" and \"version\"");
		if (!kind->is_string())
			typeError(*kind, std::string("must be a string, but is ") + kind->type_name());
		v.Kind = kind->get<std::string>();
		v.Index = static_cast<uint32_t>(integer(*index, 0, UINT32_MAX));
		v.Version = static_cast<uint32_t>(integer(*stored, 0, UINT32_MAX));
		if (const json *escaped = member(e, "escaped"))
			v.Escaped = boolean(*escaped);
		form.Versions.push_back(std::move(v));
	}
}

} // namespace

void applyFormDefaults(CInstanceGroup &g, const TAbsentFields &absent)
{
	if (absent.empty())
		return;
	for (KV3D::CInstance &in : g._Instances)
	{
		if (absent.count(&in.ParentIndex) != 0)
			in.ParentIndex = -1;
	}
	for (auto &set : g._SurfaceLighting._GridSets)
	{
		for (uint32_t k = 0; k < set.second.Grids.size(); ++k)
		{
			KV3D::CSurfaceGrid &grid = set.second.Grids[k];
			const bool width = absent.count(&grid.Width) == 0, height = absent.count(&grid.Height) == 0;
			const uint64_t cells = grid.Cells.size();
			if (!width && !height)
			{
				grid.Width = static_cast<uint32_t>(cells);
				grid.Height = cells != 0 ? 1 : 0;
			}
			else if (!height && grid.Width != 0 && cells % grid.Width == 0)
				grid.Height = static_cast<uint32_t>(cells / grid.Width);
			else if (!width && grid.Height != 0 && cells % grid.Height == 0)
				grid.Width = static_cast<uint32_t>(cells / grid.Height);
		}
	}
}

void groupFromJson(const json &j, CInstanceGroup &g, uint32_t &version, CStoredForm *form)
{
	const CJsonRoot root(j);
	if (!j.is_object())
		typeError(j, std::string("must be an object, but is ") + j.type_name());
	version = CInstanceGroup::CurrentVersion;
	auto v = j.find("version");
	if (v != j.end())
		version = static_cast<uint32_t>(integer(*v, 0, CInstanceGroup::CurrentVersion));
	CStoredForm ignored;
	CStoredForm &stored = form != nullptr ? *form : ignored;
	stored = CStoredForm();
	// The records read themselves from the document, in their newest form.
	CJsonInputStream stream(j);
	stream.skipMember("version");
	if (const json *versions = member(j, "recordVersions"))
	{
		stream.skipMember("recordVersions");
		readRecordVersions(*versions, stored);
	}
	stream.noteBoolBytes(&stored.Bools);
	TAbsentFields absent;
	stream.noteAbsentFields(&absent);
	try
	{
		g.serialize(stream);
	}
	catch (const KVMISC::EInvalidDataStream &)
	{
		// A value of the right type that a record refuses once read: in a
		// group, only a cluster's link to a portal outside the table.
		const json *last = stream.lastValue();
		if (last == nullptr || !stream.readingLinks() || !last->is_number_integer())
			throw;
		const int64_t k = last->get<int64_t>();
		const std::string portals = " (" + std::to_string(g._Portals.size()) + " portals)";
		rangeError(*last, "portal " + std::to_string(k) +
		                      (k < 0 ? " is not a portal index" : " is past the last portal") + portals);
	}
	stream.finish();
	applyFormDefaults(g, absent);
}

namespace {

bool plain(const json &j) { return !j.is_array() && !j.is_object(); }

void pretty(const json &j, int depth, std::string &out)
{
	const std::string pad(static_cast<size_t>(depth) * 2, ' ');
	const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
	if (j.is_object() && !j.empty())
	{
		out += "{\n";
		size_t n = 0;
		for (auto it = j.begin(); it != j.end(); ++it)
		{
			out += inner + json(it.key()).dump() + ": ";
			pretty(it.value(), depth + 1, out);
			out += ++n < j.size() ? ",\n" : "\n";
		}
		out += pad + "}";
		return;
	}
	if (j.is_array() && !j.empty())
	{
		bool flat = true;
		for (const json &e : j)
			flat = flat && plain(e);
		if (flat)
		{
			out += "[";
			for (size_t i = 0; i < j.size(); ++i)
				out += (i ? ", " : "") + j[i].dump();
			out += "]";
			return;
		}
		out += "[\n";
		for (size_t i = 0; i < j.size(); ++i)
		{
			out += inner;
			pretty(j[i], depth + 1, out);
			out += i + 1 < j.size() ? ",\n" : "\n";
		}
		out += pad + "]";
		return;
	}
	out += j.dump();
}

} // namespace

std::string prettyJson(const json &j)
{
	std::string out;
	pretty(j, 0, out);
	out += "\n";
	return out;
}

bool parseJson(const std::string &text, json &out, std::string &error)
{
	return parseJson(text.data(), text.size(), out, error);
}

bool parseJson(const char *text, size_t size, json &out, std::string &error)
{
	if (parseJsonQuickly(text, size, out))
		return true;
	try
	{
		out = json::parse(text, text + size);
		return true;
	}
	catch (const json::parse_error &e)
	{
		error = "byte " + std::to_string(e.byte) + ": " + jsonErrorText(e);
		return false;
	}
	catch (const json::exception &e)
	{
		// A number too large for a double ("1e400") is refused while parsing.
		error = jsonErrorText(e);
		return false;
	}
}

std::string jsonErrorText(const json::exception &e)
{
	std::string text = e.what();
	// "[json.exception.type_error.302] (/a/0) message"
	if (!text.empty() && text[0] == '[')
	{
		const size_t close = text.find("] ");
		if (close != std::string::npos)
			text.erase(0, close + 2);
	}
	if (!text.empty() && text[0] == '(')
	{
		const size_t close = text.find(") ");
		if (close != std::string::npos)
		{
			std::string pointer = text.substr(1, close - 1);
			text = (pointer.empty() ? "/" : pointer) + ": " + text.substr(close + 2);
		}
	}
	return text;
}

} // namespace KVIG
