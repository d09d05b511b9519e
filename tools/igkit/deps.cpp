// deps: the shapes a set of groups uses, scanned on several threads, and the
// ones a shape folder does not provide.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_write.h"

namespace fs = std::filesystem;

namespace IGKIT {

namespace {

// Names compare as on the assets' home platform: without regard to the case
// of A to Z.
std::string folded(const std::string &s)
{
	std::string f = s;
	// Only the ASCII letters change, whatever the locale; the bytes of UTF-8 sequences pass
	// through untouched.
	for (char &c : f)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return f;
}

// The file part of a shape name, after the last '/' or '\'.
std::string fileName(const std::string &s)
{
	const size_t cut = s.find_last_of("/\\");
	return cut == std::string::npos ? s : s.substr(cut + 1);
}

// The case of the extension does not matter, so "A.IG" counts. A file named just ".ig" does not,
// since std::filesystem sees no extension in it.
bool isGroupFile(const fs::path &p) { return folded(p.extension().string()) == ".ig"; }

struct CDepsOptions
{
	std::vector<std::string> Paths;
	std::string Shapes;
	unsigned Jobs = 0; // 0: the processors
	std::string Format = "text";
};

// The tally of one shape. Instances at 0 marks an entry the map has just created, whose Spelling
// is not set yet; scanFile and merge both rely on that.
struct CShapeUse
{
	std::string Spelling; // the first in byte order among the spellings seen
	uint64_t Instances = 0;
	uint64_t Files = 0;
};

struct CScan
{
	std::unordered_map<std::string, CShapeUse> Shapes; // by folded name
	// Also takes the command line paths that collect could not open, not only files that failed to
	// load.
	std::vector<std::pair<std::string, std::string>> Unreadable; // file, reason
	uint64_t Instances = 0;
};

void scanFile(const std::string &path, CScan &scan)
{
	std::vector<uint8_t> bytes;
	std::string reason;
	if (!readWholeFile(path, bytes, reason))
	{
		scan.Unreadable.push_back({path, "cannot read: " + reason});
		return;
	}
	const CLoadResult r = loadGroupBytes(std::move(bytes), path, ELoadMode::Fast);
	if (!r.ok())
	{
		scan.Unreadable.push_back(
		    {path, (r.Error.Offset >= 0 ? "offset " + std::to_string(r.Error.Offset) + ": " : "") + loadErrorText(r.Error)});
		return;
	}
	std::unordered_set<std::string> inThisFile;
	for (const KV3D::CInstance &i : r.Group->_Instances)
	{
		const std::string key = folded(i.ShapeName);
		CShapeUse &use = scan.Shapes[key];
		// Keeping the smallest spelling makes the result independent of the order of instances and
		// threads: of "rock" and "Rock", "Rock" stays, as 'R' sorts before 'r'.
		if (use.Instances == 0 || i.ShapeName < use.Spelling)
			use.Spelling = i.ShapeName;
		++use.Instances;
		++scan.Instances;
		// insert answers true only for the first instance of the shape in this file: three
		// instances of one shape add 3 to Instances and 1 to Files.
		if (inThisFile.insert(key).second)
			++use.Files;
	}
}

void collect(const std::string &arg, std::vector<std::string> &files, CScan &scan)
{
	std::error_code ec;
	const fs::file_status st = fs::status(arg, ec);
	if (ec || !fs::exists(st))
	{
		scan.Unreadable.push_back({arg, "cannot read: no such file or folder"});
		return;
	}
	if (!fs::is_directory(st))
	{
		// A file named outright is taken whatever its extension; the .ig filter holds only for
		// what a folder search finds.
		files.push_back(arg);
		return;
	}
	fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec), end;
	if (ec)
	{
		scan.Unreadable.push_back({arg, "cannot read the folder: " + ec.message()});
		return;
	}
	for (; it != end; it.increment(ec))
	{
		if (ec)
		{
			scan.Unreadable.push_back({arg, "cannot read the folder: " + ec.message()});
			break;
		}
		// Kept apart from ec, so that an entry whose type cannot be read is skipped without ending
		// the walk.
		std::error_code fileEc;
		if (it->is_regular_file(fileEc) && isGroupFile(it->path()))
			files.push_back(it->path().string());
	}
}

// The folded file names of every file under folder.
bool providedShapes(const std::string &folder, std::unordered_set<std::string> &names, std::string &reason)
{
	std::error_code ec;
	if (!fs::is_directory(folder, ec))
	{
		reason = "not a folder";
		return false;
	}
	fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
	for (; !ec && it != end; it.increment(ec))
	{
		std::error_code fileEc;
		// Subfolders are flattened to bare file names: "trees/Oak.shape" under the folder provides
		// "oak.shape".
		if (!it->is_directory(fileEc))
			names.insert(folded(it->path().filename().string()));
	}
	// A walk that broke off fails as a whole, because a partial set of names would make shapes
	// that exist look missing.
	if (ec)
	{
		reason = ec.message();
		return false;
	}
	return true;
}

// The group files the paths name, each once, in byte order.
std::vector<std::string> groupFiles(const std::vector<std::string> &paths, CScan &scan)
{
	std::vector<std::string> files;
	for (const std::string &p : paths)
		collect(p, files, scan);
	std::sort(files.begin(), files.end());
	// unique drops only neighbours that are equal, hence the sort before it. Paths compare as
	// text, so "a.ig" and "./a.ig" both stay and are scanned as two files.
	files.erase(std::unique(files.begin(), files.end()), files.end());
	return files;
}

// Scans files on jobs threads (0: the processors), each into its own CScan.
// On a terminal the main thread also keeps a progress line on standard error.
std::vector<CScan> scanFiles(const std::vector<std::string> &files, unsigned jobs)
{
	// hardware_concurrency may answer 0 when the number is not known, hence the floor of 1.
	jobs = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
	// No more threads than files: 8 jobs for 3 files become 3. With no files it is still 1, so
	// that scans[0] exists.
	jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(1, files.size())));
	// Sized once, before the threads start: each thread holds a reference to its own element and
	// needs no lock, so the vector must not grow while they run.
	std::vector<CScan> scans(jobs);
	std::atomic<size_t> next{0}, done{0};
	auto work = [&](CScan &scan) {
		// The atomic increment hands each index to exactly one thread, and a slow file holds up
		// only the thread that took it.
		for (size_t i = next++; i < files.size(); i = next++)
		{
			scanFile(files[i], scan);
			// Counted after the scan, not when the file is taken, so the reporter stops only when
			// the last file is finished.
			++done;
		}
	};
	const auto started = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	// Starts at 1 because the calling thread fills scans[0]: 4 jobs start 3 threads here.
	for (unsigned t = 1; t < jobs; ++t)
		threads.emplace_back(work, std::ref(scans[t]));
	if (stderrIsTerminal())
	{
		// The main thread reports while the others scan; it scans too once
		// it has nothing to say, so one thread never idles.
		std::thread reporter([&] {
			while (done.load() < files.size())
			{
				const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
				std::fprintf(stderr, "\r%zu of %zu files (%.0f files/s)  ", done.load(), files.size(),
				             s > 0 ? done.load() / s : 0.0);
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
		});
		work(scans[0]);
		// Joined before the closing line is printed, or a late progress line could overwrite it.
		reporter.join();
		std::fprintf(stderr, "\r%zu of %zu files, done%20s\n", files.size(), files.size(), "");
	}
	else
		work(scans[0]);
	// The scans may be read only after these joins, as the threads write into them until they end.
	for (std::thread &t : threads)
		t.join();
	return scans;
}

// Adds the threads' scans to total; the unreadable files end in byte order.
void merge(std::vector<CScan> &scans, CScan &total)
{
	for (CScan &s : scans)
	{
		for (auto &e : s.Shapes)
		{
			// Sums are right because groupFiles lists a path once and one thread scans it: a shape
			// in 3 files of one scan and 2 of another is in 5.
			CShapeUse &use = total.Shapes[e.first];
			if (use.Instances == 0 || e.second.Spelling < use.Spelling)
				use.Spelling = e.second.Spelling;
			use.Instances += e.second.Instances;
			use.Files += e.second.Files;
		}
		total.Unreadable.insert(total.Unreadable.end(), s.Unreadable.begin(), s.Unreadable.end());
		total.Instances += s.Instances;
	}
	// Which thread met which file changes from run to run; sorting makes the output repeatable.
	std::sort(total.Unreadable.begin(), total.Unreadable.end());
}

// What deps reports: the shapes in folded name order, which of them the
// shape folder lacks, and the totals.
struct CDepsReport
{
	// Options and Total are references, so a report must not outlive the objects it was made from.
	const CDepsOptions &Options;
	size_t Files;
	const CScan &Total;
	std::vector<CShapeUse> Shapes;
	// Runs parallel to Shapes, index by index, so Shapes must not be reordered once this is
	// filled.
	std::vector<bool> Missing;
	size_t MissingCount = 0;
};

CDepsReport report(const CDepsOptions &o, size_t files, const CScan &total,
                   const std::unordered_set<std::string> &provided)
{
	CDepsReport r{o, files, total, {}, {}, 0};
	for (const auto &e : total.Shapes)
		r.Shapes.push_back(e.second);
	// The map has no fixed order, so the shapes are sorted here.
	std::sort(r.Shapes.begin(), r.Shapes.end(), [](const CShapeUse &a, const CShapeUse &b) {
		const std::string fa = folded(a.Spelling), fb = folded(b.Spelling);
		return fa != fb ? fa < fb : a.Spelling < b.Spelling;
	});
	for (const CShapeUse &s : r.Shapes)
	{
		// Only the file part is looked up: "trees\Oak.shape" is sought as "oak.shape". Without a
		// shape folder nothing counts as missing, which keeps MissingCount at 0.
		const bool m = !o.Shapes.empty() && provided.count(folded(fileName(s.Spelling))) == 0;
		r.Missing.push_back(m);
		r.MissingCount += m ? 1 : 0;
	}
	return r;
}

void writeJson(std::ostream &out, const CDepsReport &r)
{
	json j;
	j["files"] = r.Files;
	j["instances"] = r.Total.Instances;
	json list = json::array();
	for (size_t i = 0; i < r.Shapes.size(); ++i)
	{
		json e = {{"shape", stringToJson(r.Shapes[i].Spelling)},
		          {"instances", r.Shapes[i].Instances},
		          {"files", r.Shapes[i].Files}};
		if (!r.Options.Shapes.empty())
			e["missing"] = bool(r.Missing[i]);
		list.push_back(e);
	}
	j["shapes"] = list;
	json bad = json::array();
	for (const auto &u : r.Total.Unreadable)
		bad.push_back({{"file", stringToJson(u.first)}, {"error", stringToJson(u.second)}});
	j["unreadable"] = bad;
	out << prettyJson(j);
}

void writeCsv(std::ostream &out, const CDepsReport &r)
{
	// The column appears only with a shape folder; the rows below make the same test, and the two
	// must agree.
	out << "shape,instances,files" << (r.Options.Shapes.empty() ? "" : ",missing") << "\n";
	for (size_t i = 0; i < r.Shapes.size(); ++i)
	{
		out << csvField(r.Shapes[i].Spelling) << "," << r.Shapes[i].Instances << "," << r.Shapes[i].Files;
		if (!r.Options.Shapes.empty())
			out << "," << (r.Missing[i] ? "yes" : "no");
		out << "\n";
	}
}

void writeText(std::ostream &out, const CDepsReport &r)
{
	// Names as a terminal can show them: control bytes escaped.
	std::vector<std::string> names;
	names.reserve(r.Shapes.size());
	// The length of the heading "shape". As a floor it keeps wide - 5 below from wrapping around;
	// with a longest name of 12 the heading gets 7 spaces.
	size_t wide = 5;
	for (const CShapeUse &s : r.Shapes)
	{
		names.push_back(printable(s.Spelling));
		wide = std::max(wide, names.back().size());
	}
	// Room enough: two numbers of at most 20 digits, four spaces and the final zero take 45 bytes.
	char line[64];
	out << "shape" << std::string(wide - 5, ' ') << "  instances      files\n";
	for (size_t i = 0; i < r.Shapes.size(); ++i)
	{
		std::snprintf(line, sizeof line, "  %9llu  %9llu", static_cast<unsigned long long>(r.Shapes[i].Instances),
		              static_cast<unsigned long long>(r.Shapes[i].Files));
		out << names[i] << std::string(wide - names[i].size(), ' ') << line
		    << (r.Missing[i] ? "  MISSING" : "") << "\n";
	}
	out << r.Files << " files, " << r.Total.Instances << " instances, " << r.Shapes.size() << " shapes";
	if (!r.Options.Shapes.empty())
		out << ", " << r.MissingCount << " missing from " << r.Options.Shapes;
	if (!r.Total.Unreadable.empty())
		out << ", " << r.Total.Unreadable.size() << " unreadable";
	out << "\n";
}

int runDeps(const CDepsOptions &o)
{
	// groupFiles may already put unreadable paths in total; merge then adds those of the threads
	// to them.
	CScan total;
	const std::vector<std::string> files = groupFiles(o.Paths, total);
	std::unordered_set<std::string> provided;
	if (!o.Shapes.empty())
	{
		std::string reason;
		// Checked before the scan, so a wrong shape folder ends the command without loading a
		// single group.
		if (!providedShapes(o.Shapes, provided, reason))
			return fail(StatusNoInput, o.Shapes + ": cannot read the shape folder: " + reason);
	}
	std::vector<CScan> scans = scanFiles(files, o.Jobs);
	merge(scans, total);
	// Used for its printing alone; the 0 it returns is dropped, and the exit status is chosen at
	// the end.
	for (const auto &u : total.Unreadable)
		fail(0, printable(u.first) + ": " + u.second);

	const CDepsReport r = report(o, files.size(), total, provided);
	std::ostringstream out;
	if (o.Format == "json")
		writeJson(out, r);
	else if (o.Format == "csv")
		writeCsv(out, r);
	else
		writeText(out, r);
	std::cout << out.str();
	std::cout.flush();
	// Unreadable files outrank missing shapes: with one unreadable file and three missing shapes
	// the status is StatusErrors.
	if (!total.Unreadable.empty())
		return StatusErrors;
	return r.MissingCount != 0 ? StatusDifferent : StatusOk;
}

} // namespace

void addDeps(CLI::App &app, int &status)
{
	// Shared because CLI11 fills these fields while parsing, after this function has returned; the
	// copy held by the callback keeps them alive until then.
	auto o = std::make_shared<CDepsOptions>();
	CLI::App *command = app.add_subcommand("deps", "every shape the groups use, and those a shape folder lacks");
	command->add_option("paths", o->Paths, "folders (searched for .ig files) or files")->required();
	command->add_option("--shapes", o->Shapes, "folder of the shape files; lists the missing ones");
	// The range bars 0 on the command line, so a Jobs of 0 means the option was not given.
	command->add_option("-j,--jobs", o->Jobs, "threads (default: the processors)")->check(CLI::Range(1, 1024));
	command->add_option("--format", o->Format, "text, json or csv")->check(oneOf({"text", "json", "csv"}));
	runWhenParsed(*command, status, [o] { return runDeps(*o); });
}

} // namespace IGKIT
