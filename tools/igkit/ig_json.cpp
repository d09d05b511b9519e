/*
 * Converts an instance group to a JSON tree and back, and turns such trees into indented text and
 * parsed text into trees. Writing runs the group's serialize into a JSON stream and puts the
 * version in front. Reading walks the tree by hand: each record reader rejects unknown members,
 * overwrites fields for the members present, and leaves the other fields as they were. Range and
 * type checks raise json exceptions tied to the value at fault, and jsonErrorText reduces these to
 * one readable line. Portals and clusters are sized before they are linked, because the links are
 * plain addresses of table elements.
 */
#include "tools/igkit/ig_json.h"

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>

#include "tools/igkit/json_stream.h"

namespace IGKIT {

using KV3D::CCluster;
using KV3D::CInstance;
using KV3D::CInstanceGroup;
using KV3D::CNamedPointLight;
using KV3D::CPortal;
using KVMISC::CRGBA;
using KVMISC::CVector;

namespace {

// Exposes the exact bit pattern, so that comparisons can tell -0 from 0 and one NaN from another,
// which == on floats cannot do. The memcpy avoids reading a float through a pointer of another
// type.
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

// Passing &j lets the library put the JSON pointer of the value into the message when diagnostics
// are built in, so pass the element inside the document and not a copy. The id 302 is the
// library's own number for a wrong type.
[[noreturn]] void typeError(const json &j, const std::string &message)
{
	throw json::type_error::create(302, message, &j);
}

[[noreturn]] void rangeError(const json &j, const std::string &message)
{
	throw json::out_of_range::create(406, message, &j);
}

// A double as the nearest float, as a C++ conversion rounds; magnitudes that
// would round past the largest float are out of range.
float toFloat(const json &j, double d)
{
	// Neighbouring floats just below FLT_MAX are 2^104 apart, so FLT_MAX + 2^103 is the halfway
	// point where rounding would give infinity. For example 3.4028235e38 is a little above FLT_MAX
	// but under this limit, and is accepted as FLT_MAX.
	const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
	if (std::fabs(d) >= limit)
		rangeError(j, "number " + j.dump() + " is out of the range of a float");
	// Values between FLT_MAX and the limit are clamped by hand, since the language does not define
	// a cast from a double outside the float's range.
	if (std::fabs(d) > FLT_MAX)
		return d < 0 ? -FLT_MAX : FLT_MAX;
	return static_cast<float>(d);
}

// Checks that j is an object with no member outside names.
void members(const json &j, std::initializer_list<const char *> names)
{
	// Callers rely on this check: after members returns, j is known to be an object and can be
	// searched by name.
	if (!j.is_object())
		typeError(j, std::string("must be an object, but is ") + j.type_name());
	for (auto it = j.begin(); it != j.end(); ++it)
	{
		bool known = false;
		for (const char *n : names)
			known = known || it.key() == n;
		// The error is raised on the member's value, so the pointer leads to the misspelt name
		// itself and not just to its parent object.
		if (!known)
			rangeError(it.value(), "unknown member \"" + it.key() + "\"");
	}
}

// Returns null for an absent member, which readers treat as "keep the field as it is". The pointer
// refers into the document, so it is valid only while j lives unchanged.
const json *member(const json &j, const char *name)
{
	auto it = j.find(name);
	return it == j.end() ? nullptr : &*it;
}

// Returns its argument so that a loop can check and iterate in one expression. The default
// SIZE_MAX stands for any length; with an exact length, the caller may index the elements without
// further checks.
const json &array(const json &j, size_t exactly = SIZE_MAX)
{
	if (!j.is_array())
		typeError(j, std::string("must be an array, but is ") + j.type_name());
	if (exactly != SIZE_MAX && j.size() != exactly)
		rangeError(j, "must hold " + std::to_string(exactly) + " values, not " + std::to_string(j.size()));
	return j;
}

int64_t integer(const json &j, int64_t low, int64_t high)
{
	// A number written as 3.0 is stored as floating point and is refused here, even though its
	// value is whole.
	if (!j.is_number_integer())
		typeError(j, std::string("must be an integer, but is ") + (j.is_number() ? "a fraction" : j.type_name()));
	// This test must come before the signed read: an unsigned value above INT64_MAX would wrap, so
	// 18446744073709551615 would turn into -1 and could pass a range that allows negatives.
	if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
		rangeError(j, "integer " + j.dump() + " is out of range " + std::to_string(low) + " to " + std::to_string(high));
	const int64_t v = j.get<int64_t>();
	if (v < low || v > high)
		rangeError(j, "integer " + j.dump() + " is out of range " + std::to_string(low) + " to " + std::to_string(high));
	return v;
}

uint8_t u8(const json &j) { return static_cast<uint8_t>(integer(j, 0, 255)); }
uint32_t u32(const json &j) { return static_cast<uint32_t>(integer(j, 0, UINT32_MAX)); }
int32_t i32(const json &j) { return static_cast<int32_t>(integer(j, INT32_MIN, INT32_MAX)); }

bool boolean(const json &j)
{
	if (!j.is_boolean())
		typeError(j, std::string("must be true or false, but is ") + j.type_name());
	return j.get<bool>();
}

CVector vecFrom(const json &j)
{
	// The length must be checked first, because indexing a const json array past its end is
	// undefined.
	array(j, 3);
	return CVector(floatFromJson(j[0]), floatFromJson(j[1]), floatFromJson(j[2]));
}

CRGBA rgbaFrom(const json &j)
{
	array(j, 4);
	return CRGBA(u8(j[0]), u8(j[1]), u8(j[2]), u8(j[3]));
}

// Decodes each sequence to its code point and rejects whatever strict UTF-8 forbids. For example
// E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after the third, and is
// accepted. An empty string is valid.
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
		// C0 and C1 are left out because they could only start overlong two-byte forms, which is
		// why the later overlong test needs no case for length 2.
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
		// Guards the reads of p[i + k] below: a sequence cut off by the end of the string is
		// invalid.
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

// Chooses a form that floatFromJson turns back into the same bits. JSON has no literals for NaN
// and infinity, so those become strings, and a NaN other than the two default patterns carries its
// bits in hex.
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
	// The shortest decimal that reads back, through a double, as f.
	for (int digits = 1; digits <= 9; ++digits)
	{
		char text[40];
		// Tries ever more digits until the text reads back exactly: 0.1f stops at one digit and
		// yields the double 0.1, not 0.10000000149011612. Nine significant digits are enough for
		// any finite 32-bit float.
		std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
		const double d = std::strtod(text, nullptr);
		// Comparing bits and not values keeps the sign of zero, as -0 and 0 compare equal as
		// floats.
		if (floatBits(static_cast<float>(d)) == bits)
			return d;
	}
	return static_cast<double>(f);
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
		// The length 15 is 6 characters of "nan(0x", 8 hex digits and the closing parenthesis, so
		// nothing can follow it. The isnan test refuses bits of ordinary numbers or infinities:
		// 0x7F800000 is infinity and ends in the error below.
		if (s.size() == 15 && std::sscanf(s.c_str(), "nan(0x%8x%c", &bits, &end) == 2 && end == ')' &&
		    std::isnan(bitsFloat(bits)))
			return bitsFloat(bits);
		rangeError(j, "\"" + s + "\" is not a float: use a number, \"inf\", \"-inf\", \"nan\", \"-nan\" or "
		                         "\"nan(0x7FC00001)\" with the bits of a NaN");
	}
	typeError(j, std::string("must be a number, but is ") + j.type_name());
}

// The library throws when it dumps a string that is not UTF-8, so such strings are stored as hex
// instead. The bytes 63 61 66 E9 become {"bytes": "636166e9"}, which stringFromJson reverses.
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
	// Refuses extra members beside "bytes", so an object of another kind is not mistaken for a
	// byte string.
	members(j, {"bytes"});
	const json *bytes = member(j, "bytes");
	if (bytes == nullptr || !bytes->is_string())
		typeError(j, "must be a string or {\"bytes\": \"<hex>\"}");
	const std::string &hex = bytes->get_ref<const std::string &>();
	// An even length is also what keeps the inner loop's hex[i + 1] inside the string.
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
			// The first digit is the high half of the byte: "e9" gives 14, then 14 * 16 + 9 = 233.
			// Upper and lower case digits both work.
			value = value * 16 + d;
		}
		s += static_cast<char>(value);
	}
	return s;
}

json groupToJson(const CInstanceGroup &g, uint32_t version)
{
	// Writing only reads the group's fields: serialize is one operation for
	// both directions, hence not const.
	CJsonOutputStream stream;
	// Fills the stream's document as a side effect; the cast is needed because serialize is not a
	// const method.
	const_cast<CInstanceGroup &>(g).serialize(stream);
	// The version of the dumped file, not the one the walk writes, and
	// first, ahead of the fields in their stored order.
	json root = json::object();
	// The json type keeps insertion order, so setting this member before the loop is what places
	// it first.
	root["version"] = version;
	// A reference into the stream, whose values are moved out below, so the stream's document must
	// not be used after the loop.
	json &fields = stream.document();
	for (auto it = fields.begin(); it != fields.end(); ++it)
		root[it.key()] = std::move(it.value());
	return root;
}

namespace {

// Fills the lighting from nested arrays: sets, their grids, and the grids' cells. Absent members
// leave the corresponding fields untouched.
void readSurfaceLighting(const json &j, KV3D::CIGSurfaceLight &s)
{
	members(j, {"gridFactors", "gridSets"});
	if (const json *f = member(j, "gridFactors"))
	{
		array(*f, 2);
		s._GridFactor0 = floatFromJson((*f)[0]);
		s._GridFactor1 = floatFromJson((*f)[1]);
	}
	if (const json *sets = member(j, "gridSets"))
	{
		for (const json &set : array(*sets))
		{
			members(set, {"key", "grids"});
			const json *key = member(set, "key");
			if (key == nullptr)
				rangeError(set, "a grid set needs its \"key\"");
			const std::string name = stringFromJson(*key);
			// Has to run before the [] below, which creates the entry; afterwards the key would
			// always be found. Without the test a repeated key would write into the first set's
			// entry.
			if (s._GridSets.count(name) != 0)
				rangeError(*key, "grid set key \"" + name + "\" given twice");
			KV3D::CSurfaceGridSet &target = s._GridSets[name];
			const json *grids = member(set, "grids");
			// A set with only a key is accepted, and its entry has already been added.
			if (grids == nullptr)
				continue;
			array(*grids);
			target.Grids.resize(static_cast<uint32_t>(grids->size()));
			for (uint32_t g = 0; g < grids->size(); ++g)
			{
				const json &gj = (*grids)[g];
				KV3D::CSurfaceGrid &grid = target.Grids[g];
				members(gj, {"origin", "width", "height", "cells"});
				if (const json *o = member(gj, "origin"))
				{
					array(*o, 2);
					grid.OriginX = floatFromJson((*o)[0]);
					grid.OriginY = floatFromJson((*o)[1]);
				}
				if (const json *w = member(gj, "width"))
					grid.Width = u32(*w);
				if (const json *h = member(gj, "height"))
					grid.Height = u32(*h);
				if (const json *cells = member(gj, "cells"))
				{
					array(*cells);
					grid.Cells.resize(static_cast<uint32_t>(cells->size()));
					for (uint32_t c = 0; c < cells->size(); ++c)
					{
						const json &cj = (*cells)[c];
						array(cj);
						if (cj.size() != 3 && cj.size() != 4)
							rangeError(cj, "a cell holds 3 or 4 values, not " + std::to_string(cj.size()));
						KV3D::CSurfaceCell &cell = grid.Cells[c];
						cell.LightValue0 = u8(cj[0]);
						cell.LightValue1 = u8(cj[1]);
						cell.LightValue2 = u8(cj[2]);
						// The fourth value is optional: [10, 20, 30] is read as 10, 20, 30, 255.
						cell.LightValue3 = cj.size() == 4 ? u8(cj[3]) : 255;
					}
				}
			}
		}
	}
}

// Copies the members present into the light, then has the light compute its derived values. Those
// calls must stay last, since they work from the fields set above.
void readLight(const json &j, CNamedPointLight &l)
{
	members(j, {"name", "type", "position", "ambient", "diffuse", "specular", "attenuation", "spotDirection",
	            "spotAngles", "initialAmbient", "initialDiffuse", "initialSpecular"});
	if (const json *v = member(j, "name"))
		l._Name = stringFromJson(*v);
	if (const json *v = member(j, "type"))
		l._Type = i32(*v);
	if (const json *v = member(j, "position"))
		l._Position = vecFrom(*v);
	if (const json *v = member(j, "ambient"))
		l._AmbientColor = rgbaFrom(*v);
	if (const json *v = member(j, "diffuse"))
		l._DiffuseColor = rgbaFrom(*v);
	if (const json *v = member(j, "specular"))
		l._SpecularColor = rgbaFrom(*v);
	if (const json *v = member(j, "attenuation"))
	{
		array(*v, 2);
		l._AttenuationBegin = floatFromJson((*v)[0]);
		l._AttenuationEnd = floatFromJson((*v)[1]);
	}
	if (const json *v = member(j, "spotDirection"))
		l._SpotDirection = vecFrom(*v);
	if (const json *v = member(j, "spotAngles"))
	{
		array(*v, 2);
		l._SpotAngleBegin = floatFromJson((*v)[0]);
		l._SpotAngleEnd = floatFromJson((*v)[1]);
	}
	if (const json *v = member(j, "initialAmbient"))
		l._InitialAmbient = rgbaFrom(*v);
	if (const json *v = member(j, "initialDiffuse"))
		l._InitialDiffuse = rgbaFrom(*v);
	if (const json *v = member(j, "initialSpecular"))
		l._InitialSpecular = rgbaFrom(*v);
	// A reader derives these from the stored values.
	l.computeAttenuation();
	l.computeSpot();
}

// Fills one instance. Fixed-size arrays are checked for their exact length before they are
// indexed, while "clusters" may have any length and is appended to the existing list.
void readInstance(const json &j, CInstance &i)
{
	members(j, {"shape", "name", "flag", "position", "rotation", "scale", "parent", "clusters", "lightFlags",
	            "lightValues"});
	if (const json *v = member(j, "shape"))
		i.ShapeName = stringFromJson(*v);
	if (const json *v = member(j, "name"))
		i.InstanceName = stringFromJson(*v);
	if (const json *v = member(j, "flag"))
		i.InstanceFlag = boolean(*v);
	if (const json *v = member(j, "position"))
		i.Position = vecFrom(*v);
	if (const json *v = member(j, "rotation"))
	{
		array(*v, 4);
		i.Rotation = KVMISC::CQuat(floatFromJson((*v)[0]), floatFromJson((*v)[1]), floatFromJson((*v)[2]),
		                           floatFromJson((*v)[3]));
	}
	if (const json *v = member(j, "scale"))
		i.Scale = vecFrom(*v);
	if (const json *v = member(j, "parent"))
		i.ParentIndex = i32(*v);
	if (const json *v = member(j, "clusters"))
	{
		for (const json &c : array(*v))
			i.ClusterIndices.push_back(u32(c));
	}
	if (const json *v = member(j, "lightFlags"))
	{
		array(*v, 3);
		i.LightFlag0 = boolean((*v)[0]);
		i.LightFlag1 = boolean((*v)[1]);
		i.LightFlag2 = boolean((*v)[2]);
	}
	if (const json *v = member(j, "lightValues"))
	{
		array(*v, 4);
		i.LightValue0 = u8((*v)[0]);
		i.LightValue1 = u8((*v)[1]);
		i.LightValue2 = u8((*v)[2]);
		i.LightValue3 = u8((*v)[3]);
	}
}

} // namespace

// Fills the group in dependency order, and expects a freshly constructed one, because several
// lists are appended to and not cleared first. An exception midway leaves the group partly filled,
// so discard it after an error.
void groupFromJson(const json &j, CInstanceGroup &g, uint32_t &version)
{
	members(j, {"version", "groupFlag", "groupPosition", "surfaceLighting", "pointLights", "clusters", "portals",
	            "instances"});
	// Without a "version" member the newest version is assumed. A higher one is refused; the value
	// is only handed to the caller and does not change how the members below are read.
	version = CInstanceGroup::CurrentVersion;
	if (const json *v = member(j, "version"))
		version = static_cast<uint32_t>(integer(*v, 0, CInstanceGroup::CurrentVersion));
	if (const json *v = member(j, "groupFlag"))
		g._GroupFlag = boolean(*v);
	if (const json *v = member(j, "groupPosition"))
		g._GroupPosition = vecFrom(*v);
	if (const json *v = member(j, "surfaceLighting"))
		readSurfaceLighting(*v, g._SurfaceLighting);

	if (const json *v = member(j, "pointLights"))
	{
		members(*v, {"lights", "nameTable"});
		if (const json *lights = member(*v, "lights"))
		{
			array(*lights);
			g._PointLights._Lights.resize(lights->size());
			for (size_t i = 0; i < lights->size(); ++i)
				readLight((*lights)[i], g._PointLights._Lights[i]);
		}
		if (const json *table = member(*v, "nameTable"))
		{
			for (const json &e : array(*table))
			{
				members(e, {"key", "first", "second"});
				const json *key = member(e, "key");
				if (key == nullptr)
					rangeError(e, "a name table entry needs its \"key\"");
				const std::string name = stringFromJson(*key);
				if (g._PointLights._NameTable.count(name) != 0)
					rangeError(*key, "name table key \"" + name + "\" given twice");
				KV3D::CLightNameEntry &entry = g._PointLights._NameTable[name];
				if (const json *f = member(e, "first"))
					entry.First = u32(*f);
				if (const json *s = member(e, "second"))
					entry.Second = u32(*s);
			}
		}
	}

	// Both tables are sized before any link is made, as a reader does.
	const json *clusters = member(j, "clusters");
	const json *portals = member(j, "portals");
	// The cluster loop stores addresses of portals and clusters, so neither table may be resized
	// once it has begun.
	if (clusters != nullptr)
		g._Clusters.resize(array(*clusters).size());
	if (portals != nullptr)
		g._Portals.resize(array(*portals).size());
	// portals is null when the member is absent. The loop then relies on the group's table being
	// empty, so that the pointer is not dereferenced.
	for (size_t p = 0; p < g._Portals.size(); ++p)
	{
		const json &pj = (*portals)[p];
		CPortal &portal = g._Portals[p];
		members(pj, {"name", "polygon"});
		if (const json *v = member(pj, "name"))
			portal._Name = stringFromJson(*v);
		if (const json *v = member(pj, "polygon"))
		{
			for (const json &point : array(*v))
				portal._Polygon.push_back(vecFrom(point));
		}
		// Stands outside the test for "polygon" so that the working copy matches the stored
		// polygon even when none was given.
		portal._WorkingPolygon = portal._Polygon;
	}
	for (size_t c = 0; c < g._Clusters.size(); ++c)
	{
		const json &cj = (*clusters)[c];
		CCluster &cluster = g._Clusters[c];
		members(cj, {"name", "flags", "box", "volume", "portals"});
		if (const json *v = member(cj, "name"))
			cluster._Name = stringFromJson(*v);
		if (const json *v = member(cj, "flags"))
		{
			array(*v, 2);
			cluster._ClusterFlag0 = boolean((*v)[0]);
			cluster._ClusterFlag1 = boolean((*v)[1]);
		}
		if (const json *v = member(cj, "box"))
		{
			array(*v, 2);
			cluster._BBox.First = vecFrom((*v)[0]);
			cluster._BBox.Second = vecFrom((*v)[1]);
		}
		if (const json *v = member(cj, "volume"))
		{
			for (const json &plane : array(*v))
			{
				array(plane, 4);
				KV3D::CPlane p;
				p.a = floatFromJson(plane[0]);
				p.b = floatFromJson(plane[1]);
				p.c = floatFromJson(plane[2]);
				p.d = floatFromJson(plane[3]);
				cluster._Volume.push_back(p);
			}
		}
		// These copies have to follow the reading of "volume" and "box", otherwise they would hold
		// the values from before.
		cluster._WorkingVolume = cluster._Volume;
		cluster._WorkingBBox = cluster._BBox;
		if (const json *v = member(cj, "portals"))
		{
			for (const json &index : array(*v))
			{
				if (!index.is_number_integer())
					typeError(index, std::string("must be a portal index, but is ") + index.type_name());
				// The lower bound rejects negative indices before the cast to unsigned. The upper
				// bound is then tested against the table: with 3 portals, 0 to 2 are valid and 3
				// raises the error.
				const int64_t k = integer(index, 0, INT64_MAX);
				if (static_cast<uint64_t>(k) >= g._Portals.size())
					rangeError(index, "portal " + std::to_string(k) + " is past the last portal (" +
					                      std::to_string(g._Portals.size()) + " portals)");
				CPortal &portal = g._Portals[static_cast<size_t>(k)];
				cluster._ClusterPortals.push_back(&portal);
				// The link is made in both directions: the cluster lists the portal, and the
				// portal is told of the cluster.
				portal.setCluster(&cluster);
			}
		}
	}

	if (const json *v = member(j, "instances"))
	{
		array(*v);
		g._Instances.resize(v->size());
		for (size_t i = 0; i < v->size(); ++i)
			readInstance((*v)[i], g._Instances[i]);
	}
}

namespace {

bool plain(const json &j) { return !j.is_array() && !j.is_object(); }

// Appends j to out, recursing one depth per nesting level. The caller has already written the
// indentation or key in front of the value, so only later lines and the closing bracket are padded
// here. At depth 1 the pad is 2 spaces and inner is 4.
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
			// Dumping the key as a json string adds the quotes and escapes special characters.
			out += inner + json(it.key()).dump() + ": ";
			pretty(it.value(), depth + 1, out);
			out += ++n < j.size() ? ",\n" : "\n";
		}
		out += pad + "}";
		return;
	}
	if (j.is_array() && !j.empty())
	{
		// An array goes on one line only if none of its elements is an array or object: [1, 2, 3]
		// stays flat, while a list of such triples gets a line for each triple.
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
	// Reached by plain values and also by empty containers, which come out as [] or {} on the same
	// line.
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

// A syntax error is thrown before the assignment happens, so out keeps its former value when this
// returns false. error is written only in that case.
bool parseJson(const std::string &text, json &out, std::string &error)
{
	try
	{
		out = json::parse(text);
		return true;
	}
	catch (const json::parse_error &e)
	{
		error = "byte " + std::to_string(e.byte) + ": " + jsonErrorText(e);
		return false;
	}
}

// Strips the library's prefix in two steps, and the order matters because the pointer follows the
// bracketed id. "[json.exception.type_error.302] (/clusters/0) must be an object" first loses the
// bracket, then becomes "/clusters/0: must be an object". Text that lacks either part passes
// through that step unchanged.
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
			// An empty JSON pointer means the whole document and is shown as "/" so that the line
			// does not start with a bare colon.
			text = (pointer.empty() ? "/" : pointer) + ": " + text.substr(close + 2);
		}
	}
	return text;
}

} // namespace IGKIT
