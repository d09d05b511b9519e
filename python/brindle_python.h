// What the parts of the Python module share: the group a script holds, the
// conversions between Python values and the JSON form, and the errors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "3d/instance_group.h"
#include "misc/field_list.h"
#include "ig/ig_json.h"
#include "ig/stored_form.h"

namespace BRINDLE_PY {

namespace py = pybind11;
using KVIG::json;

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
// Lock exclusively (lockForChange) and makes it with the interpreter lock
// held, so a save in another thread never sees half a change, and a reader
// that holds the interpreter lock needs no lock of the group.
struct CGroupData
{
	std::unique_ptr<KV3D::CInstanceGroup> Group{new KV3D::CInstanceGroup()};
	uint32_t Version = KV3D::CInstanceGroup::CurrentVersion;
	// What the file stored that the records would not write again (older
	// record versions, escaped version records, bool bytes past 1), kept
	// with its records through changes (CFormMove); its bool addresses are
	// those of Group's fields.
	KVIG::CStoredForm Form;
	std::shared_timed_mutex Lock;
	// Counts the insertions and removals of each section: an element taken
	// before one of them no longer knows its place.
	uint64_t Generation[SectionCount] = {};
};
using GroupPtr = std::shared_ptr<CGroupData>;

// NumPy's set-up, made once while the module is imported; false (with the
// reason) when NumPy cannot be imported, and the arrays then raise
// ImportError.
bool numpyReady(std::string *reason = nullptr);
void setUpNumpy();

// The group's lock for a change. A save in another thread may hold the group
// for seconds: the wait gives up the interpreter lock, so that other threads
// run, and looks for signals between short waits, so that Ctrl-C is seen
// (the signal's exception is raised). Check what the change depends on
// after this returns: another thread may have changed the group meanwhile.
std::unique_lock<std::shared_timed_mutex> lockForChange(CGroupData &g);

// A change that inserts, removes or reorders the records of one section
// moves the stored-form notes of those records with them: the notes are
// taken out when the object is made (before the change) and put back by
// done (after it).
class CFormMove
{
public:
	CFormMove(CGroupData &g, ESection section);
	// Whether any note was taken out (a group read without a stored form
	// has none: the change then needs no place map).
	bool active() const { return !_Notes.empty(); }
	// For a vector section: place[i] is the new index of old record i, or
	// Removed.
	void done(const std::vector<size_t> &place);
	// For a key-ordered section: the notes of the entry key go with it to
	// newKey (the same key when it only changed in value); the entries gone
	// lose theirs.
	void done(const std::string &key = std::string(), const std::string &newKey = std::string());
	static constexpr size_t Removed = SIZE_MAX;

private:
	struct CNote
	{
		KVIG::CStoredForm::CVersion Version;
		bool IsBool = false;
		uint8_t Byte = 0;
		// The record's index (or grid set key, grid and cell within it) and
		// a bool's offset within its record.
		size_t Index = 0;
		std::string Key;
		size_t Grid = 0, Cell = 0;
		size_t Offset = 0;
	};
	CGroupData &_Group;
	ESection _Section;
	std::vector<CNote> _Notes;
};

// A record's fields were written anew: a bool now false loses its stored
// byte, so that setting it true again writes 1.
void dropFalseBools(CGroupData &g, const void *record, size_t size);

// The deepest nesting of lists and dicts taken from Python, as the JSON text
// reader takes it; deeper values, and values that hold themselves, are a
// ValueError.
constexpr size_t MaxJsonDepth = 256;

// The JSON form as Python values (dicts, lists, numbers, strings) and back.
py::object jsonToPython(const json &j);
json pythonToJson(py::handle value);

// A Python value for an attribute as its JSON value (8-bit strings that are
// not UTF-8 as {"bytes": ...}, floats inf and nan as their strings); raises
// TypeError or ValueError naming what (such as "Instance.position").
json valueToJson(py::handle value, const std::string &what);

// An 8-bit string as str when it is UTF-8, else as bytes; and back.
py::object stringToPython(const std::string &s);
std::string stringFromPython(py::handle value, const std::string &what);
// The same bytes where the object holds them (the UTF-8 form a str keeps),
// without a copy: valid while value lives and is not changed.
std::pair<const char *, size_t> bytesOfPython(py::handle value, const std::string &what);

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

// The caster of the module's classes: an object made by __new__ alone, whose
// __init__ never ran, is a TypeError where pybind11 would hand out storage
// that was never constructed.
template <class T>
class CInitializedCaster : public py::detail::type_caster_base<T>
{
public:
	bool load(py::handle src, bool convert)
	{
		if (src && this->typeinfo != nullptr && PyObject_TypeCheck(src.ptr(), this->typeinfo->type))
		{
			auto *inst = reinterpret_cast<py::detail::instance *>(src.ptr());
			py::detail::value_and_holder vh = inst->get_value_and_holder(this->typeinfo, false);
			if (vh.inst != nullptr && !vh.holder_constructed())
				throw py::type_error(std::string(this->typeinfo->type->tp_name) + " is not initialized");
		}
		return py::detail::type_caster_base<T>::load(src, convert);
	}
};

} // namespace BRINDLE_PY

namespace BRINDLE_PY {
// The lists and views of a group's sections.
py::object instancesOf(const GroupPtr &g);
py::object clustersOf(const GroupPtr &g);
py::object portalListOf(const GroupPtr &g);
py::object pointLightsOf(const GroupPtr &g);
py::object surfaceLightingOf(const GroupPtr &g);
} // namespace BRINDLE_PY
