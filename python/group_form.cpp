// What the module keeps beside a group: the stored form, moved with its
// records through changes; the group's lock for a change; NumPy's set-up.
#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include <pybind11/numpy.h>

#include "python/brindle_python.h"

namespace BRINDLE_PY {

using namespace KV3D;

namespace {

// The record kinds whose notes belong to the records of a section.
bool kindOf(ESection s, const std::string &kind)
{
	switch (s)
	{
	case SectionInstances:
		return kind == "instance";
	case SectionClusters:
		return kind == "cluster" || kind == "box";
	case SectionPortals:
		return kind == "portal";
	case SectionLights:
		return kind == "named light" || kind == "point light";
	case SectionGridSets:
		return kind == "grid set" || kind == "grid" || kind == "surface cell";
	default:
		return false;
	}
}

// The records of a vector section, as bytes: where its bools lie.
template <class T>
std::pair<const char *, size_t> span(const std::vector<T> &v)
{
	return {reinterpret_cast<const char *>(v.data()), sizeof(T)};
}

std::pair<const char *, size_t> recordsOf(CInstanceGroup &g, ESection s, size_t &count)
{
	switch (s)
	{
	case SectionInstances:
		count = g._Instances.size();
		return span(g._Instances);
	case SectionClusters:
		count = g._Clusters.size();
		return span(g._Clusters);
	default:
		count = 0;
		return {nullptr, 0};
	}
}

// The grid sets in key order, with the walk index of each one's first grid
// and of each grid's first cell.
struct CGridWalk
{
	struct CSet
	{
		size_t Index = 0;
		size_t FirstGrid = 0;
		std::vector<size_t> FirstCell;
		const CSurfaceGridSet *Set = nullptr;
	};
	std::map<std::string, CSet> Sets;
	// By walk index: the set's key and the place within it.
	std::vector<std::pair<const std::string *, size_t>> Grids;
	std::vector<std::tuple<const std::string *, size_t, size_t>> Cells;

	explicit CGridWalk(const CInstanceGroup &g)
	{
		size_t index = 0;
		for (const auto &entry : g._SurfaceLighting._GridSets)
		{
			CSet &set = Sets[entry.first];
			set.Index = index++;
			set.FirstGrid = Grids.size();
			set.Set = &entry.second;
			const std::string *key = &entry.first;
			for (uint32_t k = 0; k < entry.second.Grids.size(); ++k)
			{
				set.FirstCell.push_back(Cells.size());
				Grids.emplace_back(key, k);
				for (size_t c = 0; c < entry.second.Grids[k].Cells.size(); ++c)
					Cells.emplace_back(key, k, c);
			}
		}
	}
};

// The order of the records in the walk of a group, for the notes' order.
std::vector<std::tuple<int, size_t, int>> walkOrder(const CInstanceGroup &g,
                                                    const std::vector<KVIG::CStoredForm::CVersion> &notes)
{
	// Each record kind's place: its phase of the walk, and within a
	// record, the order of the version records it holds.
	static const std::map<std::string, std::pair<int, int>> phase = {
		{"group", {0, 0}},       {"surface lighting", {1, 0}}, {"grid set", {2, 0}},
		{"grid", {2, 1}},        {"surface cell", {2, 2}},     {"point light set", {3, 0}},
		{"named light", {4, 0}}, {"point light", {4, 1}},      {"cluster", {5, 0}},
		{"box", {5, 1}},         {"portal", {6, 0}},           {"instance", {7, 0}}};
	std::vector<size_t> gridWalk, cellWalk;
	{
		// The walk position of each grid and cell: a set, its grids, each
		// grid's cells.
		size_t at = 0;
		for (const auto &entry : g._SurfaceLighting._GridSets)
		{
			++at;
			for (uint32_t k = 0; k < entry.second.Grids.size(); ++k)
			{
				gridWalk.push_back(at++);
				for (size_t c = 0; c < entry.second.Grids[k].Cells.size(); ++c)
					cellWalk.push_back(at++);
			}
		}
	}
	std::vector<size_t> setWalk;
	{
		size_t at = 0;
		for (const auto &entry : g._SurfaceLighting._GridSets)
		{
			setWalk.push_back(at);
			at += 1;
			for (uint32_t k = 0; k < entry.second.Grids.size(); ++k)
				at += 1 + entry.second.Grids[k].Cells.size();
		}
	}
	std::vector<std::tuple<int, size_t, int>> out;
	for (const KVIG::CStoredForm::CVersion &v : notes)
	{
		auto it = phase.find(v.Kind);
		const int p = it != phase.end() ? it->second.first : 8;
		const int within = it != phase.end() ? it->second.second : 0;
		size_t at = v.Index;
		if (v.Kind == "grid set" && v.Index < setWalk.size())
			at = setWalk[v.Index];
		else if (v.Kind == "grid" && v.Index < gridWalk.size())
			at = gridWalk[v.Index];
		else if (v.Kind == "surface cell" && v.Index < cellWalk.size())
			at = cellWalk[v.Index];
		out.emplace_back(p, at, p == 2 ? 0 : within);
	}
	return out;
}

void sortNotes(CGroupData &g)
{
	std::vector<KVIG::CStoredForm::CVersion> &notes = g.Form.Versions;
	const auto order = walkOrder(*g.Group, notes);
	std::vector<size_t> index(notes.size());
	for (size_t i = 0; i < index.size(); ++i)
		index[i] = i;
	std::stable_sort(index.begin(), index.end(), [&order](size_t a, size_t b) { return order[a] < order[b]; });
	std::vector<KVIG::CStoredForm::CVersion> sorted;
	sorted.reserve(notes.size());
	for (size_t i : index)
		sorted.push_back(std::move(notes[i]));
	notes = std::move(sorted);
}

} // namespace

CFormMove::CFormMove(CGroupData &g, ESection section) : _Group(g), _Section(section)
{
	KVIG::CStoredForm &form = g.Form;
	if (form.empty())
		return;
	CInstanceGroup &group = *g.Group;
	std::vector<KVIG::CStoredForm::CVersion> kept;
	const CGridWalk *grids = nullptr;
	std::unique_ptr<CGridWalk> walk;
	if (section == SectionGridSets)
	{
		walk.reset(new CGridWalk(group));
		grids = walk.get();
	}
	for (KVIG::CStoredForm::CVersion &v : form.Versions)
	{
		if (!kindOf(section, v.Kind))
		{
			kept.push_back(std::move(v));
			continue;
		}
		CNote n;
		n.Version = v;
		n.Index = v.Index;
		if (grids != nullptr)
		{
			if (v.Kind == "grid set")
			{
				auto it = group._SurfaceLighting._GridSets.begin();
				if (v.Index >= group._SurfaceLighting._GridSets.size())
					continue;
				std::advance(it, static_cast<std::ptrdiff_t>(v.Index));
				n.Key = it->first;
			}
			else if (v.Kind == "grid")
			{
				if (v.Index >= grids->Grids.size())
					continue;
				n.Key = *grids->Grids[v.Index].first;
				n.Grid = grids->Grids[v.Index].second;
			}
			else
			{
				if (v.Index >= grids->Cells.size())
					continue;
				n.Key = *std::get<0>(grids->Cells[v.Index]);
				n.Grid = std::get<1>(grids->Cells[v.Index]);
				n.Cell = std::get<2>(grids->Cells[v.Index]);
			}
		}
		_Notes.push_back(std::move(n));
	}
	form.Versions = std::move(kept);
	size_t count = 0;
	const std::pair<const char *, size_t> records = recordsOf(group, section, count);
	if (records.first == nullptr)
		return;
	for (auto it = form.Bools.begin(); it != form.Bools.end();)
	{
		const char *p = reinterpret_cast<const char *>(it->first);
		if (p >= records.first && p < records.first + count * records.second)
		{
			CNote n;
			n.IsBool = true;
			n.Byte = it->second;
			n.Index = static_cast<size_t>(p - records.first) / records.second;
			n.Offset = static_cast<size_t>(p - records.first) % records.second;
			_Notes.push_back(std::move(n));
			it = form.Bools.erase(it);
		}
		else
			++it;
	}
}

void CFormMove::done(const std::vector<size_t> &place)
{
	if (_Notes.empty())
		return;
	size_t count = 0;
	const std::pair<const char *, size_t> records = recordsOf(*_Group.Group, _Section, count);
	for (CNote &n : _Notes)
	{
		if (n.Index >= place.size() || place[n.Index] == Removed)
			continue;
		const size_t at = place[n.Index];
		if (n.IsBool)
		{
			if (records.first != nullptr && at < count)
				_Group.Form.Bools[reinterpret_cast<const bool *>(records.first + at * records.second + n.Offset)] =
					n.Byte;
			continue;
		}
		n.Version.Index = static_cast<uint32_t>(at);
		_Group.Form.Versions.push_back(n.Version);
	}
	_Notes.clear();
	sortNotes(_Group);
}

void CFormMove::done(const std::string &key, const std::string &newKey)
{
	if (_Notes.empty())
		return;
	const CGridWalk walk(*_Group.Group);
	for (CNote &n : _Notes)
	{
		const std::string &k = n.Key == key ? newKey : n.Key;
		auto it = walk.Sets.find(k);
		if (it == walk.Sets.end())
			continue;
		const CGridWalk::CSet &set = it->second;
		const auto &grids = set.Set->Grids;
		if (n.Version.Kind == "grid set")
			n.Version.Index = static_cast<uint32_t>(set.Index);
		else if (n.Grid >= grids.size())
			continue;
		else if (n.Version.Kind == "grid")
			n.Version.Index = static_cast<uint32_t>(set.FirstGrid + n.Grid);
		else if (n.Cell < grids[static_cast<uint32_t>(n.Grid)].Cells.size())
			n.Version.Index = static_cast<uint32_t>(set.FirstCell[n.Grid] + n.Cell);
		else
			continue;
		_Group.Form.Versions.push_back(n.Version);
	}
	_Notes.clear();
	sortNotes(_Group);
}

void dropFalseBools(CGroupData &g, const void *record, size_t size)
{
	const char *begin = static_cast<const char *>(record);
	for (auto it = g.Form.Bools.begin(); it != g.Form.Bools.end();)
	{
		const char *p = reinterpret_cast<const char *>(it->first);
		if (p >= begin && p < begin + size && !*it->first)
			it = g.Form.Bools.erase(it);
		else
			++it;
	}
}

std::unique_lock<std::shared_timed_mutex> lockForChange(CGroupData &g)
{
	std::unique_lock<std::shared_timed_mutex> lock(g.Lock, std::try_to_lock);
	while (!lock.owns_lock())
	{
		{
			py::gil_scoped_release release;
			lock.try_lock_for(std::chrono::milliseconds(50));
		}
		// A signal that came while waiting ends the change, even when the
		// group has just come free.
		if (PyErr_CheckSignals() != 0)
			throw py::error_already_set();
	}
	return lock;
}

namespace {

bool NumpyReady = false;
std::string NumpyReason;

} // namespace

void setUpNumpy()
{
	// pybind11 imports NumPy's core on first use, inside a one-time guard
	// that it enters with the interpreter lock held: two threads reaching
	// it first at once wait for each other. Here it runs once, at import,
	// when no other thread can be in the module.
	try
	{
		py::module_::import("numpy");
		py::detail::npy_api::get();
		py::array_t<float> probe(std::vector<py::ssize_t>{0, 3});
		NumpyReady = probe.ndim() == 2;
	}
	catch (py::error_already_set &e)
	{
		NumpyReason = e.what();
		NumpyReady = false;
	}
}

bool numpyReady(std::string *reason)
{
	if (!NumpyReady && reason != nullptr)
		*reason = NumpyReason;
	return NumpyReady;
}

} // namespace BRINDLE_PY
