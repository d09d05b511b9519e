// What the parts of the Python module share: the group a script holds, the
// conversions between Python values and the JSON form, and the errors.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include <pybind11/pybind11.h>

#include "3d/instance_group.h"
#include "misc/field_list.h"
#include "tools/igkit/ig_json.h"

namespace BRINDLE_PY {

namespace py = pybind11;
using IGKIT::json;

// The sections of a group that a script sees as lists.
enum ESection
{
	SectionInstances,
	SectionClusters,
	SectionPortals,
	SectionLights,
	SectionNameTable,
	SectionGridSets,
	SectionCount,
};

// A loaded or new group and what the module keeps beside it. Saving reads the
// group without the interpreter lock, under Lock shared; every change takes
// Lock exclusively (with the interpreter lock held), so a save in another
// thread never sees half a change.
struct CGroupData
{
	std::unique_ptr<KV3D::CInstanceGroup> Group{new KV3D::CInstanceGroup()};
	uint32_t Version = KV3D::CInstanceGroup::CurrentVersion;
	std::shared_mutex Lock;
	// Counts the insertions and removals of each section: an element taken
	// before one of them no longer knows its place.
	uint64_t Generation[SectionCount] = {};
};
using GroupPtr = std::shared_ptr<CGroupData>;

// The JSON form as Python values (dicts, lists, numbers, strings) and back.
py::object jsonToPython(const json &j);
json pythonToJson(py::handle value);

// How an attribute shows its JSON value: floats from their string forms
// ("inf", "nan"), 8-bit strings as bytes when they are not UTF-8; the
// attribute's own array as a list (Sequence) or a tuple, inner arrays as
// tuples.
py::object valueToPython(const json &j, bool sequence);
// A Python value for an attribute; raises TypeError or ValueError naming
// what (such as "Instance.position").
json valueToJson(py::handle value, const std::string &what);

// An 8-bit string as str when it is UTF-8, else as bytes; and back.
py::object stringToPython(const std::string &s);
std::string stringFromPython(py::handle value, const std::string &what);

// A float given from Python: a real number within the float range.
float floatFromPython(py::handle value, const std::string &what);
// A vector of n floats given as a sequence of n numbers.
void floatsFromPython(py::handle value, float *out, size_t n, const std::string &what);

// Raises TypeError or ValueError for a json exception met while reading the
// value of what.
[[noreturn]] void raiseValueError(const json::exception &e, const std::string &what);

// The top-level attribute names of a record, in stored order, from its
// field list ("position[0]" and "position[1]" are "position"); Sequence
// tells which of them hold a sequence.
struct CAttribute
{
	std::string Name;
	bool Sequence = false;
	bool String = false;
};
std::vector<CAttribute> attributesOf(const std::vector<KVMISC::CFieldInfo> &fields);

void bindRecords(py::module_ &m);

} // namespace BRINDLE_PY

namespace BRINDLE_PY {
// The lists and views of a group's sections.
py::object instancesOf(const GroupPtr &g);
py::object clustersOf(const GroupPtr &g);
py::object portalListOf(const GroupPtr &g);
py::object pointLightsOf(const GroupPtr &g);
py::object surfaceLightingOf(const GroupPtr &g);
} // namespace BRINDLE_PY
