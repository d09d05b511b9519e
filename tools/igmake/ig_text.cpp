/*
 * Reads the line-based text form of an instance group into an empty KV3D::CInstanceGroup. The text
 * is split into lines and each line into tokens; the first token is a keyword that sets a
 * group-wide value, opens a record, or fills a field of the record opened last. Most values go
 * straight into the group, while cluster links and surface grids are collected aside. They are
 * moved in by finish after the last line, when the portals and clusters no longer move in memory.
 * An error in the text raises EParseError with its line number and leaves the group partly filled.
 */
#include "tools/igmake/ig_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace IGMAKE {

using KV3D::CCluster;
using KV3D::CInstance;
using KV3D::CNamedPointLight;
using KV3D::CPortal;
using KV3D::CSurfaceCell;
using KVMISC::CRGBA;
using KVMISC::CVector;

EParseError::EParseError(size_t line, const std::string &message)
	: std::runtime_error("line " + std::to_string(line) + ": " + message), _Line(line), _Message(message)
{
}

namespace {

// Stored strings this long are refused by every reader.
const size_t MaxStringBytes = 1000000 - 1;

// Text holds the value with its quotes and escapes already removed, so Quoted is the sole trace of
// how it was written.
struct CToken
{
	std::string Text;
	// Keywords, numbers and booleans refuse a quoted token, so "5" in quotes can serve as a name
	// but not as a number.
	bool Quoted;
};

// Splits one line into its values, honouring quotes and dropping a comment.
std::vector<CToken> tokenize(const std::string &line, size_t lineNumber)
{
	std::vector<CToken> tokens;
	size_t i = 0;
	while (i < line.size())
	{
		const char c = line[i];
		if (c == ' ' || c == '\t' || c == '\r')
		{
			++i;
			continue;
		}
		// An unquoted value ends at '#' as well, so a name that holds a '#' or a blank has to be
		// quoted.
		if (c == '#')
			break;
		CToken token{std::string(), c == '"'};
		if (token.Quoted)
		{
			++i;
			// Tells a closing quote from the end of the line, since both end the loop below.
			bool closed = false;
			while (i < line.size())
			{
				char d = line[i++];
				if (d == '"')
				{
					closed = true;
					break;
				}
				if (d == '\\')
				{
					// The length is tested first, because the backslash may be the last character
					// of the line.
					if (i >= line.size() || (line[i] != '"' && line[i] != '\\'))
						throw EParseError(lineNumber, "only \\\" and \\\\ may follow a backslash in quotes");
					// The escaped character replaces the backslash and is appended without being
					// tested as a closing quote: a\"b inside quotes becomes a"b.
					d = line[i++];
				}
				token.Text += d;
			}
			if (!closed)
				throw EParseError(lineNumber, "unterminated quoted value");
			// Without this test a quoted value with letters right behind it would silently become
			// two values. The character itself is left for the outer loop, which skips a blank and
			// stops at a '#'.
			if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#')
				throw EParseError(lineNumber, "a blank must follow a quoted value");
		}
		else
		{
			while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#')
			{
				if (line[i] == '"')
					throw EParseError(lineNumber, "a quote inside an unquoted value");
				token.Text += line[i++];
			}
		}
		// An empty pair of quotes arrives here as an empty token, which is how an empty string is
		// written; an unquoted token has at least one character.
		tokens.push_back(token);
	}
	return tokens;
}

// One grid while it is being read: cells collect here first so that the
// compact cell array is sized once.
struct CGridText
{
	// These defaults are what the group receives when the grid has no origin or size line.
	float OriginX = 0;
	float OriginY = 0;
	uint32_t Width = 0;
	uint32_t Height = 0;
	std::vector<CSurfaceCell> Cells;
};

// Grids stay in the order of their 'grid' lines, which becomes their order in the group.
struct CGridSetText
{
	std::string Key;
	std::vector<CGridText> Grids;
};

// A cluster's links as written, resolved once every portal is known.
struct CLinkText
{
	// Kept because a bad link is noticed in finish, after the last line, yet has to be reported
	// where it was written.
	size_t Line;
	bool ByName;
	std::string Name;
	// Read only when ByName is false; links by name carry 0 here.
	uint32_t Index;
};

// Holds the state between lines. The field methods work on the last element of their sequence, so
// the record opened last receives the fields. One parser serves one call of parse, as the line
// number, the links and the cell count are not reset.
class CParser
{
public:
	explicit CParser(KV3D::CInstanceGroup &group) : _Group(group) {}

	void parse(const std::string &text);

private:
	enum TRecord
	{
		NoRecord,
		InstanceRecord,
		ClusterRecord,
		PortalRecord,
		LightRecord,
		// Takes no fields of its own: after a 'gridset' line, cells and sizes need a 'grid' line
		// first.
		GridSetRecord,
		GridRecord
	};

	void parseLine(const std::vector<CToken> &tokens);
	bool groupLine(const std::string &keyword);
	bool openRecord(const std::string &keyword);
	void instanceField(const std::string &keyword);
	void clusterField(const std::string &keyword);
	void portalField(const std::string &keyword);
	void lightField(const std::string &keyword);
	void gridField(const std::string &keyword);
	void finish();

	// Reports the current _Line, so code that runs after the reading loop has to set _Line first.
	// Being noreturn, it may end a function such as boolean that has to return a value.
	[[noreturn]] void fail(const std::string &message) const { throw EParseError(_Line, message); }
	// Requires exactly count values after the keyword.
	void expect(size_t count) const;
	// Both bounds are inclusive and leave out the keyword.
	void expectBetween(size_t least, size_t most) const;
	// A field that may be given once per record.
	void once(const std::string &keyword);
	// Counts cells against a bound far above any real group, so that a typo
	// in a count cannot exhaust the memory.
	void addCells(uint64_t count);

	// Index 0 is the keyword and values start at 1. The index is not checked, so the number of
	// values has to be tested before any of the readers below are used.
	const std::string &text(size_t i) const { return _Tokens[i].Text; }
	std::string str(size_t i) const;
	float f32(size_t i) const;
	bool boolean(size_t i) const;
	uint64_t integer(size_t i, uint64_t most, bool negativeAllowed, int64_t *signedValue) const;
	uint8_t u8(size_t i) const { return static_cast<uint8_t>(integer(i, 255, false, nullptr)); }
	uint32_t u32(size_t i) const { return static_cast<uint32_t>(integer(i, UINT32_MAX, false, nullptr)); }
	int32_t i32(size_t i) const;
	// Takes three tokens from i on, so a 'box' line reads its corners with vec(1) and vec(4).
	CVector vec(size_t i) const { return CVector(f32(i), f32(i + 1), f32(i + 2)); }
	CRGBA rgba(size_t i) const { return CRGBA(u8(i), u8(i + 1), u8(i + 2), u8(i + 3)); }
	CSurfaceCell cell(size_t i) const;

	KV3D::CInstanceGroup &_Group;
	size_t _Line = 0;
	std::vector<CToken> _Tokens;
	TRecord _Record = NoRecord;
	// Fields already seen in the current record; openRecord empties it.
	std::set<std::string> _FieldsGiven;
	std::vector<CGridSetText> _GridSets;
	// Line of first use for each key, named in the message when a key is repeated.
	std::map<std::string, size_t> _GridSetLines;
	std::map<std::string, size_t> _NameTableLines;
	// Runs parallel to the group's clusters: element c holds the links of cluster c. This relies
	// on the group being empty at the start and on openRecord growing both together.
	std::vector<std::vector<CLinkText>> _Links;
	// Total over all grids of the group, not per grid.
	uint64_t _CellCount = 0;
};

void CParser::parse(const std::string &text)
{
	size_t start = 0;
	// Using <= gives empty text one pass, and text that ends in a newline one last empty line,
	// which yields no tokens. For "a\nb" start takes the values 0, 2 and 4, and 4 ends the loop.
	while (start <= text.size())
	{
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		++_Line;
		const std::string line = text.substr(start, end - start);
		// The whole line is tested before tokenizing, so a zero byte inside a comment is refused
		// too.
		if (line.find('\0') != std::string::npos)
			fail("a zero byte in the text");
		_Tokens = tokenize(line, _Line);
		if (!_Tokens.empty())
			parseLine(_Tokens);
		start = end + 1;
	}
	finish();
}

void CParser::parseLine(const std::vector<CToken> &tokens)
{
	if (tokens[0].Quoted)
		fail("a line must start with a keyword");
	const std::string &keyword = tokens[0].Text;
	// Group lines and record openings are tried before fields, whatever record is open. A group
	// line leaves the record open: with 'group_flag' between 'instance' and 'pos', the position
	// still goes to that instance.
	if (groupLine(keyword) || openRecord(keyword))
		return;
	switch (_Record)
	{
	case InstanceRecord:
		instanceField(keyword);
		break;
	case ClusterRecord:
		clusterField(keyword);
		break;
	case PortalRecord:
		portalField(keyword);
		break;
	case LightRecord:
		lightField(keyword);
		break;
	case GridRecord:
		gridField(keyword);
		break;
	case GridSetRecord:
	case NoRecord:
		fail("unknown keyword '" + keyword + "' here");
	}
}

// Returns false when the keyword is not a group-wide one. A repeated flag, position or factor line
// overwrites the earlier one, while a repeated light name is an error.
bool CParser::groupLine(const std::string &keyword)
{
	if (keyword == "group_flag")
	{
		expect(1);
		_Group._GroupFlag = boolean(1);
	}
	else if (keyword == "group_position")
	{
		expect(3);
		_Group._GroupPosition = vec(1);
	}
	else if (keyword == "grid_factors")
	{
		expect(2);
		_Group._SurfaceLighting._GridFactor0 = f32(1);
		_Group._SurfaceLighting._GridFactor1 = f32(2);
	}
	else if (keyword == "light_name")
	{
		expect(3);
		const std::string key = str(1);
		auto given = _NameTableLines.find(key);
		if (given != _NameTableLines.end())
			fail("light name '" + key + "' already given on line " + std::to_string(given->second));
		_NameTableLines[key] = _Line;
		KV3D::CLightNameEntry &entry = _Group._PointLights._NameTable[key];
		entry.First = u32(2);
		entry.Second = u32(3);
	}
	else
	{
		return false;
	}
	return true;
}

// Returns false when the keyword opens no record. The number of values is checked before an
// element is added.
bool CParser::openRecord(const std::string &keyword)
{
	if (keyword == "instance")
	{
		expect(1);
		_Group._Instances.emplace_back();
		_Group._Instances.back().ShapeName = str(1);
		_Record = InstanceRecord;
	}
	else if (keyword == "cluster")
	{
		expectBetween(0, 1);
		_Group._Clusters.emplace_back();
		if (_Tokens.size() > 1)
			_Group._Clusters.back()._Name = str(1);
		// Added even for a cluster without links, to keep the lists in step with the clusters.
		_Links.emplace_back();
		_Record = ClusterRecord;
	}
	else if (keyword == "portal")
	{
		expectBetween(0, 1);
		_Group._Portals.emplace_back();
		if (_Tokens.size() > 1)
			_Group._Portals.back()._Name = str(1);
		_Record = PortalRecord;
	}
	else if (keyword == "light")
	{
		expectBetween(0, 1);
		_Group._PointLights._Lights.emplace_back();
		if (_Tokens.size() > 1)
			_Group._PointLights._Lights.back()._Name = str(1);
		_Record = LightRecord;
	}
	else if (keyword == "gridset")
	{
		expect(1);
		const std::string key = str(1);
		auto given = _GridSetLines.find(key);
		if (given != _GridSetLines.end())
			fail("grid set '" + key + "' already given on line " + std::to_string(given->second));
		_GridSetLines[key] = _Line;
		_GridSets.push_back(CGridSetText{key, {}});
		_Record = GridSetRecord;
	}
	else if (keyword == "grid")
	{
		expect(0);
		// Any other record ends the grid set, and its key cannot be given again, so all grids of a
		// set have to follow its 'gridset' line without another record between them.
		if (_Record != GridSetRecord && _Record != GridRecord)
			fail("'grid' must follow a 'gridset' line or another grid");
		_GridSets.back().Grids.emplace_back();
		_Record = GridRecord;
	}
	else
	{
		return false;
	}
	// Each new record may give its once-only fields afresh.
	_FieldsGiven.clear();
	return true;
}

void CParser::instanceField(const std::string &keyword)
{
	CInstance &instance = _Group._Instances.back();
	// Handled before once, because the line may be repeated and its values add up: 'clusters 1 2'
	// followed by 'clusters 5' gives 1, 2, 5.
	if (keyword == "clusters")
	{
		if (_Tokens.size() < 2)
			fail("'clusters' needs at least one value");
		for (size_t i = 1; i < _Tokens.size(); ++i)
			instance.ClusterIndices.push_back(u32(i));
		return;
	}
	once(keyword);
	if (keyword == "name")
	{
		expect(1);
		instance.InstanceName = str(1);
	}
	else if (keyword == "flag")
	{
		expect(1);
		instance.InstanceFlag = boolean(1);
	}
	else if (keyword == "pos")
	{
		expect(3);
		instance.Position = vec(1);
	}
	else if (keyword == "rot")
	{
		expect(4);
		instance.Rotation = KVMISC::CQuat(f32(1), f32(2), f32(3), f32(4));
	}
	else if (keyword == "scale")
	{
		expect(3);
		instance.Scale = vec(1);
	}
	else if (keyword == "parent")
	{
		expect(1);
		instance.ParentIndex = i32(1);
	}
	else if (keyword == "light_flags")
	{
		expect(3);
		instance.LightFlag0 = boolean(1);
		instance.LightFlag1 = boolean(2);
		instance.LightFlag2 = boolean(3);
	}
	else if (keyword == "light_values")
	{
		expect(4);
		instance.LightValue0 = u8(1);
		instance.LightValue1 = u8(2);
		instance.LightValue2 = u8(3);
		instance.LightValue3 = u8(4);
	}
	else
	{
		fail("unknown field '" + keyword + "' for an instance");
	}
}

void CParser::clusterField(const std::string &keyword)
{
	CCluster &cluster = _Group._Clusters.back();
	// Planes and links add up over repeated lines, in the order written; box and flags may be
	// given once each.
	if (keyword == "plane")
	{
		expect(4);
		KV3D::CPlane plane;
		plane.a = f32(1);
		plane.b = f32(2);
		plane.c = f32(3);
		plane.d = f32(4);
		cluster._Volume.push_back(plane);
	}
	else if (keyword == "portals" || keyword == "portal_indices")
	{
		if (_Tokens.size() < 2)
			fail("'" + keyword + "' needs at least one value");
		// Both spellings may be mixed in one cluster, as they feed the same list. Links by name
		// cannot be looked up yet, since the portal may come later in the text.
		const bool byName = keyword == "portals";
		for (size_t i = 1; i < _Tokens.size(); ++i)
		{
			if (byName)
				_Links.back().push_back(CLinkText{_Line, true, str(i), 0});
			else
				_Links.back().push_back(CLinkText{_Line, false, std::string(), u32(i)});
		}
	}
	else if (keyword == "box")
	{
		once(keyword);
		expect(6);
		cluster._BBox.First = vec(1);
		cluster._BBox.Second = vec(4);
	}
	else if (keyword == "flags")
	{
		once(keyword);
		expect(2);
		cluster._ClusterFlag0 = boolean(1);
		cluster._ClusterFlag1 = boolean(2);
	}
	else
	{
		fail("unknown field '" + keyword + "' for a cluster");
	}
}

void CParser::portalField(const std::string &keyword)
{
	if (keyword != "point")
		fail("unknown field '" + keyword + "' for a portal");
	expect(3);
	// Points form the polygon in the order of their lines.
	_Group._Portals.back()._Polygon.push_back(vec(1));
}

void CParser::lightField(const std::string &keyword)
{
	// Fields may come in any order. One that is left out keeps the value the light was created
	// with.
	CNamedPointLight &light = _Group._PointLights._Lights.back();
	once(keyword);
	if (keyword == "type")
	{
		expect(1);
		light._Type = i32(1);
	}
	else if (keyword == "pos")
	{
		expect(3);
		light._Position = vec(1);
	}
	else if (keyword == "ambient")
	{
		expect(4);
		light._AmbientColor = rgba(1);
	}
	else if (keyword == "diffuse")
	{
		expect(4);
		light._DiffuseColor = rgba(1);
	}
	else if (keyword == "specular")
	{
		expect(4);
		light._SpecularColor = rgba(1);
	}
	else if (keyword == "attenuation")
	{
		expect(2);
		light._AttenuationBegin = f32(1);
		light._AttenuationEnd = f32(2);
	}
	else if (keyword == "spot_direction")
	{
		expect(3);
		light._SpotDirection = vec(1);
	}
	else if (keyword == "spot_angles")
	{
		expect(2);
		light._SpotAngleBegin = f32(1);
		light._SpotAngleEnd = f32(2);
	}
	else if (keyword == "initial_ambient")
	{
		expect(4);
		light._InitialAmbient = rgba(1);
	}
	else if (keyword == "initial_diffuse")
	{
		expect(4);
		light._InitialDiffuse = rgba(1);
	}
	else if (keyword == "initial_specular")
	{
		expect(4);
		light._InitialSpecular = rgba(1);
	}
	else
	{
		fail("unknown field '" + keyword + "' for a light");
	}
}

void CParser::gridField(const std::string &keyword)
{
	CGridText &grid = _GridSets.back().Grids.back();
	if (keyword == "cell")
	{
		expectBetween(3, 4);
		// Counted before the cell is stored, here and for runs, so that the bound is enforced
		// before memory is taken.
		addCells(1);
		grid.Cells.push_back(cell(1));
	}
	else if (keyword == "cells")
	{
		expectBetween(4, 5);
		const uint32_t count = u32(1);
		addCells(count);
		// Appends a run of equal cells: 'cells 100 10 20 30' adds 100 cells with the values 10,
		// 20, 30 and the default fourth value.
		grid.Cells.insert(grid.Cells.end(), count, cell(2));
	}
	else if (keyword == "origin")
	{
		once(keyword);
		expect(2);
		grid.OriginX = f32(1);
		grid.OriginY = f32(2);
	}
	else if (keyword == "size")
	{
		once(keyword);
		expect(2);
		grid.Width = u32(1);
		grid.Height = u32(2);
	}
	else
	{
		fail("unknown field '" + keyword + "' for a grid");
	}
}

// Runs once after the last line and completes what single lines could not: links, working copies,
// derived light values and grids.
void CParser::finish()
{
	// Positions of the portals by name, to resolve the links.
	std::map<std::string, std::vector<size_t>> portalsByName;
	// A name maps to a list because duplicate portal names are allowed as long as no link uses
	// them.
	for (size_t p = 0; p < _Group._Portals.size(); ++p)
		portalsByName[_Group._Portals[p]._Name].push_back(p);

	// The sequences are complete: addresses of their elements stay valid
	// from here on.
	for (size_t c = 0; c < _Group._Clusters.size(); ++c)
	{
		CCluster &cluster = _Group._Clusters[c];
		for (const CLinkText &link : _Links[c])
		{
			// Points fail back at the line that gave the link.
			_Line = link.Line;
			size_t index = 0;
			if (link.ByName)
			{
				auto found = portalsByName.find(link.Name);
				if (found == portalsByName.end())
					fail("no portal is named '" + link.Name + "'");
				if (found->second.size() > 1)
					fail("several portals are named '" + link.Name + "': use portal_indices");
				index = found->second[0];
			}
			else
			{
				index = link.Index;
				if (index >= _Group._Portals.size())
					fail("portal index " + std::to_string(index) + " is past the last portal (" +
					     std::to_string(_Group._Portals.size()) + " portals)");
			}
			CPortal &portal = _Group._Portals[index];
			// The link is recorded on both sides as plain pointers, so neither the portals nor the
			// clusters may be moved or grown afterwards.
			cluster._ClusterPortals.push_back(&portal);
			portal.setCluster(&cluster);
		}
		// The text gives only the stored shape; the working one starts out equal to it.
		cluster._WorkingVolume = cluster._Volume;
		cluster._WorkingBBox = cluster._BBox;
	}
	for (CPortal &portal : _Group._Portals)
		portal._WorkingPolygon = portal._Polygon;

	for (CNamedPointLight &light : _Group._PointLights._Lights)
	{
		// Done here rather than in lightField, because the lines of a light may come in any order
		// or be missing.
		light.computeAttenuation();
		light.computeSpot();
	}

	for (const CGridSetText &setText : _GridSets)
	{
		// Creates the set. Keys are unique, as openRecord refuses a repeated one, so no earlier
		// set is overwritten.
		KV3D::CSurfaceGridSet &set = _Group._SurfaceLighting._GridSets[setText.Key];
		set.Grids.resize(static_cast<uint32_t>(setText.Grids.size()));
		for (uint32_t g = 0; g < set.Grids.size(); ++g)
		{
			const CGridText &gridText = setText.Grids[g];
			KV3D::CSurfaceGrid &grid = set.Grids[g];
			grid.OriginX = gridText.OriginX;
			grid.OriginY = gridText.OriginY;
			grid.Width = gridText.Width;
			grid.Height = gridText.Height;
			grid.Cells.resize(static_cast<uint32_t>(gridText.Cells.size()));
			grid.Cells.copy(0, grid.Cells.size(), gridText.Cells.data());
		}
	}
}

void CParser::expect(size_t count) const
{
	// The keyword is a token too and is subtracted: 'pos 1 2' has three tokens and fails with
	// "'pos' takes 3 values, not 2".
	if (_Tokens.size() - 1 != count)
		fail("'" + text(0) + "' takes " + std::to_string(count) + (count == 1 ? " value" : " values") + ", not " +
		     std::to_string(_Tokens.size() - 1));
}

void CParser::expectBetween(size_t least, size_t most) const
{
	const size_t given = _Tokens.size() - 1;
	if (given < least || given > most)
		fail("'" + text(0) + "' takes " + std::to_string(least) + " to " + std::to_string(most) + " values, not " +
		     std::to_string(given));
}

void CParser::once(const std::string &keyword)
{
	// insert reports false in second when the keyword was already in the set.
	if (!_FieldsGiven.insert(keyword).second)
		fail("'" + keyword + "' given twice for one record");
}

void CParser::addCells(uint64_t count)
{
	const uint64_t MaxCells = 1u << 24;
	// Compares with what is left rather than adding first, so a large count cannot wrap. The total
	// never passes 16777216: with 16777210 cells counted, 6 more are accepted and 7 are refused.
	if (count > MaxCells - _CellCount)
		fail("more than " + std::to_string(MaxCells) + " surface cells in the group");
	_CellCount += count;
}

std::string CParser::str(size_t i) const
{
	// Measured in bytes after escapes are removed; 999999 bytes still pass.
	if (text(i).size() > MaxStringBytes)
		fail("a value of " + std::to_string(text(i).size()) + " bytes; at most " + std::to_string(MaxStringBytes) +
		     " can be stored");
	return text(i);
}

float CParser::f32(size_t i) const
{
	const std::string &t = text(i);
	char *end = nullptr;
	const float v = std::strtof(t.c_str(), &end);
	// strtof stops at the first character it cannot use, so end has to reach the end of the token:
	// '1.5x' is refused, '1e3' is read.
	if (t.empty() || end != t.c_str() + t.size() || _Tokens[i].Quoted)
		fail("'" + t + "' is not a number");
	// Overflow and the words inf and nan; a value that underflows is kept.
	if (!std::isfinite(v))
		fail("'" + t + "' is not a finite float");
	return v;
}

bool CParser::boolean(size_t i) const
{
	const std::string &t = text(i);
	// The words are matched exactly, so 'True' is refused; a quoted token falls through to the
	// error.
	if (!_Tokens[i].Quoted)
	{
		if (t == "true" || t == "1")
			return true;
		if (t == "false" || t == "0")
			return false;
	}
	fail("'" + t + "' is not a boolean (true, false, 1 or 0)");
}

// Reads a decimal or 0x-prefixed hexadecimal integer. A negative number is delivered through
// signedValue alone, with 0 returned, so signedValue must not be null when negativeAllowed is
// true. The limit most applies to values without a minus sign.
uint64_t CParser::integer(size_t i, uint64_t most, bool negativeAllowed, int64_t *signedValue) const
{
	const std::string &t = text(i);
	bool negative = false;
	size_t pos = 0;
	if (!t.empty() && t[0] == '-' && negativeAllowed)
	{
		negative = true;
		pos = 1;
	}
	unsigned base = 10;
	// Needs at least one digit after the prefix: a bare '0x' stays decimal and fails at the 'x'.
	// The prefix may follow a minus sign, so '-0x10' gives -16.
	if (t.size() > pos + 2 && t[pos] == '0' && (t[pos + 1] == 'x' || t[pos + 1] == 'X'))
	{
		base = 16;
		pos += 2;
	}
	// Catches an empty token and a lone '-'.
	if (pos >= t.size() || _Tokens[i].Quoted)
		fail("'" + t + "' is not an integer");
	uint64_t value = 0;
	for (; pos < t.size(); ++pos)
	{
		const char c = t[pos];
		unsigned digit;
		if (c >= '0' && c <= '9')
			digit = static_cast<unsigned>(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f')
			digit = static_cast<unsigned>(c - 'a' + 10);
		else if (base == 16 && c >= 'A' && c <= 'F')
			digit = static_cast<unsigned>(c - 'A' + 10);
		else
			fail("'" + t + "' is not an integer");
		value = value * base + digit;
		// Tested after each digit, so value is at most 4294967296 before the next multiplication
		// and cannot wrap in 64 bits, however long the token is. The exact limits follow below.
		if (value > uint64_t(UINT32_MAX) + 1)
			fail("'" + t + "' is out of range");
	}
	if (negative)
	{
		// Down to -2147483648.
		if (value > uint64_t(INT32_MAX) + 1)
			fail("'" + t + "' is out of range");
		*signedValue = -static_cast<int64_t>(value);
		return 0;
	}
	// For u8 most is 255, so '256' is refused instead of being cut to 0 by the cast.
	if (value > most)
		fail("'" + t + "' is out of range (0 to " + std::to_string(most) + ")");
	if (signedValue != nullptr)
		*signedValue = static_cast<int64_t>(value);
	return value;
}

int32_t CParser::i32(size_t i) const
{
	int64_t v = 0;
	// The returned value is ignored because it is 0 for negatives; v holds the number in both
	// cases.
	integer(i, INT32_MAX, true, &v);
	return static_cast<int32_t>(v);
}

CSurfaceCell CParser::cell(size_t i) const
{
	CSurfaceCell c;
	c.LightValue0 = u8(i);
	c.LightValue1 = u8(i + 1);
	c.LightValue2 = u8(i + 2);
	// The fourth value is optional. 'cell 1 2 3' has 4 tokens, which is not more than 1 + 3, so
	// 255 is used.
	c.LightValue3 = _Tokens.size() > i + 3 ? u8(i + 3) : 255;
	return c;
}

} // namespace

// Raises std::invalid_argument for a group that already holds records and EParseError for bad
// text. After a parse error the group keeps what was read so far, so another attempt should start
// from a new group.
void parseInstanceGroupText(const std::string &text, KV3D::CInstanceGroup &group)
{
	// Links into the group's sequences would not survive their growth.
	if (!group._Instances.empty() || !group._Clusters.empty() || !group._Portals.empty() ||
	    !group._PointLights._Lights.empty() || !group._SurfaceLighting._GridSets.empty())
		throw std::invalid_argument("the text form is read into an empty group only");
	CParser parser(group);
	parser.parse(text);
}

} // namespace IGMAKE
