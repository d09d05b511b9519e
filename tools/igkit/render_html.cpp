// render --html: the map as one page with no outside references: the SVG
// inline, the records as JSON in a data block, and a script that pans,
// zooms, shows a record (or the instances of a density cell) and counts and
// highlights the instances whose shape name holds the searched text.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "tools/igkit/render.h"

namespace IGKIT {

namespace {

// The page around the map; @TITLE@, @SVG@, @DATA@ and @SCRIPT@ are filled in.
const char *const Page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<style>
html, body { margin: 0; height: 100%; font: 13px sans-serif; }
body { display: flex; flex-direction: column; }
#bar { padding: 6px 10px; background: #eeeeee; border-bottom: 1px solid #999999; display: flex; gap: 14px; align-items: center; }
#hint { color: #666666; }
#stage { flex: 1; position: relative; overflow: hidden; }
#map { width: 100%; height: 100%; display: block; cursor: grab; touch-action: none; user-select: none; }
#map.dragging { cursor: grabbing; }
#labels { pointer-events: none; }
.instance.hit { fill: #e0301e; stroke: #8a1206; r: 6px; }
.instance.picked { stroke: #2f6fd0; stroke-width: 3px; }
#info { position: absolute; right: 10px; top: 10px; margin: 0; padding: 8px; max-width: 45%; max-height: 80%; overflow: auto; background: rgba(255, 255, 255, 0.92); border: 1px solid #999999; font: 12px monospace; white-space: pre-wrap; word-break: break-all; }
</style>
</head>
<body>
<div id="bar"><label>shape name <input id="search" type="search" autocomplete="off" spellcheck="false"></label>
<span><span id="matches">0</span> matching instances</span>
<button id="home" type="button">whole map</button>
<span id="hint">wheel: zoom; drag: pan; hover or click: what is there</span></div>
<div id="stage">
@SVG@<pre id="info" hidden></pre>
</div>
<script type="application/json" id="igdata">@DATA@</script>
<script>
@SCRIPT@</script>
</body>
</html>
)";

const char *const Script = R"((function () {
  'use strict';
  var data = JSON.parse(document.getElementById('igdata').textContent);
  var svg = document.getElementById('map');
  var info = document.getElementById('info');
  var box = document.getElementById('search');
  var matches = document.getElementById('matches');
  var hits = document.getElementById('hits');
  var count = data.shape.length;
  var f = data.frame;
  var initial = svg.viewBox.baseVal;
  var home = [initial.x, initial.y, initial.width, initial.height];
  var view = home.slice();

  function setView(v) {
    view = v;
    svg.setAttribute('viewBox', v.join(' '));
  }
  function toMap(e) {
    var m = svg.getScreenCTM();
    if (!m) return null;
    var p = svg.createSVGPoint();
    p.x = e.clientX;
    p.y = e.clientY;
    return p.matrixTransform(m.inverse());
  }
  function values(a, i, k) {
    var out = [];
    for (var j = 0; j < k; ++j) out.push(String(a[k * i + j]));
    return out.join(', ');
  }
  function shapeOf(i) { return data.shapes[data.shape[i]]; }

  // The cell of instance i as the program counted it, -1 off the map.
  function cellOf(i) {
    var p = data.position;
    if (typeof p[3 * i] !== 'number' || typeof p[3 * i + 1] !== 'number' || typeof p[3 * i + 2] !== 'number')
      return -1;
    var u = Math.fround(p[3 * i + data.axes[0]]), w = Math.fround(p[3 * i + data.axes[1]]);
    var px = (u - f.minU) * f.scale, py = (f.maxW - w) * f.scale;
    if (!(px >= 0) || !(py >= 0) || px > f.columns * f.cell || py > f.rows * f.cell) return -1;
    return Math.min(Math.floor(py / f.cell), f.rows - 1) * f.columns +
      Math.min(Math.floor(px / f.cell), f.columns - 1);
  }

  // Marks by instance index; or, for a density, each instance's cell and
  // the instances of each cell (cellStart[c] to cellStart[c + 1] in cellList).
  var marks = [], cells = null, cellStart = null, cellList = null, i, c;
  if (data.density) {
    var n = f.columns * f.rows;
    cells = new Int32Array(count);
    cellStart = new Int32Array(n + 1);
    for (i = 0; i < count; ++i) {
      cells[i] = cellOf(i);
      if (cells[i] >= 0) cellStart[cells[i] + 1]++;
    }
    for (c = 0; c < n; ++c) cellStart[c + 1] += cellStart[c];
    cellList = new Int32Array(cellStart[n]);
    var next = cellStart.slice(0, n);
    for (i = 0; i < count; ++i)
      if (cells[i] >= 0) cellList[next[cells[i]]++] = i;
  } else {
    var list = svg.querySelectorAll('circle.instance');
    for (i = 0; i < list.length; ++i) marks[Number(list[i].getAttribute('data-i'))] = list[i];
  }

  function recordText(i) {
    var lines = ['instance  ' + i, 'shape     ' + shapeOf(i)];
    if (data.name) lines.push('name      ' + data.name[i]);
    lines.push('position  ' + values(data.position, i, 3));
    if (data.rotation) lines.push('rotation  ' + values(data.rotation, i, 4));
    if (data.scale) lines.push('scale     ' + values(data.scale, i, 3));
    var p = data.parent[i];
    lines.push('parent    ' + p + (p >= 0 && p < count ? ' (' + shapeOf(p) + ')' : ''));
    if (data.clusters) lines.push('clusters  ' + (data.clusters[i].length ? data.clusters[i].join(', ') : 'none'));
    if (data.flag) lines.push('flag      ' + (data.flag[i] ? 'true' : 'false'));
    if (data.lightFlags) lines.push('light     flags ' + values(data.lightFlags, i, 3) + '; values ' +
      values(data.lightValues, i, 4));
    return lines.join('\n');
  }
  function cellText(c) {
    var from = cellStart[c], to = cellStart[c + 1], shown = 12;
    var lines = ['cell ' + (c % f.columns) + ', ' + Math.floor(c / f.columns) + ': ' + (to - from) + ' instances'];
    for (var k = from; k < to && k < from + shown; ++k)
      lines.push(cellList[k] + '  ' + shapeOf(cellList[k]) + '  at ' + values(data.position, cellList[k], 3));
    if (to - from > shown) lines.push('and ' + (to - from - shown) + ' more');
    return lines.join('\n');
  }

  // What the pointer is over: an instance index, or for a density a cell
  // that holds instances; -1 for nothing.
  function targetAt(e) {
    if (!data.density) {
      for (var el = document.elementFromPoint(e.clientX, e.clientY); el && el !== svg; el = el.parentNode)
        if (el.getAttribute && el.getAttribute('data-i') !== null) return Number(el.getAttribute('data-i'));
      return -1;
    }
    var p = toMap(e);
    if (!p) return -1;
    var column = Math.floor((p.x - f.margin) / f.cell), row = Math.floor((p.y - f.margin) / f.cell);
    if (column < 0 || row < 0 || column >= f.columns || row >= f.rows) return -1;
    var k = row * f.columns + column;
    return cellStart[k + 1] > cellStart[k] ? k : -1;
  }
  function textOf(t) { return t < 0 ? '' : data.density ? cellText(t) : recordText(t); }

  var pinnedText = '', picked = null;
  function show(text) {
    info.textContent = text;
    info.hidden = text === '';
  }
  function pin(text, mark) {
    if (picked) picked.classList.remove('picked');
    picked = mark || null;
    if (picked) picked.classList.add('picked');
    pinnedText = text;
    show(text);
  }
  function select(i) { pin(recordText(i), marks[i]); }

  function search(q) {
    q = q.toLowerCase();
    var wanted = data.shapes.map(function (s) { return q !== '' && s.toLowerCase().indexOf(q) >= 0; });
    var found = 0;
    if (data.density) {
      var hitCells = new Uint8Array(f.columns * f.rows), d = [];
      for (i = 0; i < count; ++i) {
        if (!wanted[data.shape[i]]) continue;
        ++found;
        if (cells[i] >= 0) hitCells[cells[i]] = 1;
      }
      for (c = 0; c < hitCells.length; ++c)
        if (hitCells[c])
          d.push('M' + (f.margin + (c % f.columns) * f.cell) + ' ' + (f.margin + Math.floor(c / f.columns) * f.cell) +
            'h' + f.cell + 'v' + f.cell + 'h-' + f.cell + 'z');
      hits.setAttribute('d', d.join(''));
    } else {
      for (i = 0; i < count; ++i) {
        var hit = wanted[data.shape[i]];
        if (hit) ++found;
        if (marks[i]) marks[i].classList.toggle('hit', hit);
      }
    }
    matches.textContent = String(found);
  }

  svg.addEventListener('wheel', function (e) {
    e.preventDefault();
    var p = toMap(e);
    if (!p) return;
    var lines = e.deltaMode === 1 ? 30 : e.deltaMode === 2 ? 400 : 1;
    var k = Math.min(4, Math.max(0.25, Math.pow(1.0015, e.deltaY * lines)));
    if (view[2] * k < home[2] / 5000 || view[2] * k > home[2] * 10) return;
    setView([p.x - (p.x - view[0]) * k, p.y - (p.y - view[1]) * k, view[2] * k, view[3] * k]);
  }, { passive: false });

  var drag = null;
  svg.addEventListener('pointerdown', function (e) {
    if (e.button !== 0) return;
    drag = { start: toMap(e), x: e.clientX, y: e.clientY, moved: false };
    svg.setPointerCapture(e.pointerId);
  });
  svg.addEventListener('pointermove', function (e) {
    if (!drag) {
      var t = targetAt(e);
      show(t >= 0 ? textOf(t) : pinnedText);
      return;
    }
    if (!drag.moved && Math.abs(e.clientX - drag.x) + Math.abs(e.clientY - drag.y) < 4) return;
    drag.moved = true;
    svg.classList.add('dragging');
    var p = toMap(e);
    if (p && drag.start) setView([view[0] + drag.start.x - p.x, view[1] + drag.start.y - p.y, view[2], view[3]]);
  });
  function endDrag(e) {
    var d = drag;
    drag = null;
    svg.classList.remove('dragging');
    if (d && !d.moved && e.type === 'pointerup') {
      var t = targetAt(e);
      pin(textOf(t), data.density ? null : marks[t]);
    }
  }
  svg.addEventListener('pointerup', endDrag);
  svg.addEventListener('pointercancel', endDrag);
  svg.addEventListener('pointerleave', function () { if (!drag) show(pinnedText); });
  box.addEventListener('input', function () { search(box.value); });
  document.getElementById('home').addEventListener('click', function () { setView(home); });

  // The fragment: #search=TEXT and #select=INDEX, joined by &.
  function fromFragment() {
    var parts = location.hash.replace(/^#/, '').split('&');
    for (var k = 0; k < parts.length; ++k) {
      var eq = parts[k].indexOf('=');
      if (eq < 0) continue;
      var key = parts[k].slice(0, eq), value;
      try {
        value = decodeURIComponent(parts[k].slice(eq + 1));
      } catch (err) {
        continue;
      }
      if (key === 'search') {
        box.value = value;
        search(value);
      } else if (key === 'select') {
        var at = Number(value);
        if (Number.isInteger(at) && at >= 0 && at < count) select(at);
      }
    }
  }
  window.addEventListener('hashchange', fromFragment);
  fromFragment();
})();
)";

// A float exactly, in the fewest digits; "nan", "inf" or "-inf" as strings.
void appendFloat(std::string &out, float v)
{
	// JSON has no numbers for these values, and one written bare would make JSON.parse refuse the
	// whole block. As strings they still show in a record, and the script's cellOf takes a
	// coordinate that is not a number as off the map.
	if (std::isnan(v))
		out += "\"nan\"";
	else if (std::isinf(v))
		out += v > 0 ? "\"inf\"" : "\"-inf\"";
	else
	{
		char s[32];
		// Without a format or precision, to_chars writes the shortest text that reads back as the
		// same float: 0.1f becomes 0.1, not 0.10000000149011612. The buffer is ample for any
		// float. No terminating zero is written, hence the end pointer in the append.
		const std::to_chars_result r = std::to_chars(s, s + sizeof s, v);
		out.append(s, r.ptr);
	}
}

void appendDouble(std::string &out, double v)
{
	char s[40];
	// 17 significant digits bring back the same double. The script repeats the cell arithmetic
	// with these values, and a rounded scale could move an instance on a cell border into the
	// neighbouring cell. frameOf leaves the values finite, so no text such as nan can appear here.
	std::snprintf(s, sizeof s, "%.17g", v);
	out += s;
}

// A name as the page shows it, as a JSON string that cannot end the script
// element it stands in: < > & and the two line separators JavaScript once
// refused are \u escapes.
void appendString(std::string &out, const std::string &name)
{
	// This runs before the JSON escaping, so the backslash of an escape it adds is doubled below.
	// A byte 0xFF becomes \xff, is stored as \\xff, and is shown as \xff again once parsed.
	const std::string s = shownName(name);
	out += '"';
	for (size_t i = 0; i < s.size(); ++i)
	{
		const char c = s[i];
		// The entities of xmlText would not do here: a browser does not decode them inside a
		// script element, and the reader would see them literally. JSON escapes are undone by
		// JSON.parse.
		if (c == '"' || c == '\\')
			(out += '\\') += c;
		else if (c == '<')
			out += "\\u003c";
		else if (c == '>')
			out += "\\u003e";
		else if (c == '&')
			out += "\\u0026";
		else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
		{
			// The bytes E2 80 A8 are U+2028 and E2 80 A9 are U+2029. Bytes are compared because
			// the string is UTF-8, in which E2 starts a sequence of three.
			out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
			// Steps over two of the three bytes; the loop's own increment takes the last.
			i += 2;
		}
		else
			out += c;
	}
	out += '"';
}

// Writes one more member of the object that is already open. The function passed as each writes
// the element itself and may write several values with commas between them, which gives a flat
// array: three numbers an instance for a position, read back by the script as a[3 * i + j].
template <typename T, typename F>
void appendArray(std::string &out, const char *key, const std::vector<T> &items, F each)
{
	// The leading comma means that a member must already stand before it; density, axes and frame
	// do.
	out += ",\n\"";
	out += key;
	out += "\":[";
	for (size_t i = 0; i < items.size(); ++i)
	{
		if (i)
			out += ',';
		each(items[i]);
	}
	out += ']';
}

// The records the script reads. Shapes are one table and an index per
// instance; a density keeps only shape, position and parent, so that the
// page stays a small multiple of the instance count.
std::string pageData(const KV3D::CInstanceGroup &g, const CMap &m)
{
	const std::vector<KV3D::CInstance> &all = g._Instances;
	const CMapFrame &f = m.Frame;
	std::string out;
	// An estimate per instance to avoid repeated growth, not a limit. Long names or many clusters
	// just make the string grow further.
	out.reserve(all.size() * (m.Density ? 24 : 120) + 256);
	out += "{\"density\":";
	out += m.Density ? "true" : "false";
	// The script picks u and w out of a position with these two indices, so it follows whichever
	// plane was drawn.
	out += ",\n\"axes\":[" + std::to_string(f.Plane.U) + "," + std::to_string(f.Plane.W) + "]";
	out += ",\n\"frame\":{\"minU\":";
	appendDouble(out, f.MinU);
	out += ",\"maxW\":";
	appendDouble(out, f.MaxW);
	out += ",\"scale\":";
	appendDouble(out, f.Scale);
	// The margin has to equal Margin in render.cpp, which is local to that file; with another
	// value, hovering and search hits would be off from the squares. Without a density, columns
	// and rows are 0, and the script does not use them.
	out += ",\"margin\":40,\"cell\":" + std::to_string(CMapDensity::Cell) + ",\"columns\":" +
	       std::to_string(m.Grid.Columns) + ",\"rows\":" + std::to_string(m.Grid.Rows) + "}";

	// Shape names tend to repeat, so each is stored once. The names tree, rock, tree give the
	// table [tree, rock] and the indices 0, 1, 0. The search then tests each distinct name once
	// instead of each instance.
	std::unordered_map<std::string, size_t> shapeIndex;
	// Pointers to the keys in shapeIndex. An unordered_map keeps its elements in place when it
	// rehashes, so they hold while the map grows, and the map has to outlive the writing of the
	// table.
	std::vector<const std::string *> shapes;
	std::vector<size_t> shapeOf;
	shapeOf.reserve(all.size());
	for (const KV3D::CInstance &i : all)
	{
		// The size before the insertion is the index a new name will get. For a known name emplace
		// changes nothing and returns the entry with its first index.
		const auto at = shapeIndex.emplace(i.ShapeName, shapes.size());
		if (at.second)
			shapes.push_back(&at.first->first);
		shapeOf.push_back(at.first->second);
	}
	appendArray(out, "shapes", shapes, [&out](const std::string *s) { appendString(out, *s); });
	appendArray(out, "shape", shapeOf, [&out](size_t s) { out += std::to_string(s); });
	appendArray(out, "position", all, [&out](const KV3D::CInstance &i) {
		appendFloat(out, i.Position.x);
		out += ',';
		appendFloat(out, i.Position.y);
		out += ',';
		appendFloat(out, i.Position.z);
	});
	// Written as stored, even when it points at no instance; recordText checks the range before it
	// looks up the parent's shape.
	appendArray(out, "parent", all, [&out](const KV3D::CInstance &i) { out += std::to_string(i.ParentIndex); });
	// The script tests for each of these keys before use, so leaving them out shortens the record
	// text and breaks nothing. The keys above are read without such a test and have to be present
	// in both cases.
	if (!m.Density)
	{
		appendArray(out, "name", all, [&out](const KV3D::CInstance &i) { appendString(out, i.InstanceName); });
		appendArray(out, "rotation", all, [&out](const KV3D::CInstance &i) {
			for (float v : {i.Rotation.x, i.Rotation.y, i.Rotation.z, i.Rotation.w})
			{
				appendFloat(out, v);
				out += ',';
			}
			// Removes the comma after the last of the four values. It is needed here, as
			// appendArray adds its own between instances and JSON allows no empty element.
			out.pop_back();
		});
		appendArray(out, "scale", all, [&out](const KV3D::CInstance &i) {
			appendFloat(out, i.Scale.x);
			out += ',';
			appendFloat(out, i.Scale.y);
			out += ',';
			appendFloat(out, i.Scale.z);
		});
		// A nested array, unlike the flat ones, because the number of clusters differs from
		// instance to instance. An instance in no cluster gives [], which the script shows as
		// none.
		appendArray(out, "clusters", all, [&out](const KV3D::CInstance &i) {
			out += '[';
			for (size_t k = 0; k < i.ClusterIndices.size(); ++k)
				out += (k ? "," : "") + std::to_string(i.ClusterIndices[k]);
			out += ']';
		});
		// The script just tests this for truth, so a digit does and is shorter. The light flags
		// below are printed as they are and therefore written as words.
		appendArray(out, "flag", all, [&out](const KV3D::CInstance &i) { out += i.InstanceFlag ? '1' : '0'; });
		appendArray(out, "lightFlags", all, [&out](const KV3D::CInstance &i) {
			for (bool b : {i.LightFlag0, i.LightFlag1, i.LightFlag2})
				out += b ? "true," : "false,";
			out.pop_back();
		});
		appendArray(out, "lightValues", all, [&out](const KV3D::CInstance &i) {
			// to_string takes the byte as an integer, so 65 is written as 65 and not as the letter
			// A.
			for (uint8_t v : {i.LightValue0, i.LightValue1, i.LightValue2, i.LightValue3})
				out += std::to_string(v) + ",";
			out.pop_back();
		});
	}
	out += "}";
	return out;
}

// Appends text to out with each @NAME@ of names replaced by its value.
void fill(std::string &out, const char *text, const std::vector<std::pair<const char *, const std::string *>> &names)
{
	// A single pass over the template: values go straight to out and are not searched again. A
	// shape name or title that holds @DATA@ therefore stays as it is, and the order of names does
	// not matter.
	const std::string t = text;
	size_t from = 0;
	for (size_t at = t.find('@'); at != std::string::npos; at = t.find('@', from))
	{
		out.append(t, from, at - from);
		// Set just past the '@' for now. A match moves it further, past the closing '@', so an
		// unchanged value after the loop means that no name matched.
		from = at + 1;
		for (const auto &name : names)
		{
			// The closing '@' is part of the comparison, so a name that is the beginning of a
			// longer one is not taken for it.
			const std::string key = std::string(name.first) + "@";
			if (t.compare(at + 1, key.size(), key) == 0)
			{
				out += *name.second;
				from = at + 1 + key.size();
				break;
			}
		}
		// An '@' that starts no name is ordinary text. The search goes on right behind it, so in
		// "a@@TITLE@" the first '@' is kept and the title still replaced.
		if (from == at + 1)
			out += '@';
	}
	out.append(t, from, std::string::npos);
}

} // namespace

std::string renderHtml(const KV3D::CInstanceGroup &g, const std::string &title, const CMapOptions &o)
{
	// The data follows the map because it needs the frame and the grid that drawMap computed; both
	// then describe the same picture.
	const CMap m = drawMap(g, title, o, true);
	const std::string data = pageData(g, m);
	// The page's title shows bytes that are not UTF-8 as \xNN, since the page declares itself
	// UTF-8. The other values go in as they are: the map is already escaped markup and the data
	// carries its own escapes.
	const std::string shownTitle = xmlText(shownName(title));
	const std::string script = Script;
	std::string page;
	// The fixed part allows for the template and the script, so that a large page is not copied
	// again and again while it is filled.
	page.reserve(m.Svg.size() + data.size() + 16384);
	fill(page, Page, {{"TITLE", &shownTitle}, {"SVG", &m.Svg}, {"DATA", &data}, {"SCRIPT", &script}});
	return page;
}

} // namespace IGKIT
