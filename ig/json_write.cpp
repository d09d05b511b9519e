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

size_t quoted(const char *s, char *out)
{
	const size_t n = std::strlen(s);
	out[0] = '"';
	std::memcpy(out + 1, s, n);
	out[n + 1] = '"';
	return n + 2;
}

// The strings of the floats JSON has no number for; null for the others.
const char *specialFloat(float f, char *text)
{
	const uint32_t bits = floatBits(f);
	if (std::isinf(f))
		return f > 0 ? "inf" : "-inf";
	if (!std::isnan(f))
		return nullptr;
	if (bits == 0x7FC00000u)
		return "nan";
	if (bits == 0xFFC00000u)
		return "-nan";
	std::snprintf(text, 32, "nan(0x%08" PRIX32 ")", bits);
	return text;
}

} // namespace

json floatToJson(float f)
{
	char text[48];
	if (const char *s = specialFloat(f, text))
		return s;
	double d = 0;
	const size_t n = floatJsonText(f, text);
	std::from_chars(text, text + n, d);
	return d;
}

size_t floatJsonText(float f, char *out)
{
	char text[32];
	if (const char *s = specialFloat(f, text))
		return quoted(s, out);
	char *p = out;
	if (std::signbit(f))
	{
		*p++ = '-';
		f = -f;
	}
	// Integers below 2^24 are their own shortest digits.
	if (f < 16777216.0f && f == static_cast<float>(static_cast<int32_t>(f)))
	{
		p = std::to_chars(p, p + 12, static_cast<int32_t>(f)).ptr;
		std::memcpy(p, ".0", 2);
		return static_cast<size_t>(p + 2 - out);
	}
	// The shortest digits that read back as f, "d.ddde+XX". Read through a
	// double, as JSON parsers do, they may round to a neighbour (one pair of
	// floats, of 7 digits, in a check of all of them): the fewest digits
	// that read back both ways then.
	const char *end = std::to_chars(text, text + sizeof text, f, std::chars_format::scientific).ptr;
	double through = f;
	if (end - text >= 12)
		std::from_chars(text, end, through);
	for (int precision = 0; static_cast<float>(through) != f && precision < 9; ++precision)
	{
		end = std::to_chars(text, text + sizeof text, f, std::chars_format::scientific, precision).ptr;
		float direct = 0;
		std::from_chars(text, end, direct);
		std::from_chars(text, end, through);
		through = direct == f ? through : 0;
	}
	// Laid out as the json library lays out a double's: plain from 1e-4 up
	// to 1e15, else with an exponent of at least two digits.
	const char *e = static_cast<const char *>(std::memchr(text, 'e', static_cast<size_t>(end - text)));
	int k = 0;
	for (const char *q = text; q < e; ++q)
	{
		if (*q != '.')
			p[k++] = *q;
	}
	while (k > 1 && p[k - 1] == '0')
		--k;
	int exponent = 0;
	std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
	return static_cast<size_t>(nlohmann::detail::dtoa_impl::format_buffer(p, k, exponent - (k - 1), -4, 15) - out);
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
