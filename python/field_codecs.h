// The typed conversions of a record's fields for the attributes: to Python
// values and to the JSON form's values, from Python values, and the form's
// equality. A value plainly of its field's type (a str or bytes, a bool, an
// int in range, a finite float, an exact list or tuple of them) converts
// directly; any other is turned into its JSON value (valueToJson) and read
// by the rules of the form's reader, which give its conversions (a number
// for a bool, "inf" for a float) and its errors, named by the JSON pointer
// of the value within its record.
#pragma once

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "python/brindle_python.h"
#include "ig/json_write.h"

namespace BRINDLE_PY {

// Each codec has: Owner, what it reads and writes in a record; Value, the
// value it checks a new one into before anything changes; get and put
// between them; toPython, fast (false for a value not plainly of the type,
// which then goes through fromJson), fromJson, toJson and equal.
template <class V, class = void>
struct CCodec;

template <class V>
struct CPlainCodec
{
	using Owner = V;
	using Value = V;
	static constexpr bool HasBool = std::is_same_v<V, bool>;
	static Value get(const Owner &o) { return o; }
	static void put(Owner &o, Value &&v) { o = std::move(v); }
};

template <>
struct CCodec<float> : CPlainCodec<float>
{
	static py::object toPython(float f) { return py::reinterpret_steal<py::object>(PyFloat_FromDouble(f)); }
	static bool fast(PyObject *o, float &out, const std::string &)
	{
		double d = 0;
		if (PyFloat_CheckExact(o))
			d = PyFloat_AS_DOUBLE(o);
		else if (PyLong_CheckExact(o))
		{
			int overflow = 0;
			const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
			if (overflow != 0 || (v == -1 && PyErr_Occurred()))
			{
				PyErr_Clear();
				return false;
			}
			d = static_cast<double>(v);
		}
		else
			return false;
		// Infinities, NaNs and magnitudes the form rounds or refuses take
		// the form's way.
		if (!(std::fabs(d) <= FLT_MAX))
			return false;
		out = static_cast<float>(d);
		return true;
	}
	static void fromJson(const json &j, float &out) { out = KVIG::floatFromJson(j); }
	static json toJson(float f) { return KVIG::floatToJson(f); }
	// As the form compares: NaNs by their bits, zeros of either sign equal.
	static bool equal(float a, float b)
	{
		return a == b || (std::isnan(a) && std::isnan(b) && KVIG::floatBits(a) == KVIG::floatBits(b));
	}
};

template <>
struct CCodec<bool> : CPlainCodec<bool>
{
	static py::object toPython(bool b) { return py::bool_(b); }
	static bool fast(PyObject *o, bool &out, const std::string &)
	{
		if (o != Py_True && o != Py_False)
			return false;
		out = o == Py_True;
		return true;
	}
	// A number is the stored byte: 0 is false, 1 to 255 true.
	static void fromJson(const json &j, bool &out)
	{
		out = j.is_number() ? KVIG::integer(j, 0, 255) != 0 : KVIG::boolean(j);
	}
	static json toJson(bool b) { return b; }
	static bool equal(bool a, bool b) { return a == b; }
};

template <class I>
struct CCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> : CPlainCodec<I>
{
	static constexpr int64_t Low = std::numeric_limits<I>::min();
	static constexpr int64_t High = std::numeric_limits<I>::max();
	static_assert(sizeof(I) <= 4, "the integers of the records");
	static py::object toPython(I v) { return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v)); }
	static bool fast(PyObject *o, I &out, const std::string &)
	{
		if (!PyLong_CheckExact(o))
			return false;
		int overflow = 0;
		const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
		if (overflow != 0 || (v == -1 && PyErr_Occurred()))
		{
			PyErr_Clear();
			return false;
		}
		if (v < Low || v > High)
			return false;
		out = static_cast<I>(v);
		return true;
	}
	static void fromJson(const json &j, I &out) { out = static_cast<I>(KVIG::integer(j, Low, High)); }
	static json toJson(I v) { return static_cast<int64_t>(v); }
	static bool equal(I a, I b) { return a == b; }
};

template <>
struct CCodec<std::string> : CPlainCodec<std::string>
{
	static py::object toPython(const std::string &s) { return stringToPython(s); }
	static bool fast(PyObject *o, std::string &out, const std::string &what)
	{
		if (!PyUnicode_Check(o) && !PyBytes_Check(o))
			return false;
		out = stringFromPython(o, what);
		return true;
	}
	static void fromJson(const json &j, std::string &out) { out = KVIG::stringFromJson(j); }
	static json toJson(const std::string &s) { return KVIG::stringToJson(s); }
	static bool equal(const std::string &a, const std::string &b) { return a == b; }
};

// A list or a tuple itself (not a subclass, whose items may run code): its
// items without a call into Python.
inline bool plainSequence(PyObject *o, Py_ssize_t &size, PyObject **&items)
{
	if (PyTuple_CheckExact(o))
	{
		size = PyTuple_GET_SIZE(o);
		items = &PyTuple_GET_ITEM(o, 0);
		return true;
	}
	if (PyList_CheckExact(o))
	{
		size = PyList_GET_SIZE(o);
		items = reinterpret_cast<PyListObject *>(o)->ob_item;
		return true;
	}
	return false;
}

inline const json &arrayOf(const json &j)
{
	if (!j.is_array())
		KVIG::typeError(j, std::string("must be an array, but is ") + j.type_name());
	return j;
}

// A fixed number of values, a Python tuple and a JSON array: P gives the
// owner, the element type, the count, each element of an owner and the
// order the form's reader reads them in (its errors name the first value
// at fault in that order).
template <class P>
struct CFixedCodec
{
	using Owner = typename P::Owner;
	using Element = CCodec<typename P::E>;
	static constexpr size_t N = P::N;
	using Value = std::array<typename Element::Value, N>;
	static constexpr bool HasBool = Element::HasBool;

	static Value get(const Owner &o)
	{
		Value v;
		for (size_t i = 0; i < N; ++i)
			v[i] = Element::get(P::at(const_cast<Owner &>(o), i));
		return v;
	}
	static void put(Owner &o, Value &&v)
	{
		for (size_t i = 0; i < N; ++i)
			Element::put(P::at(o, i), std::move(v[i]));
	}
	static py::object toPython(const Owner &o)
	{
		py::tuple t(N);
		for (size_t i = 0; i < N; ++i)
			PyTuple_SET_ITEM(t.ptr(), i, Element::toPython(P::at(const_cast<Owner &>(o), i)).release().ptr());
		return std::move(t);
	}
	static bool fast(PyObject *o, Value &out, const std::string &what)
	{
		Py_ssize_t size = 0;
		PyObject **items = nullptr;
		if (!plainSequence(o, size, items) || static_cast<size_t>(size) != N)
			return false;
		for (size_t i = 0; i < N; ++i)
		{
			if (!Element::fast(items[i], out[i], what))
				return false;
		}
		return true;
	}
	static void fromJson(const json &j, Value &out)
	{
		arrayOf(j);
		for (size_t k = 0; k < N; ++k)
		{
			const size_t i = P::Order[k];
			if (i < j.size())
				Element::fromJson(j[i], out[i]);
		}
		if (j.size() != N)
			KVIG::rangeError(j, "must hold " + std::to_string(N) + " values, not " + std::to_string(j.size()));
	}
	static json toJson(const Owner &o)
	{
		json a = json::array();
		for (size_t i = 0; i < N; ++i)
			a.push_back(Element::toJson(P::at(const_cast<Owner &>(o), i)));
		return a;
	}
	static bool equal(const Owner &a, const Owner &b)
	{
		for (size_t i = 0; i < N; ++i)
		{
			if (!Element::equal(P::at(const_cast<Owner &>(a), i), P::at(const_cast<Owner &>(b), i)))
				return false;
		}
		return true;
	}
};

// The parts of a fixed codec from member pointers, read in index order
// unless Order says otherwise.
template <class O, class Elem, size_t Count>
struct CMembers
{
	using Owner = O;
	using E = Elem;
	static constexpr size_t N = Count;
};

// A sequence: a Python list, a JSON array.
template <class Container, class Elem>
struct CSequenceCodec
{
	using Owner = Container;
	using Element = CCodec<Elem>;
	using Value = std::vector<typename Element::Value>;
	static constexpr bool HasBool = Element::HasBool;

	static Value get(const Owner &o)
	{
		Value v;
		for (size_t i = 0; i < o.size(); ++i)
			v.push_back(Element::get(o[i]));
		return v;
	}
	static void put(Owner &o, Value &&v)
	{
		o.resize(static_cast<decltype(o.size())>(v.size()));
		for (size_t i = 0; i < v.size(); ++i)
			Element::put(o[i], std::move(v[i]));
	}
	static py::object toPython(const Owner &o)
	{
		py::list l(o.size());
		for (size_t i = 0; i < o.size(); ++i)
			PyList_SET_ITEM(l.ptr(), i, Element::toPython(o[i]).release().ptr());
		return std::move(l);
	}
	static bool fast(PyObject *o, Value &out, const std::string &what)
	{
		Py_ssize_t size = 0;
		PyObject **items = nullptr;
		if (!plainSequence(o, size, items) || size > INT32_MAX)
			return false;
		out.resize(static_cast<size_t>(size));
		for (Py_ssize_t i = 0; i < size; ++i)
		{
			if (!Element::fast(items[i], out[i], what))
				return false;
		}
		return true;
	}
	static void fromJson(const json &j, Value &out)
	{
		out.assign(arrayOf(j).size(), typename Element::Value());
		for (size_t i = 0; i < j.size(); ++i)
			Element::fromJson(j[i], out[i]);
	}
	static json toJson(const Owner &o)
	{
		json a = json::array();
		for (size_t i = 0; i < o.size(); ++i)
			a.push_back(Element::toJson(o[i]));
		return a;
	}
	static bool equal(const Owner &a, const Owner &b)
	{
		if (a.size() != b.size())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
		{
			if (!Element::equal(a[i], b[i]))
				return false;
		}
		return true;
	}
};

struct CVectorParts : CMembers<KVMISC::CVector, float, 3>
{
	static constexpr size_t Order[N] = {0, 1, 2};
	static float &at(Owner &v, size_t i) { return i == 0 ? v.x : i == 1 ? v.y : v.z; }
};
template <>
struct CCodec<KVMISC::CVector> : CFixedCodec<CVectorParts>
{
};

struct CQuatParts : CMembers<KVMISC::CQuat, float, 4>
{
	static constexpr size_t Order[N] = {0, 1, 2, 3};
	static float &at(Owner &q, size_t i) { return i == 0 ? q.x : i == 1 ? q.y : i == 2 ? q.z : q.w; }
};
template <>
struct CCodec<KVMISC::CQuat> : CFixedCodec<CQuatParts>
{
};

struct CRgbaParts : CMembers<KVMISC::CRGBA, uint8_t, 4>
{
	static constexpr size_t Order[N] = {0, 1, 2, 3};
	static uint8_t &at(Owner &c, size_t i) { return i == 0 ? c.R : i == 1 ? c.G : i == 2 ? c.B : c.A; }
};
template <>
struct CCodec<KVMISC::CRGBA> : CFixedCodec<CRgbaParts>
{
};

struct CPlaneParts : CMembers<KV3D::CPlane, float, 4>
{
	static constexpr size_t Order[N] = {0, 1, 2, 3};
	static float &at(Owner &p, size_t i) { return i == 0 ? p.a : i == 1 ? p.b : i == 2 ? p.c : p.d; }
};
template <>
struct CCodec<KV3D::CPlane> : CFixedCodec<CPlaneParts>
{
};

struct CBoxParts : CMembers<KV3D::CBBox, KVMISC::CVector, 2>
{
	static constexpr size_t Order[N] = {0, 1};
	static KVMISC::CVector &at(Owner &b, size_t i) { return i == 0 ? b.First : b.Second; }
};
template <>
struct CCodec<KV3D::CBBox> : CFixedCodec<CBoxParts>
{
};

// A surface cell: four values, or three for the cell of the first record
// version, whose fourth is 255; the fourth is read first.
template <>
struct CCodec<KV3D::CSurfaceCell>
{
	using Owner = KV3D::CSurfaceCell;
	using Value = std::array<uint8_t, 4>;
	using Byte = CCodec<uint8_t>;
	static constexpr bool HasBool = false;
	static uint8_t &at(Owner &c, size_t i)
	{
		return i == 0 ? c.LightValue0 : i == 1 ? c.LightValue1 : i == 2 ? c.LightValue2 : c.LightValue3;
	}
	static Value get(const Owner &c) { return {c.LightValue0, c.LightValue1, c.LightValue2, c.LightValue3}; }
	static void put(Owner &c, Value &&v)
	{
		for (size_t i = 0; i < 4; ++i)
			at(c, i) = v[i];
	}
	static py::object toPython(const Owner &c)
	{
		py::tuple t(4);
		for (size_t i = 0; i < 4; ++i)
			PyTuple_SET_ITEM(t.ptr(), i, PyLong_FromLong(at(const_cast<Owner &>(c), i)));
		return std::move(t);
	}
	static bool fast(PyObject *o, Value &out, const std::string &what)
	{
		Py_ssize_t size = 0;
		PyObject **items = nullptr;
		if (!plainSequence(o, size, items) || (size != 3 && size != 4))
			return false;
		out[3] = 255;
		for (Py_ssize_t i = 0; i < size; ++i)
		{
			if (!Byte::fast(items[i], out[static_cast<size_t>(i)], what))
				return false;
		}
		return true;
	}
	static void fromJson(const json &j, Value &out)
	{
		const size_t n = arrayOf(j).size();
		if (n != 3 && n != 4)
			KVIG::rangeError(j, "a cell holds 3 or 4 values, not " + std::to_string(n));
		out[3] = 255;
		for (size_t i : n == 4 ? std::array<size_t, 4>{3, 0, 1, 2} : std::array<size_t, 4>{0, 1, 2, 4})
		{
			if (i < n)
				Byte::fromJson(j[i], out[i]);
		}
	}
	static json toJson(const Owner &c)
	{
		return json::array({c.LightValue0, c.LightValue1, c.LightValue2, c.LightValue3});
	}
	static bool equal(const Owner &a, const Owner &b) { return a == b; }
};

} // namespace BRINDLE_PY
