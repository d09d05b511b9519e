// Python values and the JSON form, in both directions.
#include <cfloat>
#include <cmath>
#include <vector>

#include "python/brindle_python.h"
#include "ig/json_write.h"

namespace BRINDLE_PY {

namespace {

[[noreturn]] void raise(PyObject *type, const std::string &message)
{
	PyErr_SetString(type, message.c_str());
	throw py::error_already_set();
}

const char *typeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Strings and byte strings pass PySequence_Check too, so they are excluded here; otherwise "abc"
// given for three numbers would be taken item by item instead of being refused as a whole.
bool isSequence(py::handle value)
{
	return PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
	       !PyByteArray_Check(value.ptr());
}

// Tries the signed 64-bit range first and the unsigned one only on overflow. So 5 is stored
// signed, 9223372036854775808 (2^63) unsigned, and both 2^64 and -2^63 - 1 end in the ValueError.
json integerToJson(py::handle value, const std::string &what)
{
	int overflow = 0;
	const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
	if (overflow == 0)
	{
		// -1 is also a valid result, so only the pending Python error tells a failure from the
		// number -1.
		if (v == -1 && PyErr_Occurred())
			throw py::error_already_set();
		return static_cast<int64_t>(v);
	}
	const unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
	if (PyErr_Occurred())
	{
		// The pending OverflowError has to go before py::str runs more Python code for the
		// message.
		PyErr_Clear();
		raise(PyExc_ValueError, what + ": integer " + py::str(value).cast<std::string>() + " is out of range");
	}
	return static_cast<uint64_t>(u);
}

} // namespace

// Recurses through arrays and objects. Signed and unsigned numbers are read through their own
// types, so values above the int64_t maximum keep their magnitude.
py::object jsonToPython(const json &j)
{
	switch (j.type())
	{
	case json::value_t::null:
		return py::none();
	case json::value_t::boolean:
		return py::bool_(j.get<bool>());
	case json::value_t::number_integer:
		return py::int_(j.get<int64_t>());
	case json::value_t::number_unsigned:
		return py::int_(j.get<uint64_t>());
	case json::value_t::number_float:
		return py::float_(j.get<double>());
	case json::value_t::string:
		return py::str(j.get_ref<const std::string &>());
	case json::value_t::array:
	{
		py::list list(j.size());
		for (size_t i = 0; i < j.size(); ++i)
			list[i] = jsonToPython(j[i]);
		return std::move(list);
	}
	case json::value_t::object:
	{
		py::dict dict;
		for (auto it = j.begin(); it != j.end(); ++it)
			dict[py::str(it.key())] = jsonToPython(it.value());
		return std::move(dict);
	}
	// The remaining kinds, binary and discarded values, become None.
	default:
		return py::none();
	}
}

namespace {

// The containers being converted, outermost first: a value nested deeper
// than the JSON text reader allows, or one that holds itself, is refused
// before it can exhaust the stack.
class CNesting
{
public:
	// The checks come before the push: when one raises, the destructor does not run, and the list
	// is left as it was. Containers are compared by identity and only with those still open, so a
	// list that appears twice side by side is accepted, while one inside itself is not.
	CNesting(std::vector<PyObject *> &open, py::handle value, const std::string &what) : _Open(open)
	{
		if (_Open.size() >= MaxJsonDepth)
			raise(PyExc_ValueError, what + ": nested deeper than " + std::to_string(MaxJsonDepth) + " levels");
		for (PyObject *o : _Open)
		{
			if (o == value.ptr())
				raise(PyExc_ValueError, what + ": a " + typeName(value) + " that holds itself");
		}
		_Open.push_back(value.ptr());
	}
	~CNesting() { _Open.pop_back(); }
	CNesting(const CNesting &) = delete;
	CNesting &operator=(const CNesting &) = delete;

private:
	// Borrowed pointers, shared by the whole recursion; each container must stay alive until its
	// own CNesting ends.
	std::vector<PyObject *> &_Open;
};

// The items of an iterable, each held while it is converted: converting one
// may run Python code that changes the container.
std::vector<py::object> itemsOf(py::handle value)
{
	std::vector<py::object> items;
	for (auto item : value)
		items.push_back(py::reinterpret_borrow<py::object>(item));
	return items;
}

// The strict form: it takes None, bool, int, float, str, dict, list and tuple, and refuses the
// rest, bytes included. Subclasses pass these checks as well.
json pythonToJson(py::handle value, std::vector<PyObject *> &open)
{
	if (value.is_none())
		return nullptr;
	// Python's bool is a subclass of int, so this test must precede PyLong_Check, or True would
	// become 1.
	if (PyBool_Check(value.ptr()))
		return value.ptr() == Py_True;
	if (PyLong_Check(value.ptr()))
		return integerToJson(value, "the JSON form");
	if (PyFloat_Check(value.ptr()))
		return PyFloat_AsDouble(value.ptr());
	if (PyUnicode_Check(value.ptr()))
		return stringFromPython(value, "the JSON form");
	if (PyDict_Check(value.ptr()))
	{
		const CNesting nesting(open, value, "the JSON form");
		// A new list of (name, value) pairs, which holds both.
		py::list pairs = py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
		if (!pairs)
			throw py::error_already_set();
		json object = json::object();
		for (auto pair : pairs)
		{
			// Both are owning references, so name and member stay alive while the nested
			// conversion runs.
			py::object name = pair[py::int_(0)], member = pair[py::int_(1)];
			if (!PyUnicode_Check(name.ptr()))
				raise(PyExc_TypeError, std::string("the JSON form: a member name must be a str, not ") +
				                           typeName(name));
			std::string key = stringFromPython(name, "the JSON form");
			json converted = pythonToJson(member, open);
			object[std::move(key)] = std::move(converted);
		}
		return object;
	}
	if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
	{
		const CNesting nesting(open, value, "the JSON form");
		json array = json::array();
		for (const py::object &item : itemsOf(value))
			array.push_back(pythonToJson(item, open));
		return array;
	}
	raise(PyExc_TypeError, std::string("the JSON form has no value of type ") + typeName(value));
}

} // namespace

json pythonToJson(py::handle value)
{
	std::vector<PyObject *> open;
	return pythonToJson(value, open);
}

// Text that is not valid UTF-8 comes back as bytes instead of failing, so its content is kept: the
// single byte 0xFF gives b'\xff'.
py::object stringToPython(const std::string &s)
{
	PyObject *text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
	if (text != nullptr)
		return py::reinterpret_steal<py::object>(text);
	PyErr_Clear();
	return py::bytes(s);
}

// The pointer refers to memory owned by the Python object, for a str its cached UTF-8 form, so it
// may be used only while that object lives. The size is returned beside it because the data may
// contain zero bytes.
std::pair<const char *, size_t> bytesOfPython(py::handle value, const std::string &what)
{
	if (PyUnicode_Check(value.ptr()))
	{
		Py_ssize_t size = 0;
		const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
		if (data == nullptr)
		{
			PyErr_Clear();
			raise(PyExc_ValueError, what + ": the string cannot be written as UTF-8");
		}
		return {data, static_cast<size_t>(size)};
	}
	if (PyBytes_Check(value.ptr()))
		return {PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))};
	raise(PyExc_TypeError, what + ": must be a str or bytes, not " + typeName(value));
}

std::string stringFromPython(py::handle value, const std::string &what)
{
	const std::pair<const char *, size_t> bytes = bytesOfPython(value, what);
	return std::string(bytes.first, bytes.second);
}

// Accepts floats and whatever converts to one, but refuses bool although Python counts it as an
// int. Sequences are refused even if they pass PyNumber_Check, as NumPy arrays do.
float floatFromPython(py::handle value, const std::string &what)
{
	double d = 0;
	if (PyFloat_Check(value.ptr()))
		d = PyFloat_AS_DOUBLE(value.ptr());
	else if (!PyBool_Check(value.ptr()) && PyNumber_Check(value.ptr()) && !isSequence(value))
	{
		d = PyFloat_AsDouble(value.ptr());
		if (d == -1.0 && PyErr_Occurred())
		{
			PyErr_Clear();
			raise(PyExc_TypeError, what + ": must be a number, not " + typeName(value));
		}
	}
	else
		raise(PyExc_TypeError, what + ": must be a number, not " + typeName(value));
	// As the JSON form rounds: past the largest float is out of range.
	const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
	// FLT_MAX is 2^128 - 2^104, and half a step above it is 2^103, so the limit is 2^128 - 2^103.
	// From there on, rounding to nearest would give infinity. Infinities and NaN given by the
	// caller skip both checks and are passed on as they are.
	if (std::isfinite(d) && std::fabs(d) >= limit)
		raise(PyExc_ValueError, what + ": " + py::repr(value).cast<std::string>() + " is out of the range of a float");
	// Between FLT_MAX and the limit the nearest float is FLT_MAX itself: 3.4028235e38 lies
	// slightly above it and is accepted.
	if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
		return d < 0 ? -FLT_MAX : FLT_MAX;
	return static_cast<float>(d);
}

// out must have room for n floats. They are written one by one, so when item i raises, the items
// before it have already been stored.
void floatsFromPython(py::handle value, float *out, size_t n, const std::string &what)
{
	if (!isSequence(value))
		raise(PyExc_TypeError, what + ": must be a sequence of " + std::to_string(n) + " numbers, not " +
		                           typeName(value));
	const Py_ssize_t size = PySequence_Size(value.ptr());
	if (size < 0)
		throw py::error_already_set();
	if (static_cast<size_t>(size) != n)
		raise(PyExc_ValueError,
		      what + ": must hold " + std::to_string(n) + " numbers, not " + std::to_string(size));
	for (size_t i = 0; i < n; ++i)
	{
		// Returns a new reference, hence the steal. If converting an earlier item shrank the
		// sequence, this call fails and its error is passed on.
		py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), static_cast<Py_ssize_t>(i)));
		if (!item)
			throw py::error_already_set();
		out[i] = floatFromPython(item, what + "[" + std::to_string(i) + "]");
	}
}

namespace {

// The wider counterpart of pythonToJson: it also takes bytes, any sequence and number-like
// objects, but neither None nor dict. The text in what names the value in every error, at any
// depth.
json valueToJson(py::handle value, const std::string &what, std::vector<PyObject *> &open)
{
	if (PyBool_Check(value.ptr()))
		return value.ptr() == Py_True;
	if (PyLong_Check(value.ptr()))
		return integerToJson(value, what);
	if (PyFloat_Check(value.ptr()))
	{
		const double d = PyFloat_AS_DOUBLE(value.ptr());
		if (std::isfinite(d))
			return d;
		// Infinities and NaN survive the narrowing to float, so floatToJson still sees which one
		// it was.
		return KVIG::floatToJson(static_cast<float>(d));
	}
	if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
		return KVIG::stringToJson(stringFromPython(value, what));
	// Tested before the number cases below, because a NumPy array also passes PyNumber_Check but
	// has to become an array.
	if (isSequence(value))
	{
		const CNesting nesting(open, value, what);
		json array = json::array();
		for (const py::object &item : itemsOf(value))
			array.push_back(valueToJson(item, what, open));
		return array;
	}
	// NumPy scalars and other numbers; an __index__ that raises gives its
	// own error.
	if (PyIndex_Check(value.ptr()))
	{
		PyObject *index = PyNumber_Index(value.ptr());
		if (index == nullptr)
			throw py::error_already_set();
		// The temporary int lives until the end of this statement, which is long enough for the
		// conversion. The range rules are those of a plain int.
		return integerToJson(py::reinterpret_steal<py::object>(index), what);
	}
	if (PyNumber_Check(value.ptr()))
	{
		PyObject *number = PyNumber_Float(value.ptr());
		if (number == nullptr)
			throw py::error_already_set();
		// The value is now a Python float, so this recursion ends in the float branch above.
		return valueToJson(py::reinterpret_steal<py::object>(number), what, open);
	}
	raise(PyExc_TypeError, what + ": cannot hold a value of type " + typeName(value));
}

} // namespace

json valueToJson(py::handle value, const std::string &what)
{
	std::vector<PyObject *> open;
	return valueToJson(value, what, open);
}

// Does not return. A wrong kind of JSON value becomes a TypeError; the other JSON exceptions, such
// as a number out of range, become a ValueError.
void raiseValueError(const json::exception &e, const std::string &what)
{
	const bool type = dynamic_cast<const json::type_error *>(&e) != nullptr;
	raise(type ? PyExc_TypeError : PyExc_ValueError, what + ": " + KVIG::jsonErrorText(e));
}

// Reduces field paths to their top-level names, in order of first appearance: "A[0]", "A[1]" and
// "B.C" give A and B. The first field with a name decides its flags, and later ones are skipped.
std::vector<CAttribute> attributesOf(const std::vector<KVMISC::CFieldInfo> &fields)
{
	std::vector<CAttribute> out;
	for (const KVMISC::CFieldInfo &f : fields)
	{
		const std::string name = f.Path.substr(0, f.Path.find_first_of("[."));
		bool known = false;
		for (const CAttribute &a : out)
			known = known || a.Name == name;
		// A path that begins with "[" or "." has no top-level name and is left out. The string
		// flag needs the whole path to be the name, so a string at "A[0]" does not mark A as one.
		if (!known && !name.empty())
			out.push_back({name, f.Type == KVMISC::FieldSequence || f.Type == KVMISC::FieldMap,
			               f.Type == KVMISC::FieldString && f.Path == name});
	}
	return out;
}

} // namespace BRINDLE_PY
