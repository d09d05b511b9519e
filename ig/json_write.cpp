// Writing the JSON form: floats and strings as their JSON text, and the whole
// group through the output stream.
#include "ig/json_write.h"

#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ig/json_stream.h"
#include "ig/stored_form.h"

namespace KVIG {

using KV3D::CInstanceGroup;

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

} // namespace KVIG
