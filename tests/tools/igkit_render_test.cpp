// igkit render: the up axis it picks, labels and their escaping, the density
// of large groups, and the HTML page, driven in headless Chromium through
// its URL fragment and read back from the DOM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ig/group_load.h"
#include "ig/ig_json.h"
#include "ig/json_read.h"
#include "tools/igkit/render.h"

using KV3D::CInstance;
using KV3D::CInstanceGroup;
using KVMISC::CVector;

namespace {

// A file that cannot be opened fails the test here and reads as an empty string, so the caller's
// own comparison still runs. Used after << on an expectation, it runs only when that expectation
// fails.
std::string readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in.good()) << path;
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before a later shell command reads it.
void writeGroup(const std::string &path, CInstanceGroup &g)
{
	const std::vector<uint8_t> bytes = KVIG::libraryBytes(g);
	std::ofstream(path, std::ios::binary)
	    .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The search resumes one character after each hit, so overlapping occurrences count too.
size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++n;
	return n;
}

// The text between the first `from` and the next `to` after it.
std::string between(const std::string &text, const std::string &from, const std::string &to)
{
	const size_t start = text.find(from);
	// A missing start gives an empty string, while a missing end gives the rest of the text. A
	// caller that expects some content therefore fails when the element is not there.
	if (start == std::string::npos)
		return "";
	// The end is looked for past the whole of the start text, so a start that itself ends in the
	// end mark, such as d=" with ", is not cut to nothing.
	const size_t end = text.find(to, start + from.size());
	return text.substr(start + from.size(), end == std::string::npos ? std::string::npos : end - start - from.size());
}

// The exit code of the command line, or -1 when the shell did not exit normally. No exit code is
// negative, so -1 never equals an expected 0.
int shell(const std::string &command)
{
	const int status = std::system(command.c_str());
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unrotated, unit-sized instance without a parent; tests change further fields on the result
// where they need them.
CInstance at(const std::string &shape, float x, float y, float z)
{
	CInstance i;
	i.ShapeName = shape;
	i.Position = CVector(x, y, z);
	i.Scale = CVector(1, 1, 1);
	i.ParentIndex = -1;
	return i;
}

// The title is fixed at "t", which the density test relies on when it swaps in the title the
// program writes.
std::string svgOf(const CInstanceGroup &g, const std::string &axes = "", bool labels = false)
{
	IGKIT::CMapOptions o;
	o.Axes = axes;
	o.Labels = labels;
	return IGKIT::renderSvg(g, "t", o);
}

// The text starts inside the opening tag, so it holds that tag's remaining attributes too; tests
// search in it and do not compare it whole.
std::string viewLine(const std::string &svg) { return between(svg, "<text id=\"view\"", "</text>"); }

// The cells of a density's shade paths (or of the page's hit path), as
// their "Mx y" starts.
std::set<std::string> cellsOf(const std::string &d)
{
	std::set<std::string> cells;
	// A cell is taken from its M up to the next h, so "M508 508h4" yields "M508 508". The set
	// drops repeats and order, leaving just which cells are covered.
	for (size_t at = d.find('M'); at != std::string::npos; at = d.find('M', at + 1))
		cells.insert(d.substr(at, d.find('h', at) - at));
	return cells;
}

} // namespace

TEST(IgkitRender, UpIsTheAxisTheInstancesSpreadLeastAlong)
{
	struct Case
	{
		const char *Name;
		std::vector<CVector> Positions;
		const char *Axes;
		const char *View; // the legend's line
		// The longer side of the map takes 920 units inside a margin of 40. For "flat in z", 10
		// units of x give 92 per unit, so y spans 460 and its zero lies at 40 + 460 = 500. Under
		// --axes xy the y extent is 1, so the zero lies at 40 + 92 = 132. Null leaves the mark
		// unchecked.
		const char *Mark; // where the mark of the first position lands
	} cases[] = {
	    {"flat in z", {{0, 0, 0}, {10, 5, 1}}, "", "x to the right, y up the page; z is up, the axis the instances "
	                                               "spread least along (extent x 10, y 5, z 1)",
	     "cx=\"40.00\" cy=\"500.00\""},
	    {"flat in y", {{0, 0, 0}, {10, 1, 5}}, "", "x to the right, z up the page; y is up", "cx=\"40.00\" cy=\"500.00\""},
	    {"flat in x", {{0, 10, 0}, {1, 0, 5}}, "", "y to the right, z up the page; x is up", "cx=\"960.00\" cy=\"500.00\""},
	    {"y and z tie: z", {{0, 0, 0}, {10, 2, 2}}, "", "x to the right, y up the page; z is up", nullptr},
	    {"x and y tie under z: y", {{0, 0, 0}, {3, 3, 10}}, "", "x to the right, z up the page; y is up", nullptr},
	    {"one point: z", {{4, 4, 4}}, "", "; z is up, the axis the instances spread least along (extent x 0, y 0, z 0)",
	     nullptr},
	    {"no instance: z", {}, "", "; z is up, the axis", nullptr},
	    {"--axes wins", {{0, 0, 0}, {10, 1, 5}}, "xy", "x to the right, y up the page; z is up (--axes xy)",
	     "cx=\"40.00\" cy=\"132.00\""},
	    {"--axes yz", {{0, 0, 0}, {10, 1, 5}}, "yz", "y to the right, z up the page; x is up (--axes yz)", nullptr},
	};
	for (const Case &c : cases)
	{
		CInstanceGroup g;
		for (const CVector &p : c.Positions)
			g._Instances.push_back(at("s", p.x, p.y, p.z));
		// Far or unplaced instances take no part in the choice.
		g._Instances.push_back(at("s", NAN, 0, 0));
		// Were this one counted, all three extents would be about 1e30 and tie, and z would win,
		// so the rows that expect y or x up would fail.
		g._Instances.push_back(at("s", 1e30f, -1e30f, 1e30f));
		const std::string svg = svgOf(g, c.Axes);
		EXPECT_NE(viewLine(svg).find(c.View), std::string::npos) << c.Name << ": " << viewLine(svg);
		if (c.Mark)
		{
			EXPECT_NE(between(svg, "<g id=\"instances\"", "</g>").find(c.Mark), std::string::npos) << c.Name;
		}
	}

	// The program's default is the pick; --axes still wins.
	CInstanceGroup g;
	// The same two points as the "flat in y" row, so the program has to reach the choice renderSvg
	// makes when no axes are given.
	g._Instances = {at("a", 0, 0, 0), at("b", 10, 1, 5)};
	writeGroup("flat.ig", g);
	ASSERT_EQ(shell(std::string(IGKIT_EXE) + " render flat.ig -o flat.svg"), 0);
	EXPECT_NE(viewLine(readFile("flat.svg")).find("; y is up, the axis"), std::string::npos);
	ASSERT_EQ(shell(std::string(IGKIT_EXE) + " render flat.ig --axes xy -o flat.svg"), 0);
	EXPECT_NE(viewLine(readFile("flat.svg")).find("; z is up (--axes xy)"), std::string::npos);
}

TEST(IgkitRender, ShownNamesEscapeControlAndStrayBytes)
{
	// Whole, valid UTF-8 characters pass through, while control bytes and bytes that form no valid
	// character become \x and two hex digits. "tab\there" is a tab followed by "here". In the last
	// row the x interrupts a three-byte character: the two bytes before it are escaped and the x
	// stays as it is.
	const std::pair<std::string, std::string> cases[] = {
	    {"plain.shape", "plain.shape"},
	    {"tab\there\x7f", "tab\\x09here\\x7f"},
	    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xb3", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xb3"},
	    {"\xff\xfe", "\\xff\\xfe"},
	    {"a\xc3", "a\\xc3"},                         // cut short at the end
	    {"\xc0\xaf", "\\xc0\\xaf"},                  // overlong
	    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
	    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
	    {"\xe2\x82x", "\\xe2\\x82x"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(IGKIT::shownName(c.first), c.second) << c.first;
}

TEST(IgkitRender, LabelsBesideTheMarksAreValidXml)
{
	CInstanceGroup g;
	// One name with markup and a control byte, one that is not UTF-8, one with a two-byte
	// character, and one instance without a position. The last gets no mark and so no label, which
	// leaves three.
	g._Instances = {at("<a & \"b\">\x01", 0, 0, 0), at("\xff\xfe", 10, 0, 0), at("caf\xc3\xa9", 10, 10, 0),
	                at("unplaced", NAN, 0, 0)};
	EXPECT_EQ(svgOf(g).find("id=\"labels\""), std::string::npos) << "labels only when asked";
	const std::string svg = svgOf(g, "", true);
	const std::string labels = between(svg, "<g id=\"labels\"", "</g>");
	EXPECT_EQ(count(labels, "<text class=\"label\""), 3u);
	// The mark of the first instance is at 40, 960, and its label starts 6 to the right and 3
	// below. The control byte has to appear as the text \x01, because XML 1.0 does not allow that
	// character even as a reference.
	EXPECT_NE(labels.find("x=\"46.00\" y=\"963.00\">&lt;a &amp; &quot;b&quot;&gt;\\x01</text>"), std::string::npos)
	    << labels;
	EXPECT_NE(labels.find(">\\xff\\xfe</text>"), std::string::npos);
	EXPECT_NE(labels.find(">caf\xc3\xa9</text>"), std::string::npos);
	std::ofstream("labels.svg", std::ios::binary) << svg;
	// The converter has to parse the whole file, so markup that is not well formed shows here as a
	// non-zero exit.
	EXPECT_EQ(shell("rsvg-convert -o labels.png labels.svg 2>rsvg.txt"), 0) << readFile("rsvg.txt");
}

TEST(IgkitRender, LargeGroupsAreADensity)
{
	// 19990 instances in one cell, 10 in another, 1 in a third: a group of
	// 20001 (one over the limit) on a square of 100 by 100 units.
	CInstanceGroup g;
	g._Instances.assign(19990, at("heap", 0, 0, 0));
	for (int k = 0; k < 10; ++k)
		g._Instances.push_back(at("ten", 100, 100, 0));
	// The side of 100 units is cut into 230 cells, each 100 / 230 = 0.434783 units and 4 map units
	// wide. x 51 falls in cell 117, at 40 + 117 * 4 = 508. y counts from the top, so 49 is 51
	// down, also cell 117. Points on the far edge belong to the last cell, 229, at 40 + 916 = 956.
	g._Instances.push_back(at("one", 51, 49, 0));
	const std::string svg = svgOf(g, "", true);
	EXPECT_EQ(count(svg, "class=\"instance\""), 0u);
	EXPECT_EQ(svg.find("id=\"labels\""), std::string::npos);
	const std::string shades = between(svg, "<text id=\"shades\"", "</text>");
	EXPECT_NE(shades.find("instances per cell of 0.434783 by 0.434783 units:"), std::string::npos) << shades;
	// The upper ends are the powers of the sixth root of the fullest cell's count, rounded: the
	// root of 19990 is about 5.21, giving 5, 27, 141, 737, 3837 and 19990. So the count 1 takes
	// the lightest shade, 10 the second and 19990 the darkest.
	for (const char *range : {">1-5<", ">6-27<", ">28-141<", ">142-737<", ">738-3837<", ">3838-19990<"})
		EXPECT_NE(shades.find(range), std::string::npos) << range << " in " << shades;
	EXPECT_NE(shades.find("labels are not drawn"), std::string::npos);
	// Each cell in the path of its shade: the lightest, the second, the
	// darkest.
	auto shadePath = [&svg](const char *colour) {
		// A shade without cells has no path, and the lookup then gives an empty set. The count of
		// three paths below checks that the unused shades are left out.
		return cellsOf(between(svg, std::string("<path class=\"shade\" fill=\"") + colour + "\" d=\"", "\""));
	};
	EXPECT_EQ(shadePath("#d9d9d9"), std::set<std::string>{"M508 508"});
	EXPECT_EQ(shadePath("#bdbdbd"), std::set<std::string>{"M956 40"});
	EXPECT_EQ(shadePath("#252525"), std::set<std::string>{"M40 956"});
	EXPECT_EQ(count(svg, "<path class=\"shade\""), 3u);
	std::ofstream("density.svg", std::ios::binary) << svg;
	EXPECT_EQ(shell("rsvg-convert -o density.png density.svg 2>rsvg.txt"), 0) << readFile("rsvg.txt");

	// One fewer is drawn mark by mark.
	g._Instances.pop_back();
	// Removing the last instance leaves exactly 20000, the largest group still drawn as marks.
	EXPECT_EQ(count(svgOf(g), "class=\"instance\""), 20000u);

	// Every cell full: the picture stays small.
	CInstanceGroup full;
	// A grid of 500 by 500 points over 230 by 230 cells. A cell is 499 / 230, about 2.17 units
	// wide, so at least two columns and two rows fall in each and none stays empty.
	for (int k = 0; k < 250000; ++k)
		full._Instances.push_back(at("s", static_cast<float>(k % 500), static_cast<float>(k / 500), 0));
	const std::string big = svgOf(full);
	EXPECT_EQ(cellsOf(between(big, "class=\"density\">", "</g>")).size(), 230u * 230u);
	// With 52900 cells this allows about 28 bytes for each.
	EXPECT_LT(big.size(), 1500000u);

	// The program draws the same, and says on standard error that labels
	// are left out.
	g._Instances.push_back(at("one", 51, 49, 0));
	// The instance popped above is back in its old place, so the file holds the same 20001
	// instances, in the same order, as the group svg was drawn from.
	writeGroup("dense.ig", g);
	ASSERT_EQ(shell(std::string(IGKIT_EXE) + " render dense.ig --labels -o dense.svg 2>err.txt"), 0);
	EXPECT_EQ(readFile("err.txt"), "igkit: render: 20001 instances are drawn as a density, without labels\n");
	std::string expected = svg;
	// The program titles the picture with the input's name. The 16 characters replaced are the
	// whole of <title>t</title>, and the rest must agree byte for byte.
	expected.replace(expected.find("<title>t</title>"), 16, "<title>dense.ig</title>");
	EXPECT_EQ(readFile("dense.svg"), expected);
}

namespace {

// Names that try to break out of the page's strings and tags.
const char *const Hostile[] = {
    "</script><script>document.title='broken'</script>",
    "q\"u'o<t>e&amp;\x01\x7f",
    "\xff\xfe.shape",
    "<!-- caf\xc3\xa9\xe2\x80\xa8",
};

// Indices matter to the page tests: 0, 1 and 5 contain "lamp" in some letter case, 5 has no
// position, and 2, 3, 4 and 6 carry the hostile names. y is 0 throughout, so y is up, and the
// marks stand 10 units apart in x, far enough for the pointer to meet one at a time.
void fillPageFixture(CInstanceGroup &g)
{
	g._Instances = {at("lamp.shape", 0, 0, 0), at("LAMP_post.shape", 10, 0, 5), at(Hostile[0], 20, 0, 10),
	                at(Hostile[1], 30, 0, 0), at(Hostile[2], 40, 0, 5), at("wall_lamp", NAN, 0, 0),
	                at(Hostile[3], 50, 0, 10)};
	// Instance 1 alone has the optional parts of a record filled in, so its record shows them
	// together. The rotation is a unit quaternion: 0.25 + 0.75 = 1.
	g._Instances[1].ParentIndex = 0;
	g._Instances[1].InstanceName = "post & <b>";
	g._Instances[1].Rotation = KVMISC::CQuat(0, 0.5f, 0, 0.8660254f);
	g._Instances[1].Scale = CVector(2, 2, 2);
	g._Instances[1].ClusterIndices = {3, 4};
}

} // namespace

TEST(IgkitRender, PageHoldsNoReferenceAndNoNameBreaksOut)
{
	CInstanceGroup g;
	fillPageFixture(g);
	const std::string page = IGKIT::renderHtml(g, "a </title> & <b>", IGKIT::CMapOptions{});
	EXPECT_EQ(page.find("://"), std::string::npos) << "no outside address, not even a namespace";
	EXPECT_EQ(page.find("src="), std::string::npos);
	EXPECT_EQ(page.find("href"), std::string::npos);
	// One end belongs to the data block and one to the page's code. A shape name that kept its own
	// "</script>" would raise the count.
	EXPECT_EQ(count(page, "</script"), 2u) << "only the two real script ends";
	EXPECT_EQ(page.find("<!--"), std::string::npos);
	EXPECT_NE(page.find("<title>a &lt;/title&gt; &amp; &lt;b&gt;</title>"), std::string::npos);
	// The data block is JSON and holds every name as the map shows it.
	KVIG::json data;
	std::string error;
	// The block is cut at the first script end after it, as a browser does, so a name that closed
	// the block early would leave broken JSON and fail the parse.
	ASSERT_TRUE(KVIG::parseJson(between(page, "<script type=\"application/json\" id=\"igdata\">", "</script>"),
	                             data, error))
	    << error;
	ASSERT_EQ(data["shape"].size(), g._Instances.size());
	for (size_t i = 0; i < g._Instances.size(); ++i)
		EXPECT_EQ(data["shapes"][data["shape"][i].get<size_t>()], IGKIT::shownName(g._Instances[i].ShapeName));
	EXPECT_EQ(data["name"][1], "post & <b>");
	// Positions lie flat, three numbers to an instance, so 15 is x of instance 5. JSON has no
	// number for NaN, so it is stored as a string. Rotations take four, which makes 5 the y part
	// of instance 1.
	EXPECT_EQ(data["position"][15], "nan");
	EXPECT_EQ(data["rotation"].size(), 4 * g._Instances.size());
	EXPECT_EQ(data["rotation"][5].get<float>(), 0.5f);
	EXPECT_EQ(data["clusters"][1], KVIG::json::parse("[3, 4]"));
}

namespace {

// Headless Chromium, without network, in a profile under the test's
// folder; false when it is not installed.
bool haveChromium() { return shell("command -v chromium >/dev/null 2>&1") == 0; }

// Must run in the folder that holds the page, as the URL is built from the working folder. The
// page name may bring its own fragment, as in "dense.html#search=lamp".
std::string pageUrl(const std::string &page)
{
	char cwd[4096];
	EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
	return "file://" + std::string(cwd) + "/" + page;
}

// The command line that runs Chromium with arguments.
std::string chromium(const std::string &arguments)
{
	// On later calls the folder exists and the failure does not matter. HOME, the XDG folders and
	// the profile all point below the test's folder, so a user's own browser settings play no
	// part. Chromium refuses to run as root with its sandbox on, and the resolver rule makes host
	// lookups fail.
	mkdir("home", 0700);
	const std::string command =
	    "HOME=$PWD/home XDG_CONFIG_HOME=$PWD/home XDG_CACHE_HOME=$PWD/home timeout 60 chromium --headless=new " +
	    std::string(geteuid() == 0 ? "--no-sandbox " : "") +
	    "--disable-gpu --user-data-dir=$PWD/profile --no-first-run --disable-background-networking "
	    "--disable-component-update --disable-sync --disable-extensions --host-resolver-rules='MAP * ~NOTFOUND' " +
	    arguments;
	return command;
}

// The DOM of page once its script has read the fragment.
std::string domOf(const std::string &page, const std::string &fragment)
{
	// The single quotes keep the shell from acting on # and & in the URL, so a fragment must write
	// a single quote as %27.
	const int status = shell(chromium("--dump-dom '" + pageUrl(page) + "#" + fragment + "' >dom.html 2>chromium.txt"));
	EXPECT_EQ(status, 0) << "chromium failed or ran out of time (status 124):\n" << readFile("chromium.txt");
	return readFile("dom.html");
}

std::string matchesOf(const std::string &dom) { return between(dom, "<span id=\"matches\">", "</span>"); }
std::string infoOf(const std::string &dom) { return between(dom, "<pre id=\"info\">", "</pre>"); }

} // namespace

TEST(IgkitRenderPage, SearchAndRecordsInChromium)
{
	if (!haveChromium())
		GTEST_FAIL() << "chromium is not installed (scripts/install-deps.sh installs it)";
	CInstanceGroup g;
	fillPageFixture(g);
	writeGroup("page.ig", g);
	ASSERT_EQ(shell(std::string(IGKIT_EXE) + " render page.ig --html --labels -o page.html"), 0);

	// Three lamps, letter case aside; the unplaced one has no mark.
	std::string dom = domOf("page.html", "search=lamp&select=1");
	// Instances 0, 1 and 5 match by name. Instance 5 has no position and so no mark, which is why
	// 3 matches give 2 highlighted marks.
	EXPECT_EQ(matchesOf(dom), "3");
	EXPECT_EQ(count(dom, "class=\"instance hit"), 2u);
	EXPECT_NE(dom.find("class=\"instance hit picked\" data-i=\"1\""), std::string::npos)
	    << "the selected lamp is outlined";
	EXPECT_EQ(infoOf(dom), "instance  1\nshape     LAMP_post.shape\nname      post &amp; &lt;b&gt;\n"
	                       "position  10, 0, 5\nrotation  0, 0.5, 0, 0.8660254\nscale     2, 2, 2\n"
	                       "parent    0 (lamp.shape)\nclusters  3, 4\nflag      false\n"
	                       "light     flags false, false, false; values 0, 0, 0, 255");
	EXPECT_NE(between(dom, "<head>", "</head>").find("<title>page.ig</title>"), std::string::npos)
	    << "no stored name ran as script";

	// Each hostile name is one whole string in the data, found by its own
	// text and shown as text.
	const struct
	{
		const char *Fragment;
		// Text in a serialised DOM has &, < and > escaped but not quotes, so a stored "&amp;"
		// comes out as "&amp;amp;". The searches use the shown form of a name: %5Cx01 is a
		// backslash followed by x01, not the raw byte. The last row also shows that letter case is
		// ignored outside ASCII, as É finds é.
		std::string Shape; // as the DOM's serialisation writes it
	} found[] = {
	    {"search=%3C%2Fscript%3E&select=2", "&lt;/script&gt;&lt;script&gt;document.title='broken'&lt;/script&gt;"},
	    {"search=%22u%27o%3Ct%3Ee%26amp%3B%5Cx01&select=3", "q\"u'o&lt;t&gt;e&amp;amp;\\x01\\x7f"},
	    {"search=%5Cxff%5Cxfe&select=4", "\\xff\\xfe.shape"},
	    {"search=CAF%C3%89&select=6", "&lt;!-- caf\xc3\xa9\xe2\x80\xa8"},
	};
	for (const auto &f : found)
	{
		dom = domOf("page.html", f.Fragment);
		EXPECT_EQ(matchesOf(dom), "1") << f.Fragment;
		EXPECT_EQ(between(infoOf(dom), "shape     ", "\n"), f.Shape) << f.Fragment;
	}
	// An empty search matches nothing, not the whole group.
	EXPECT_EQ(matchesOf(domOf("page.html", "search=")), "0");
	EXPECT_EQ(matchesOf(domOf("page.html", "search=%E0%A4%A")), "0") << "a broken escape is left alone";

	// The picture of the page, kept under the build folder.
	const std::string dir = std::string(KV_BINARY_DIR) + "/test-artefacts";
	mkdir(dir.c_str(), 0755);
	const std::string shot = dir + "/igkit_render_page.png";
	// Without this, a picture from an earlier run would satisfy the checks below even if Chromium
	// wrote none.
	std::remove(shot.c_str());
	EXPECT_EQ(shell(chromium("--window-size=1200,900 --screenshot=" + shot + " '" + pageUrl("page.html") +
	                         "#search=lamp&select=1' >/dev/null 2>chromium.txt")),
	          0)
	    << readFile("chromium.txt");
	const std::string png = readFile(shot);
	// The eight bytes that open a PNG file.
	EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
	EXPECT_GT(png.size(), 10000u);
}

TEST(IgkitRenderPage, DensitySearchInChromium)
{
	if (!haveChromium())
		GTEST_FAIL() << "chromium is not installed (scripts/install-deps.sh installs it)";
	// 25000 trees on a field of 250 by 100 units (cells fall unevenly on
	// them), and one lamp.
	CInstanceGroup g;
	// The columns stand 0.7 apart, so x ends at 249 * 0.7 = 174.3 and a cell is about 0.758 wide.
	// Some columns then fall close to cell borders, where a different rounding in the page and in
	// the program would show.
	for (int k = 0; k < 25000; ++k)
		g._Instances.push_back(at("tree.shape", static_cast<float>(k % 250) * 0.7f, static_cast<float>(k / 250), 0));
	g._Instances.push_back(at("lamp.shape", 88.8f, 33.3f, 0));
	// This lamp matches by name but has no place on the map, so below two matches give one cell.
	g._Instances.push_back(at("lamp.shape", INFINITY, 0, 0));
	writeGroup("dense.ig", g);
	ASSERT_EQ(shell(std::string(IGKIT_EXE) + " render dense.ig --html -o dense.html"), 0);
	const std::string svg = svgOf(g);
	std::set<std::string> drawn;
	// There is one path for each shade in use; their cells together are all that the picture
	// covers.
	for (size_t at = svg.find("<path class=\"shade\""); at != std::string::npos;
	     at = svg.find("<path class=\"shade\"", at + 1))
	{
		const std::set<std::string> cells = cellsOf(between(svg.substr(at), "d=\"", "\""));
		drawn.insert(cells.begin(), cells.end());
	}

	// The page finds the cells the program counted: those of the trees and
	// the lamp's.
	std::string dom = domOf("dense.html", "search=TREE");
	EXPECT_EQ(matchesOf(dom), "25000");
	std::set<std::string> found = cellsOf(between(dom, "<path id=\"hits\"", ">"));
	dom = domOf("dense.html", "search=lamp&select=25000");
	EXPECT_EQ(matchesOf(dom), "2");
	const std::set<std::string> lamp = cellsOf(between(dom, "<path id=\"hits\"", ">"));
	EXPECT_EQ(lamp.size(), 1u);
	found.insert(lamp.begin(), lamp.end());
	// Equal sets rule out both kinds of disagreement: a cell the page misses and one it adds.
	EXPECT_EQ(found, drawn);
	// A density's record is shorter than a mark's: here it has the index, shape, position and
	// parent.
	EXPECT_EQ(infoOf(dom), "instance  25000\nshape     lamp.shape\nposition  88.8, 33.3, 0\nparent    -1");
}

namespace {

using CPoint = std::pair<double, double>;

// Chromium driven through --remote-debugging-pipe: each request a JSON
// message ended by a zero byte, written to its descriptor 3; answers and
// events read from its descriptor 4. Every wait has a deadline, and the
// browser runs under timeout 60 besides.
class CBrowser
{
public:
	// If the pipes or the fork fail, Pid stays at or below 0; call then gives null, so attach
	// returns false and the destructor has no child to end.
	explicit CBrowser(const std::string &url)
	{
		int toBrowser[2], fromBrowser[2];
		if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0)
			return;
		mkdir("home", 0700);
		std::vector<std::string> args = {"timeout", "60", "chromium", "--headless=new", "--disable-gpu",
		                                 "--user-data-dir=profile", "--no-first-run", "--disable-background-networking",
		                                 "--disable-component-update", "--disable-sync", "--disable-extensions",
		                                 "--host-resolver-rules=MAP * ~NOTFOUND", "--remote-debugging-pipe",
		                                 "--window-size=1200,900", url};
		if (geteuid() == 0)
			args.insert(args.begin() + 4, "--no-sandbox");
		std::vector<char *> argv;
		// The pointers refer into the strings of args, so nothing may be inserted there after this
		// loop.
		for (std::string &a : args)
			argv.push_back(&a[0]);
		argv.push_back(nullptr);
		Pid = fork();
		if (Pid == 0)
		{
			// The pipe ends may themselves be 3 or 4. Copying them to 10 or above first keeps one
			// dup2 from closing the other's source. It also avoids a dup2 of 3 onto itself, which
			// would do nothing and leave the close-on-exec flag set.
			const int in = fcntl(toBrowser[0], F_DUPFD, 10), out = fcntl(fromBrowser[1], F_DUPFD, 10);
			dup2(in, 3);
			dup2(out, 4);
			const int null = ::open("chromium.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(null, 1);
			dup2(null, 2);
			for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
				setenv(name, "home", 1);
			execvp(argv[0], argv.data());
			// Reached only when the exec fails; _exit keeps the child from running the test
			// program's exit handlers and flushing its buffers a second time.
			_exit(127);
		}
		// The parent gives up the child's ends. If it kept the write end of fromBrowser, a read
		// would never see end of file after the browser has gone.
		close(toBrowser[0]);
		close(fromBrowser[1]);
		Out = toBrowser[1];
		In = fromBrowser[0];
	}
	~CBrowser()
	{
		if (Pid <= 0)
			return;
		call("Browser.close");
		close(Out);
		close(In);
		// Up to 100 tries of a tenth of a second give the browser about 10 seconds to close. The
		// waitpid that reports its end also reaps it.
		for (int k = 0; k < 100 && waitpid(Pid, nullptr, WNOHANG) == 0; ++k)
			usleep(100000);
		// Zero means the child still runs. Once it was reaped in the loop, waitpid gives -1 here,
		// so no signal goes to a process number that is no longer ours.
		if (waitpid(Pid, nullptr, WNOHANG) == 0)
		{
			kill(Pid, SIGTERM); // timeout passes it on to the browser
			waitpid(Pid, nullptr, 0);
		}
	}

	// The result of method, or null when the browser gave none in time.
	KVIG::json call(const std::string &method, const KVIG::json &params = KVIG::json::object())
	{
		KVIG::json request = {{"id", ++Id}, {"method", method}, {"params", params}};
		// Empty until attach has found the page, so the first requests go to the browser itself
		// and later ones to the page.
		if (!Session.empty())
			request["sessionId"] = Session;
		// The zero is added as a character; as a string literal it would add nothing and the
		// message would have no end.
		const std::string text = request.dump() + '\0';
		if (Pid <= 0 || write(Out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
			return nullptr;
		// Only polls that bring nothing are counted, so the limit is 300 * 100 ms = 30 seconds of
		// silence. Messages that arrive meanwhile do not use it up.
		for (int waited = 0; waited < 300;)
		{
			const size_t end = Buffer.find('\0');
			if (end == std::string::npos)
			{
				pollfd p = {In, POLLIN, 0};
				if (poll(&p, 1, 100) == 0)
				{
					++waited;
					continue;
				}
				char chunk[65536];
				const ssize_t n = read(In, chunk, sizeof chunk);
				if (n <= 0)
					return nullptr;
				// A read may end inside a message or bring several. What follows the first zero
				// byte stays in Buffer, also for the next call.
				Buffer.append(chunk, static_cast<size_t>(n));
				continue;
			}
			// Parsing without exceptions: a malformed message gives a value that is not an object
			// and is passed over.
			const KVIG::json answer = KVIG::json::parse(Buffer.substr(0, end), nullptr, false);
			Buffer.erase(0, end + 1);
			// Events have no id and read as 0, which no request uses because ids start at 1. An
			// answer that reports an error has no result and gives null.
			if (answer.is_object() && answer.value("id", 0) == Id)
				return answer.contains("result") ? answer["result"] : KVIG::json();
		}
		return nullptr;
	}

	// Attaches to the page and waits for its script to have run.
	bool attach()
	{
		const KVIG::json targets = call("Target.getTargets");
		if (targets.is_null())
			return false;
		for (const KVIG::json &t : targets["targetInfos"])
		{
			if (t["type"] != "page")
				continue;
			// A flattened session shares this pipe, its messages told apart by the session id.
			const KVIG::json attached =
			    call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}});
			if (attached.is_null())
				return false;
			// Has to be set before eval is called, since scripts must run in the page's session.
			Session = attached["sessionId"];
			// Up to 200 checks a tenth of a second apart, as the browser lists a page before it
			// has finished loading.
			for (int k = 0; k < 200; ++k, usleep(100000))
				if (eval("document.readyState === 'complete' && document.getElementById('matches') !== null") == true)
					return true;
		}
		return false;
	}

	KVIG::json eval(const std::string &expression)
	{
		const KVIG::json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
		// An expression without a value, such as undefined, gives null, the same as no answer.
		return r.is_null() || !r["result"].contains("value") ? KVIG::json() : r["result"]["value"];
	}

	void mouse(const std::string &type, double x, double y, const KVIG::json &more = KVIG::json::object())
	{
		KVIG::json event = {{"type", type}, {"x", x}, {"y", y}};
		// The extra fields are merged last and replace any of the same name.
		event.update(more);
		call("Input.dispatchMouseEvent", event);
	}
	void click(double x, double y)
	{
		// A press names the button and also marks it as held in buttons; by the release nothing is
		// held, so that field is left out.
		mouse("mousePressed", x, y, {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
		mouse("mouseReleased", x, y, {{"button", "left"}, {"clickCount", 1}});
	}

	// The map point under the window point x, y.
	CPoint mapPoint(double x, double y)
	{
		// The inverse of the SVG's screen matrix turns window coordinates into map coordinates,
		// with the current zoom and pan included.
		const KVIG::json p = eval("(function () { var s = document.getElementById('map'), p = s.createSVGPoint(); "
		                           "p.x = " + std::to_string(x) + "; p.y = " + std::to_string(y) +
		                           "; p = p.matrixTransform(s.getScreenCTM().inverse()); return [p.x, p.y]; })()");
		// NaN fails any EXPECT_NEAR, so a lost answer cannot pass for a point.
		return p.is_array() ? CPoint{p[0].get<double>(), p[1].get<double>()} : CPoint{NAN, NAN};
	}
	// The window point at the centre of the element selector names.
	CPoint centreOf(const std::string &selector)
	{
		// The selector goes inside a single-quoted script string, so it must use double quotes
		// itself, as in [data-i="1"].
		const KVIG::json p = eval("(function () { var r = document.querySelector('" + selector +
		                           "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
		return p.is_array() ? CPoint{p[0].get<double>(), p[1].get<double>()} : CPoint{NAN, NAN};
	}
	std::string text(const std::string &id) { return eval("document.getElementById('" + id + "').textContent"); }

private:
	pid_t Pid = -1;
	int Out = -1, In = -1;
	int Id = 0;
	std::string Session, Buffer;
};

} // namespace

TEST(IgkitRenderPage, PointerWheelAndKeysInChromium)
{
	if (!haveChromium())
		GTEST_FAIL() << "chromium is not installed (scripts/install-deps.sh installs it)";
	CInstanceGroup g;
	fillPageFixture(g);
	writeGroup("page.ig", g);
	ASSERT_EQ(shell(std::string(IGKIT_EXE) + " render page.ig --html -o page.html"), 0);
	CBrowser b(pageUrl("page.html"));
	ASSERT_TRUE(b.attach()) << readFile("chromium.txt");

	// Hover shows a record, a click keeps it, the pointer elsewhere leaves it.
	const auto mark = b.centreOf("[data-i=\"1\"]");
	b.mouse("mouseMoved", mark.first, mark.second);
	// The first 39 characters are the instance line (12), the shape line (26) and the n that
	// begins the name line.
	EXPECT_EQ(b.text("info").substr(0, 39), "instance  1\nshape     LAMP_post.shape\nn");
	b.click(mark.first, mark.second);
	const auto other = b.centreOf("[data-i=\"3\"]");
	b.mouse("mouseMoved", other.first, other.second);
	EXPECT_EQ(b.text("info").substr(0, 11), "instance  3");
	// No mark lies here, so the panel returns to the clicked instance.
	b.mouse("mouseMoved", 3, 600);
	EXPECT_EQ(b.text("info").substr(0, 11), "instance  1");
	EXPECT_EQ(b.eval("document.querySelector('.picked').getAttribute('data-i')"), "1");

	// The wheel zooms about the pointer: the map point under it stays.
	const std::string viewBox = "(function () { var v = document.getElementById('map').viewBox.baseVal; "
	                            "return [v.x, v.y, v.width, v.height]; })()";
	const KVIG::json home = b.eval(viewBox);
	const auto before = b.mapPoint(700, 300);
	// A negative deltaY turns the wheel forward, which zooms in.
	b.mouse("mouseWheel", 700, 300, {{"deltaX", 0}, {"deltaY", -400}});
	const auto after = b.mapPoint(700, 300);
	EXPECT_NEAR(after.first, before.first, 0.01);
	EXPECT_NEAR(after.second, before.second, 0.01);
	EXPECT_LT(b.eval(viewBox)[2].get<double>(), home[2].get<double>() * 0.6) << "zoomed in";

	// A drag carries the map point with the pointer, and picks nothing.
	const auto grabbed = b.mapPoint(500, 400);
	b.mouse("mousePressed", 500, 400, {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
	// Five steps of 30 right and 10 up end at 650, 350, where the button is released.
	for (int k = 1; k <= 5; ++k)
		b.mouse("mouseMoved", 500 + 30 * k, 400 - 10 * k, {{"button", "left"}, {"buttons", 1}});
	b.mouse("mouseReleased", 650, 350, {{"button", "left"}, {"clickCount", 1}});
	const auto carried = b.mapPoint(650, 350);
	EXPECT_NEAR(carried.first, grabbed.first, 0.01);
	EXPECT_NEAR(carried.second, grabbed.second, 0.01);
	// The release that ends the drag must not count as a click: instance 1 is still the picked
	// one.
	EXPECT_EQ(b.text("info").substr(0, 11), "instance  1");

	// "whole map" goes back; typing in the box searches.
	const auto button = b.centreOf("#home");
	b.click(button.first, button.second);
	EXPECT_EQ(b.eval(viewBox), home);
	const auto box = b.centreOf("#search");
	// Inserted text goes to the element with focus, so the click on the box has to come first.
	b.click(box.first, box.second);
	b.call("Input.insertText", {{"text", "LaMp"}});
	EXPECT_EQ(b.text("matches"), "3");
	EXPECT_EQ(b.eval("document.querySelectorAll('.instance.hit').length"), 2);
}

TEST(IgkitRenderPage, DensityCellsOnHoverInChromium)
{
	if (!haveChromium())
		GTEST_FAIL() << "chromium is not installed (scripts/install-deps.sh installs it)";
	CInstanceGroup g;
	for (int k = 0; k < 20000; ++k)
		g._Instances.push_back(at("tree.shape", static_cast<float>(k % 200), static_cast<float>(k / 200), 0));
	// With 20000 trees this is instance 20000 and makes the group 20001, one over the limit for
	// single marks. Its z of 1 is the smallest extent, so z is up and the map shows x and y.
	g._Instances.push_back(at("lamp.shape", 150.5f, 20.5f, 1));
	writeGroup("dense.ig", g);
	ASSERT_EQ(shell(std::string(IGKIT_EXE) + " render dense.ig --html -o dense.html"), 0);
	CBrowser b(pageUrl("dense.html#search=lamp"));
	ASSERT_TRUE(b.attach()) << readFile("chromium.txt");
	EXPECT_EQ(b.text("matches"), "1");
	// The lamp is the one match, so the hit path is a single cell and its centre is a point inside
	// that cell.
	const auto cell = b.centreOf("#hits");
	b.mouse("mouseMoved", cell.first, cell.second);
	const std::string info = b.text("info");
	// rfind from position 0 can match only at the start, so this asks whether the text begins with
	// "cell ".
	EXPECT_EQ(info.rfind("cell ", 0), 0u) << info;
	EXPECT_NE(info.find("\n20000  lamp.shape  at 150.5, 20.5, 1"), std::string::npos) << info;
}
