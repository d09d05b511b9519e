// The Python module brindle: loads, saves and checks instance groups for
// pipeline scripts, over the libraries and igkit's loader, JSON form and
// checks. Loading, saving and checking run without the interpreter lock.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <cstdlib>
#include <cstring>

#include <pybind11/stl.h>

#include "misc/debug.h"
#include "misc/log.h"
#include "misc/mem_stream.h"
#include "python/brindle_python.h"
#include "ig/check.h"
#include "ig/files.h"
#include "ig/host.h"
#include "ig/text.h"
#include "ig/group_load.h"
#include "ig/stored_form.h"
#include "ig/json_write.h"
#include "ig/json_read.h"

namespace BRINDLE_PY {

namespace {

// The exception class, kept for the life of the process (never released at
// exit, after the interpreter is gone).
PyObject *LoadErrorType = nullptr;

// A file name as Python shows it (undecodable bytes kept as the file system
// encoding keeps them), and a text of the library's (such as a message that
// quotes stored bytes), with bytes that are not UTF-8 replaced.
py::object fileName(const std::string &s)
{
	PyObject *o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
	if (o == nullptr)
		throw py::error_already_set();
	// The decoder returns a new reference, so it is stolen here: borrowing it would leave one
	// reference too many and the string would never be freed.
	return py::reinterpret_steal<py::object>(o);
}

py::object text(const std::string &s)
{
	PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
	if (o == nullptr)
		throw py::error_already_set();
	return py::reinterpret_steal<py::object>(o);
}

// A negative offset stands for an unknown one: -1 gives None, while 0 is a real offset and gives
// 0. Both arms are made py::object because the conditional needs one common type.
py::object offsetOrNone(int64_t offset) { return offset < 0 ? py::object(py::none()) : py::object(py::int_(offset)); }

// A file that does not load: LoadError with the loader's code, offset and
// record path.
[[noreturn]] void raiseLoadError(const KVIG::CLoadNote &error, const std::string &file)
{
	std::string line = file + ":";
	if (error.Offset >= 0)
		line += std::to_string(error.Offset) + ":";
	line += " " + KVIG::loadErrorText(error);
	py::object e = py::handle(LoadErrorType)(text(line));
	e.attr("file") = fileName(file);
	e.attr("offset") = offsetOrNone(error.Offset);
	e.attr("path") = text(error.Path);
	e.attr("code") = text(error.Code);
	e.attr("message") = text(error.Message);
	PyErr_SetObject(LoadErrorType, e.ptr());
	throw py::error_already_set();
}

// A file that cannot be read: OSError with its path, of the subclass its
// errno gives (FileNotFoundError, PermissionError, IsADirectoryError); a
// FIFO, device or socket, which has no errno, with the path in the message.
[[noreturn]] void raiseReadError(const std::string &path, const std::string &reason)
{
	struct stat st;
	// The failed read left only a text, so the path is examined again to find an errno. The code
	// stays 0 when the path exists, is no directory and may be read.
	int code = 0;
	if (::stat(path.c_str(), &st) != 0)
		code = errno;
	else if (S_ISDIR(st.st_mode))
		code = EISDIR;
	else if (::access(path.c_str(), R_OK) != 0)
		code = errno;
	py::handle type(PyExc_OSError);
	// Called with an errno, a text and a file name, OSError itself returns the matching subclass:
	// ENOENT gives a FileNotFoundError. Called with one text it stays a plain OSError without
	// errno.
	py::object e = code != 0 ? type(code, text(reason), fileName(path)) : type(text(path + ": " + reason));
	// The type is taken from the object made, not from OSError, so that the error is set under its
	// own subclass.
	PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
	throw py::error_already_set();
}

// A path given as str, bytes or os.PathLike.
std::string pathString(py::handle path)
{
	// Gives str or bytes, calling __fspath__ where the object has one, and sets TypeError for any
	// other value.
	PyObject *p = PyOS_FSPath(path.ptr());
	if (p == nullptr)
		throw py::error_already_set();
	py::object fs = py::reinterpret_steal<py::object>(p);
	if (PyBytes_Check(fs.ptr()))
		return fs.cast<std::string>();
	// Encodes the way fileName decodes, so a name with undecodable bytes returns to the same bytes
	// on its way back from Python.
	PyObject *encoded = PyUnicode_EncodeFSDefault(fs.ptr());
	if (encoded == nullptr)
		throw py::error_already_set();
	return py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
}

// What a Python Group holds. The data is shared with the lists and views taken from it, so these
// stay usable after the Group object itself is gone.
struct CGroup
{
	GroupPtr Data;
};

struct CPyFinding
{
	KVIG::CFinding F;
};

} // namespace

} // namespace BRINDLE_PY

namespace pybind11 {
namespace detail {
template <>
class type_caster<BRINDLE_PY::CGroup> : public BRINDLE_PY::CInitializedCaster<BRINDLE_PY::CGroup>
{
};
template <>
class type_caster<BRINDLE_PY::CPyFinding> : public BRINDLE_PY::CInitializedCaster<BRINDLE_PY::CPyFinding>
{
};
} // namespace detail
} // namespace pybind11

namespace BRINDLE_PY {

namespace {

// A group read from bytes with its stored form, as a host of the library
// loads one (ig/host.h). Runs without the interpreter lock.
struct CBytesLoad
{
	KVIG::CHostGroup Loaded;

	void load(std::vector<uint8_t> &&bytes, const std::string &name)
	{
		Loaded = KVIG::loadGroupData(bytes, name);
		std::vector<uint8_t>().swap(bytes);
	}
};

CGroup groupFromLoad(CBytesLoad &l, const std::string &file)
{
	const KVIG::CHostError &e = l.Loaded.Error;
	if (!l.Loaded.ok())
		raiseLoadError({e.Code, e.Offset, e.Path, e.Message}, file);
	CGroup g{std::make_shared<CGroupData>()};
	g.Data->Group = std::move(l.Loaded.Group);
	g.Data->Version = l.Loaded.Version;
	g.Data->Form = std::move(l.Loaded.Form);
	return g;
}

CGroup loadPath(py::handle given)
{
	const std::string path = pathString(given);
	CBytesLoad l;
	std::string reason;
	bool read = false;
	{
		py::gil_scoped_release release;
		std::vector<uint8_t> bytes;
		// "-" is a file here, not standard input.
		read = KVIG::readWholeFile(path == "-" ? "./-" : path, bytes, reason);
		if (read)
			l.load(std::move(bytes), path);
	}
	if (!read)
		raiseReadError(path, reason);
	return groupFromLoad(l, path);
}

// The bytes of a buffer in their logical order, read through its shape and
// strides (a reversed or strided view is not contiguous in memory).
std::vector<uint8_t> bufferBytes(const py::buffer &data)
{
	Py_buffer view;
	if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_FULL_RO) != 0)
		throw py::error_already_set();
	std::vector<uint8_t> bytes;
	try
	{
		bytes.resize(static_cast<size_t>(view.len));
	}
	catch (...)
	{
		PyBuffer_Release(&view);
		throw;
	}
	const int copied = bytes.empty() ? 0 : PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
	PyBuffer_Release(&view);
	if (copied != 0)
		throw py::error_already_set();
	return bytes;
}

CGroup loadData(const py::buffer &data, const std::string &name)
{
	std::vector<uint8_t> bytes = bufferBytes(data);
	CBytesLoad l;
	{
		py::gil_scoped_release release;
		l.load(std::move(bytes), name);
	}
	return groupFromLoad(l, name);
}

// The version to write: the one given, else the one the group was read in.
uint32_t checkedVersion(const CGroup &g, const std::optional<int64_t> &version)
{
	if (!version)
		return g.Data->Version;
	if (*version < 0 || *version > KV3D::CInstanceGroup::CurrentVersion)
		throw py::value_error("version must be 0 to 5, not " + std::to_string(*version));
	return static_cast<uint32_t>(*version);
}

// The bytes of the group at version in its stored form; called without the
// interpreter lock, under the group's lock shared. A link that names no
// portal (which the lists never leave) is the one error: false with it.
bool storedBytes(CGroupData &g, uint32_t version, std::vector<uint8_t> &out, std::string &error)
{
	try
	{
		out = g.Form.empty() ? KVIG::libraryBytes(*g.Group, version) : KVIG::storedFormBytes(*g.Group, version, g.Form);
		return true;
	}
	catch (const KVMISC::Exception &e)
	{
		error = e.what();
		return false;
	}
}

std::vector<uint8_t> groupBytes(const CGroup &g, const std::optional<int64_t> &version)
{
	const uint32_t v = checkedVersion(g, version);
	std::vector<uint8_t> bytes;
	std::string error;
	bool ok = false;
	{
		py::gil_scoped_release release;
		std::shared_lock<std::shared_timed_mutex> lock(g.Data->Lock);
		ok = storedBytes(*g.Data, v, bytes, error);
	}
	if (!ok)
		throw py::value_error(error);
	return bytes;
}

void savePath(const CGroup &g, py::handle given, const std::optional<int64_t> &version)
{
	const std::string path = pathString(given);
	const uint32_t v = checkedVersion(g, version);
	std::string reason, error;
	bool made = false, written = false;
	{
		py::gil_scoped_release release;
		std::vector<uint8_t> bytes;
		{
			std::shared_lock<std::shared_timed_mutex> lock(g.Data->Lock);
			made = storedBytes(*g.Data, v, bytes, error);
		}
		if (made)
		{
			const std::string text(bytes.begin(), bytes.end());
			std::vector<uint8_t>().swap(bytes);
			written = KVIG::writeOutput(path == "-" ? "./-" : path, text, reason);
		}
	}
	if (!made)
		throw py::value_error(error);
	if (!written)
	{
		py::object e = py::handle(PyExc_OSError)(text(path + ": " + reason));
		PyErr_SetObject(PyExc_OSError, e.ptr());
		throw py::error_already_set();
	}
}

CGroup groupFromJsonValue(const json &j)
{
	CGroup g{std::make_shared<CGroupData>()};
	try
	{
		KVIG::groupFromJson(j, *g.Data->Group, g.Data->Version, &g.Data->Form);
	}
	catch (const json::exception &e)
	{
		raiseValueError(e, "load_json");
	}
	return g;
}

CGroup loadJson(py::handle value)
{
	if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
	{
		// JSON text, read as igkit build reads it, where the object holds it.
		const std::pair<const char *, size_t> text = bytesOfPython(value, "load_json");
		CGroup g{std::make_shared<CGroupData>()};
		std::string error;
		std::unique_ptr<KV3D::CInstanceGroup> group =
			KVIG::readGroupJson(text.first, text.second, g.Data->Version, &g.Data->Form, error);
		if (!group)
			throw py::value_error("load_json: " + error);
		g.Data->Group = std::move(group);
		return g;
	}
	return groupFromJsonValue(pythonToJson(value));
}

py::list findings(std::vector<KVIG::CFinding> all)
{
	py::list out;
	for (KVIG::CFinding &f : all)
		out.append(py::cast(CPyFinding{std::move(f)}));
	return out;
}

// The library reports through its logs: a module in a script's process
// writes no log file, shows no report window and prints nothing of the
// exceptions that a bad file raises. The set-up's fault handlers give way
// to the interpreter's own.
void quietLibrary()
{
	// The last argument 0 keeps a value that the environment already has.
	setenv("KIVO_IGNORE_ASSERT", "1", 0);
	const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
	struct sigaction saved[5];
	// A null new action only reads the current handler. The handlers are read before setupDebug
	// and put back after it; the two loops must stay on either side of the call.
	for (int i = 0; i < 5; ++i)
		sigaction(signals[i], nullptr, &saved[i]);
	KVMISC::setupDebug(nullptr, false);
	for (int i = 0; i < 5; ++i)
		sigaction(signals[i], &saved[i], nullptr);
	if (KVMISC::WarningLog != nullptr)
		KVMISC::WarningLog->addNegativeFilter("Exception will be launched: ");
}

std::string groupRepr(const CGroup &g)
{
	const KV3D::CInstanceGroup &ig = *g.Data->Group;
	return "<brindle.Group version " + std::to_string(g.Data->Version) + ": " + std::to_string(ig._Instances.size()) +
	       " instances, " + std::to_string(ig._Clusters.size()) + " clusters, " +
	       std::to_string(ig._Portals.size()) + " portals, " + std::to_string(ig._PointLights._Lights.size()) +
	       " point lights, " + std::to_string(ig._SurfaceLighting._GridSets.size()) + " grid sets>";
}

} // namespace

} // namespace BRINDLE_PY

using namespace BRINDLE_PY;

PYBIND11_MODULE(brindle, m)
{
	quietLibrary();
	setUpNumpy();
	m.doc() = "Instance group (.ig) files for pipeline scripts: load, change, save, check.";

	LoadErrorType = PyErr_NewExceptionWithDoc("brindle.LoadError",
	                              "A file that does not load as an instance group: file, offset (None when "
	                              "unknown), path (the record path), code and message, as igkit check gives them.",
	                              PyExc_ValueError, nullptr);
	if (LoadErrorType == nullptr)
		throw py::error_already_set();
	m.attr("LoadError") = py::handle(LoadErrorType);

	bindRecords(m);

	py::class_<CPyFinding>(m, "Finding", "A finding of igkit check.")
		.def_property_readonly("file", [](const CPyFinding &f) { return fileName(f.F.File); })
		.def_property_readonly("offset", [](const CPyFinding &f) { return offsetOrNone(f.F.Offset); })
		.def_property_readonly("path", [](const CPyFinding &f) { return text(f.F.Path); })
		.def_property_readonly("code", [](const CPyFinding &f) { return f.F.Code; })
		.def_property_readonly("severity",
	                           [](const CPyFinding &f) { return std::string(KVIG::severityName(f.F.Severity)); })
		.def_property_readonly("message", [](const CPyFinding &f) { return text(f.F.Message); })
		.def_property_readonly("count", [](const CPyFinding &f) { return f.F.Count; })
		.def("__str__", [](const CPyFinding &f) { return text(KVIG::findingText(f.F)); })
		.def("__repr__", [](const CPyFinding &f) {
			return "<brindle.Finding " + py::repr(text(KVIG::findingText(f.F))).cast<std::string>() + ">";
		});

	py::class_<CGroup>(m, "Group", "An instance group: instances, clusters, portals, point lights, surface lighting.")
		.def(py::init([] { return CGroup{std::make_shared<CGroupData>()}; }), "An empty group.")
		.def_property_readonly(
			"version", [](const CGroup &g) { return g.Data->Version; },
			"The version the group was read in (5 for a new group).")
		.def_property(
			"groupFlag", [](const CGroup &g) { return g.Data->Group->_GroupFlag; },
			[](CGroup &g, py::handle v) {
				if (!PyBool_Check(v.ptr()))
					throw py::type_error(std::string("Group.groupFlag: must be a bool, not ") + Py_TYPE(v.ptr())->tp_name);
				auto lock = lockForChange(*g.Data);
				g.Data->Group->_GroupFlag = v.ptr() == Py_True;
				dropFalseBools(*g.Data, &g.Data->Group->_GroupFlag, sizeof(bool));
			})
		.def_property(
			"groupPosition",
			[](const CGroup &g) {
				const KVMISC::CVector &p = g.Data->Group->_GroupPosition;
				return py::make_tuple(p.x, p.y, p.z);
			},
			[](CGroup &g, py::handle v) {
				float f[3];
				floatsFromPython(v, f, 3, "Group.groupPosition");
				auto lock = lockForChange(*g.Data);
				g.Data->Group->_GroupPosition = KVMISC::CVector(f[0], f[1], f[2]);
			})
		.def_property_readonly("instances", [](const CGroup &g) { return instancesOf(g.Data); })
		.def_property_readonly("clusters", [](const CGroup &g) { return clustersOf(g.Data); })
		.def_property_readonly("portals", [](const CGroup &g) { return portalListOf(g.Data); })
		.def_property_readonly("pointLights", [](const CGroup &g) { return pointLightsOf(g.Data); })
		.def_property_readonly("surfaceLighting", [](const CGroup &g) { return surfaceLightingOf(g.Data); })
		.def("save", &savePath, py::arg("path"), py::arg("version") = py::none(),
	         "Writes the group to path at version (0 to 5; by default the one it was read in), through a new "
	         "file renamed into place.")
		.def(
			"dumps", [](const CGroup &g, const std::optional<int64_t> &version) {
				std::vector<uint8_t> bytes = groupBytes(g, version);
				return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
			},
			py::arg("version") = py::none(),
			"The bytes of the group at version (0 to 5; by default the one it was read in).")
		.def(
			"to_json",
			[](const CGroup &g) {
				// Changes are made with the interpreter lock held: reading
				// here, with it, needs no lock of the group.
				std::string text;
				KVIG::writeGroupJson(*g.Data->Group, g.Data->Version, &g.Data->Form,
				                      [&text](const char *p, size_t n) {
										  text.append(p, n);
										  return true;
									  });
				json j;
				std::string error;
				if (!KVIG::parseJson(text, j, error))
					throw std::runtime_error("to_json: " + error);
				return jsonToPython(j);
			},
			"The JSON form of docs/ig-json.md as Python dicts and lists.")
		.def("__repr__", &groupRepr);

	m.def("load", &loadPath, py::arg("path"), "Loads an instance group file of any version (0 to 5).");
	m.def("loads", &loadData, py::arg("data"), py::arg("name") = "<bytes>",
	      "Loads an instance group from bytes; name stands for the file in errors.");
	m.def("load_json", &loadJson, py::arg("document"),
	      "A group from its JSON form: Python dicts and lists as to_json gives them, or JSON text.");
	m.def(
		"check",
		[](py::handle given) {
			const std::string path = pathString(given);
			std::vector<KVIG::CFinding> all;
			{
				py::gil_scoped_release release;
				all = KVIG::checkFile(path);
			}
			return findings(std::move(all));
		},
		py::arg("path"), "The findings of igkit check on a file.");
	m.def(
		"checks",
		[](const py::buffer &data, const std::string &name) {
			std::vector<uint8_t> bytes = bufferBytes(data);
			std::vector<KVIG::CFinding> all;
			{
				py::gil_scoped_release release;
				all = KVIG::checkBytes(bytes, name);
			}
			return findings(std::move(all));
		},
		py::arg("data"), py::arg("name") = "<bytes>", "The findings of igkit check on bytes.");
}
