// The record classes (Instance, Cluster, Portal, PointLight, NameEntry,
// GridSet, SurfaceGrid) and the lists of a group's sections. A record is
// either a view of its place in a group or a value of its own. Its
// attributes are the top-level fields of its field list; they read and write
// through the record's JSON form, but for the instance's placement, shape and
// parent, which are read and written directly.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "python/brindle_python.h"
#include "python/field_codecs.h"

namespace BRINDLE_PY {

using namespace KV3D;

namespace {

// Raises a Python error of the given type. The functions that pybind11 calls let it pass through,
// and guarded turns it back into a set error for the slots of the C API.
[[noreturn]] void raise(PyObject *type, const std::string &message)
{
	PyErr_SetString(type, message.c_str());
	throw py::error_already_set();
}

// The per-element paths (iteration, indexing, the attributes) reach the
// C++ object of a Python one, and make new ones, through the class's type
// record looked up once, not per call.
template <class C>
py::detail::type_info *typeInfo()
{
	// The argument true makes the lookup raise when C is not bound, so bindRecords must have bound
	// the class first. A lookup that raised is tried again at the next call, since the static was
	// not initialised.
	static py::detail::type_info *info = py::detail::get_type_info(typeid(C), true);
	return info;
}

template <class C>
C &selfOf(py::handle self)
{
	py::detail::type_info *info = typeInfo<C>();
	if (!PyObject_TypeCheck(self.ptr(), info->type))
		raise(PyExc_TypeError, std::string("expected a ") + info->type->tp_name + ", not " + Py_TYPE(self.ptr())->tp_name);
	py::detail::value_and_holder vh = reinterpret_cast<py::detail::instance *>(self.ptr())->get_value_and_holder(info);
	void *value = vh.holder_constructed() ? vh.value_ptr() : nullptr;
	if (value == nullptr)
		raise(PyExc_TypeError, std::string(info->type->tp_name) + " is not initialized");
	return *static_cast<C *>(value);
}

template <class C>
py::object newObject(C &&value)
{
	// Called by pybind11 to build the object's own C on the heap from value. The const is cast
	// away because the cast interface passes a const pointer, while value is meant to be moved
	// from.
	auto move = [](const void *p) -> void * { return new C(std::move(*const_cast<C *>(static_cast<const C *>(p)))); };
	return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
		&value, py::return_value_policy::move, py::handle(), typeInfo<C>(), nullptr, move));
}

// Runs f for a slot of the C API: a C++ exception becomes the Python error
// and a null result.
template <class F>
PyObject *guarded(F f)
{
	// The handlers go from special to general. error_already_set and the builtin exceptions derive
	// from std::exception, so a handler for that placed first would turn every one of them into
	// RuntimeError.
	try
	{
		return f();
	}
	catch (py::error_already_set &e)
	{
		e.restore();
	}
	catch (const py::builtin_exception &e)
	{
		e.set_error();
	}
	catch (const std::bad_alloc &)
	{
		PyErr_NoMemory();
	}
	catch (const std::exception &e)
	{
		PyErr_SetString(PyExc_RuntimeError, e.what());
	}
	return nullptr;
}

// What the module needs to know of each record kind.
template <class T>
struct CKind;

// The templates below are written once against these members: Name and ListName are the Python
// class names, Where is the place shown in errors, Section picks the change counter, and items
// gives the container. Map tells whether an element is found by key or by place.
template <>
struct CKind<CInstance>
{
	static constexpr const char *Name = "Instance";
	static constexpr const char *ListName = "InstanceList";
	static constexpr const char *Where = "instances";
	static constexpr ESection Section = SectionInstances;
	static constexpr bool Map = false;
	static std::vector<CInstance> &items(CInstanceGroup &g) { return g._Instances; }
};
template <>
struct CKind<CCluster>
{
	static constexpr const char *Name = "Cluster";
	static constexpr const char *ListName = "ClusterList";
	static constexpr const char *Where = "clusters";
	static constexpr ESection Section = SectionClusters;
	static constexpr bool Map = false;
	static std::vector<CCluster> &items(CInstanceGroup &g) { return g._Clusters; }
};
template <>
struct CKind<CPortal>
{
	static constexpr const char *Name = "Portal";
	static constexpr const char *ListName = "PortalList";
	static constexpr const char *Where = "portals";
	static constexpr ESection Section = SectionPortals;
	static constexpr bool Map = false;
	static std::vector<CPortal> &items(CInstanceGroup &g) { return g._Portals; }
};
template <>
struct CKind<CNamedPointLight>
{
	static constexpr const char *Name = "PointLight";
	static constexpr const char *ListName = "PointLightList";
	static constexpr const char *Where = "pointLights.lights";
	static constexpr ESection Section = SectionLights;
	static constexpr bool Map = false;
	static std::vector<CNamedPointLight> &items(CInstanceGroup &g) { return g._PointLights._Lights; }
};
template <>
struct CKind<CLightNameEntry>
{
	static constexpr const char *Name = "NameEntry";
	static constexpr const char *ListName = "NameTable";
	static constexpr const char *Where = "pointLights.nameTable";
	static constexpr ESection Section = SectionNameTable;
	// The key lives in the map and not in the entry, so the templates add it to the JSON form and
	// to the attributes as "key".
	static constexpr bool Map = true;
	static std::map<std::string, CLightNameEntry> &items(CInstanceGroup &g) { return g._PointLights._NameTable; }
};
template <>
struct CKind<CSurfaceGridSet>
{
	static constexpr const char *Name = "GridSet";
	static constexpr const char *ListName = "GridSetList";
	static constexpr const char *Where = "surfaceLighting.gridSets";
	static constexpr ESection Section = SectionGridSets;
	static constexpr bool Map = true;
	static CIGSurfaceLight::TGridSetMap &items(CInstanceGroup &g) { return g._SurfaceLighting._GridSets; }
};
// A grid is a value inside its grid set: it has no list of its own.
template <>
struct CKind<CSurfaceGrid>
{
	static constexpr const char *Name = "SurfaceGrid";
	// SectionCount is no section: the templates test for it to leave out the code that needs items
	// or Where, which this kind lacks.
	static constexpr ESection Section = SectionCount;
	static constexpr bool Map = false;
};

// A record: a view of its place in a group (Owner set), or a value of its
// own (Own set).
template <class T>
struct CRecord
{
	// Shared, so a view keeps the group's data alive even when the script has dropped the Group.
	GroupPtr Owner;
	size_t Index = 0;
	// The key of a map entry, a view's or its own.
	std::string Key;
	// The section's counter at the time the view was taken. valueOf compares it for sections kept
	// in vectors; a map entry is looked up by Key instead.
	uint64_t Generation = 0;
	// Copying a CRecord copies this pointer, so both copies would stand for one value; ownCopy
	// makes a separate value.
	std::shared_ptr<T> Own;
	// A cluster of its own: the portal indices its group's link table would
	// hold.
	std::vector<uint32_t> Portals;

	// A new value as T's constructor leaves it, with no group behind it.
	static CRecord standalone()
	{
		CRecord r;
		r.Own = std::make_shared<T>();
		return r;
	}
};

template <class T>
struct CList;
template <class T>
struct CListIterator;
struct CPointLightSetView;
struct CSurfaceLightingView;

} // namespace

} // namespace BRINDLE_PY

namespace pybind11 {
namespace detail {
template <class T>
class type_caster<BRINDLE_PY::CRecord<T>> : public BRINDLE_PY::CInitializedCaster<BRINDLE_PY::CRecord<T>>
{
};
template <class T>
class type_caster<BRINDLE_PY::CList<T>> : public BRINDLE_PY::CInitializedCaster<BRINDLE_PY::CList<T>>
{
};
template <class T>
class type_caster<BRINDLE_PY::CListIterator<T>> : public BRINDLE_PY::CInitializedCaster<BRINDLE_PY::CListIterator<T>>
{
};
template <>
class type_caster<BRINDLE_PY::CPointLightSetView> : public BRINDLE_PY::CInitializedCaster<BRINDLE_PY::CPointLightSetView>
{
};
template <>
class type_caster<BRINDLE_PY::CSurfaceLightingView>
	: public BRINDLE_PY::CInitializedCaster<BRINDLE_PY::CSurfaceLightingView>
{
};
} // namespace detail
} // namespace pybind11

namespace BRINDLE_PY {

using namespace KV3D;

namespace {

template <class T>
std::string describe(const CRecord<T> &r)
{
	// Gives texts such as instances[3] or pointLights.nameTable['a']. The test for a grid comes
	// first because its kind has no Where to print.
	if constexpr (CKind<T>::Section == SectionCount)
		return CKind<T>::Name;
	else if constexpr (CKind<T>::Map)
		return std::string(CKind<T>::Where) + "[" + py::repr(stringToPython(r.Key)).template cast<std::string>() + "]";
	else
		return std::string(CKind<T>::Where) + "[" + std::to_string(r.Index) + "]";
}

// The record a view or a value stands for.
template <class T>
T &valueOf(const CRecord<T> &r)
{
	// A grid has no place of its own in a group.
	if (r.Own || CKind<T>::Section == SectionCount)
		return *r.Own;
	if constexpr (CKind<T>::Map)
	{
		auto &items = CKind<T>::items(*r.Owner->Group);
		// Looking the key up anew lets a view outlive insertions and removals of other entries. It
		// fails once its own entry is removed or renamed through another view.
		auto it = items.find(r.Key);
		if (it == items.end())
			raise(PyExc_IndexError, std::string(CKind<T>::Name) + ": the entry " + describe(r) +
			                            " was removed from its group");
		return it->second;
	}
	else if constexpr (CKind<T>::Section == SectionCount)
		return *r.Own;
	else
	{
		auto &items = CKind<T>::items(*r.Owner->Group);
		// The counter is needed beside the range test. With a view of instances[2] out of five,
		// deleting instances[0] leaves index 2 in range but on another instance; the counter went
		// up, so the view is refused.
		if (r.Generation != r.Owner->Generation[CKind<T>::Section] || r.Index >= items.size())
			raise(PyExc_IndexError, std::string(CKind<T>::Name) + ": " + describe(r) +
			                            " is out of date: its list had elements inserted or removed since; take it "
			                            "from the list again");
		return items[r.Index];
	}
}

// The lock of a change to a record's group; none for a value of its own.
// Take it before reading what the change depends on (see lockForChange).
template <class T>
std::unique_lock<std::shared_timed_mutex> changing(const CRecord<T> &r)
{
	if (r.Owner && !r.Own)
		return lockForChange(*r.Owner);
	return {};
}

// The portal indices of every cluster of a group, and the links made again
// from them: each cluster lists its portals, each portal records the first
// two clusters that list it, as a reader makes them.
std::vector<std::vector<uint32_t>> linkIndices(const CInstanceGroup &g)
{
	std::vector<std::vector<uint32_t>> links;
	for (const CCluster &c : g._Clusters)
	{
		std::vector<uint32_t> list;
		// The index is the distance from the start of the portal vector, so a pointer to the third
		// portal gives 2. This holds only while the pointers aim into the current storage: callers
		// take the indices before they insert or erase.
		for (const CPortal *p : c._ClusterPortals)
			list.push_back(static_cast<uint32_t>(p - g._Portals.data()));
		links.push_back(std::move(list));
	}
	return links;
}

// Rebuilds both directions from indices, with one list in links for each cluster. It is run after
// clusters or portals have moved in memory, since the stored pointers then no longer fit.
void setLinks(CInstanceGroup &g, const std::vector<std::vector<uint32_t>> &links)
{
	// Emptied before the clusters are visited, so that no portal keeps a pointer to a cluster that
	// moved or was removed.
	for (CPortal &p : g._Portals)
		p._PortalClusters[0] = p._PortalClusters[1] = nullptr;
	for (size_t i = 0; i < g._Clusters.size(); ++i)
	{
		CCluster &c = g._Clusters[i];
		c._ClusterPortals.clear();
		for (uint32_t k : links[i])
		{
			// The index is used unchecked: lists that come from a script pass checkPortals first,
			// the others come from linkIndices.
			CPortal &p = g._Portals[k];
			c._ClusterPortals.push_back(&p);
			p.setCluster(&c);
		}
	}
}

void checkPortals(const CInstanceGroup &g, const std::vector<uint32_t> &portals, const std::string &what)
{
	for (uint32_t k : portals)
	{
		// With three portals, 0 to 2 pass and 3 is refused; in a group without portals any index
		// is refused.
		if (k >= g._Portals.size())
			raise(PyExc_ValueError, what + ": portal " + std::to_string(k) + " is past the last portal (" +
			                            std::to_string(g._Portals.size()) + " portals)");
	}
}

template <class T>
std::vector<uint32_t> portalsOf(const CRecord<T> &r)
{
	if constexpr (std::is_same_v<T, CCluster>)
	{
		if (r.Own)
			return r.Portals;
		// Indexes without a check of the view, so callers run valueOf on the record first. For
		// kinds other than a cluster the result is empty.
		return linkIndices(*r.Owner->Group)[r.Index];
	}
	return {};
}

template <class T>
void assignRecord(T &to, const T &from)
{
	if constexpr (std::is_same_v<T, CCluster>)
	{
		// The group's links stay as they are.
		std::vector<CPortal *> portals = to._ClusterPortals;
		to = from;
		to._ClusterPortals = portals;
	}
	else if constexpr (std::is_same_v<T, CPortal>)
	{
		// So do the clusters a portal of the group records.
		CCluster *clusters[2] = {to._PortalClusters[0], to._PortalClusters[1]};
		to = from;
		to._PortalClusters[0] = clusters[0];
		to._PortalClusters[1] = clusters[1];
	}
	else
		to = from;
}

template <class T>
void setPortals(CRecord<T> &r, const std::vector<uint32_t> &portals, const std::string &what)
{
	if constexpr (std::is_same_v<T, CCluster>)
	{
		if (r.Own)
		{
			// A value of its own has no group to compare with, so the indices are only stored;
			// insertAt checks them when the cluster enters a group.
			r.Portals = portals;
			return;
		}
		CInstanceGroup &g = *r.Owner->Group;
		// Called for its check alone: a view that is out of date raises here, before links is
		// indexed with its place.
		valueOf(r);
		checkPortals(g, portals, what);
		auto links = linkIndices(g);
		// One cluster's list changes, but all links are made again, because a portal's two
		// clusters depend on the lists of every cluster.
		links[r.Index] = portals;
		setLinks(g, links);
	}
}

// Portal indices given other than as a plain list of ints, read as the
// form reads a cluster's "portals".
std::vector<uint32_t> portalIndicesFromJson(const json &j, const std::string &what)
{
	std::vector<uint32_t> out;
	try
	{
		if (!j.is_array())
			KVIG::typeError(j, std::string("must be an array, but is ") + j.type_name());
		for (const json &e : j)
			out.push_back(static_cast<uint32_t>(KVIG::integer(e, 0, UINT32_MAX)));
	}
	catch (const json::exception &e)
	{
		raiseValueError(e, what);
	}
	return out;
}

std::vector<uint32_t> portalIndicesFromPython(py::handle value, const std::string &what)
{
	using Indices = CSequenceCodec<std::vector<uint32_t>, uint32_t>;
	Indices::Value v;
	if (Indices::fast(value.ptr(), v, what))
		return v;
	return portalIndicesFromJson(valueToJson(value, what), what);
}

// A map entry's key given other than as a str or bytes, read as the form
// reads "key".
std::string keyFromPython(py::handle value, const std::string &what)
{
	std::string key;
	if (CCodec<std::string>::fast(value.ptr(), key, what))
		return key;
	const json j = valueToJson(value, what);
	try
	{
		return KVIG::stringFromJson(j);
	}
	catch (const json::exception &e)
	{
		raiseValueError(e, what);
	}
}

// Puts the value of a whole record (and a map entry's key, a cluster's
// portals) in the place of r, under the lock of its group (changing); the
// values were checked before, but for what depends on the group: the
// portals past its last and a key in the table already.
template <class T>
void assignLocked(CRecord<T> &r, const T &value, const std::string &key, const std::vector<uint32_t> *portals,
                  const std::string &what)
{
	if (portals != nullptr && r.Owner && !r.Own)
		checkPortals(*r.Owner->Group, *portals, what);
	T &to = valueOf(r);
	if constexpr (CKind<T>::Map)
	{
		if (!r.Own)
		{
			auto &items = CKind<T>::items(*r.Owner->Group);
			if (key != r.Key && items.count(key) != 0)
				raise(PyExc_ValueError, what + ": the key " + py::repr(stringToPython(key)).template cast<std::string>() +
				                            " is in the table already");
			// The entry's stored form follows it to its new key, and keeps
			// what of it its new grids still have.
			CFormMove form(*r.Owner, CKind<T>::Section);
			if (key != r.Key)
			{
				auto node = items.extract(r.Key);
				node.key() = key;
				items.insert(std::move(node));
				r.Owner->Generation[CKind<T>::Section]++;
			}
			if (&value != &items.find(key)->second)
				assignRecord(items.find(key)->second, value);
			form.done(r.Key, key);
		}
		else if (&to != &value)
			assignRecord(to, value);
		r.Key = key;
	}
	else
	{
		assignRecord(to, value);
		if (r.Owner && !r.Own)
			dropFalseBools(*r.Owner, &to, sizeof(T));
	}
	if (portals != nullptr)
		setPortals(r, *portals, what);
}

// One attribute of a record class: reads and writes a record's value, and
// gives its JSON value and its equality for the record's.
template <class T>
struct CAttr
{
	std::string Name;
	std::function<py::object(const CRecord<T> &)> Get;
	std::function<void(CRecord<T> &, py::handle)> Set;
	std::function<json(const CRecord<T> &)> Json;
	std::function<bool(const CRecord<T> &, const CRecord<T> &)> Equal;
};

// A value that is not plainly of its field's type, read by codec C from its
// JSON value as the member name of a record's fields: the errors name the
// value's pointer in the record.
template <class C>
void readJsonValue(const char *name, json &&j, typename C::Value &out, const std::string &what)
{
	json fields = json::object();
	json &value = fields[name];
	value = std::move(j);
	const KVIG::CJsonRoot root(fields);
	try
	{
		C::fromJson(value, out);
	}
	catch (const json::exception &e)
	{
		raiseValueError(e, what);
	}
}

// The attribute name on the field that access gives of a record, through
// codec C; after runs once the field has its new value (for what the
// record derives from it).
template <class T, class C, class Access>
CAttr<T> fieldAttr(const char *name, Access access, void (*after)(T &) = nullptr)
{
	const std::string what = std::string(CKind<T>::Name) + "." + name;
	CAttr<T> a;
	a.Name = name;
	a.Get = [access](const CRecord<T> &r) { return C::toPython(access(valueOf(r))); };
	a.Set = [name, what, access, after](CRecord<T> &r, py::handle value) {
		typename C::Value v{};
		const bool plain = C::fast(value.ptr(), v, what);
		// The conversion first (it may run Python code), then the record
		// as it is once the group is ours.
		json j;
		if (!plain)
			j = valueToJson(value, what);
		auto lock = changing(r);
		T &to = valueOf(r);
		if (!plain)
			readJsonValue<C>(name, std::move(j), v, what);
		auto &field = access(to);
		C::put(field, std::move(v));
		if (after != nullptr)
			after(to);
		// A bool now false loses its stored byte.
		if constexpr (C::HasBool)
		{
			if (r.Owner && !r.Own)
				dropFalseBools(*r.Owner, &field, sizeof field);
		}
	};
	a.Json = [access](const CRecord<T> &r) { return C::toJson(access(valueOf(r))); };
	a.Equal = [access](const CRecord<T> &x, const CRecord<T> &y) {
		return C::equal(access(valueOf(x)), access(valueOf(y)));
	};
	return a;
}

// Fields of a record that the form keeps as one array.
struct CLightValues : CMembers<CInstance, uint8_t, 4>
{
	static constexpr size_t Order[N] = {3, 0, 1, 2};
	static uint8_t &at(CInstance &i, size_t k)
	{
		return k == 0 ? i.LightValue0 : k == 1 ? i.LightValue1 : k == 2 ? i.LightValue2 : i.LightValue3;
	}
};
struct CLightFlags : CMembers<CInstance, bool, 3>
{
	static constexpr size_t Order[N] = {1, 0, 2};
	static bool &at(CInstance &i, size_t k) { return k == 0 ? i.LightFlag0 : k == 1 ? i.LightFlag1 : i.LightFlag2; }
};
struct CClusterFlags : CMembers<CCluster, bool, 2>
{
	static constexpr size_t Order[N] = {0, 1};
	static bool &at(CCluster &c, size_t k) { return k == 0 ? c._ClusterFlag0 : c._ClusterFlag1; }
};
struct CSpotAngles : CMembers<CNamedPointLight, float, 2>
{
	static constexpr size_t Order[N] = {0, 1};
	static float &at(CNamedPointLight &l, size_t k) { return k == 0 ? l._SpotAngleBegin : l._SpotAngleEnd; }
};
struct CAttenuation : CMembers<CNamedPointLight, float, 2>
{
	static constexpr size_t Order[N] = {0, 1};
	static float &at(CNamedPointLight &l, size_t k) { return k == 0 ? l._AttenuationBegin : l._AttenuationEnd; }
};
struct COrigin : CMembers<CSurfaceGrid, float, 2>
{
	static constexpr size_t Order[N] = {0, 1};
	static float &at(CSurfaceGrid &g, size_t k) { return k == 0 ? g.OriginX : g.OriginY; }
};

// The field of a record by a member pointer; the record itself for the
// fields kept as one array.
template <class T, class V>
auto member(V T::*m)
{
	return [m](T &t) -> V & { return t.*m; };
}
template <class T>
T &whole(T &t)
{
	return t;
}

// A map entry's key: first of its attributes.
template <class T>
CAttr<T> keyAttr()
{
	const std::string what = std::string(CKind<T>::Name) + ".key";
	CAttr<T> a;
	a.Name = "key";
	a.Get = [](const CRecord<T> &r) { return stringToPython(r.Key); };
	a.Set = [what](CRecord<T> &r, py::handle value) {
		const std::string key = keyFromPython(value, what);
		auto lock = changing(r);
		assignLocked(r, valueOf(r), key, nullptr, what);
	};
	a.Json = [](const CRecord<T> &r) { return KVIG::stringToJson(r.Key); };
	a.Equal = [](const CRecord<T> &x, const CRecord<T> &y) { return x.Key == y.Key; };
	return a;
}

std::vector<CAttr<CInstance>> instanceAttributes()
{
	using I = CInstance;
	std::vector<CAttr<I>> t = {
		fieldAttr<I, CFixedCodec<CLightValues>>("lightValues", whole<I>),
		fieldAttr<I, CFixedCodec<CLightFlags>>("lightFlags", whole<I>),
		fieldAttr<I, CCodec<std::string>>("name", member(&I::InstanceName)),
		fieldAttr<I, CCodec<bool>>("flag", member(&I::InstanceFlag)),
		fieldAttr<I, CSequenceCodec<std::vector<uint32_t>, uint32_t>>("clusters", member(&I::ClusterIndices)),
		fieldAttr<I, CCodec<std::string>>("shape", member(&I::ShapeName)),
		fieldAttr<I, CCodec<KVMISC::CVector>>("position", member(&I::Position)),
		fieldAttr<I, CCodec<KVMISC::CQuat>>("rotation", member(&I::Rotation)),
		fieldAttr<I, CCodec<KVMISC::CVector>>("scale", member(&I::Scale)),
		fieldAttr<I, CCodec<int32_t>>("parent", member(&I::ParentIndex)),
	};
	// The placement, the shape and the parent keep their own checks, which
	// read any sequence of numbers and any integer.
	auto replace = [&t](const char *name, std::function<void(CRecord<I> &, py::handle)> set) {
		for (CAttr<I> &a : t)
		{
			if (a.Name == name)
				a.Set = std::move(set);
		}
	};
	replace("shape", [](CRecord<I> &r, py::handle v) {
		std::string s = stringFromPython(v, "Instance.shape");
		auto lock = changing(r);
		valueOf(r).ShapeName = std::move(s);
	});
	auto vector = [&replace](const char *name, KVMISC::CVector I::*m) {
		const std::string what = std::string("Instance.") + name;
		replace(name, [m, what](CRecord<I> &r, py::handle v) {
			float f[3];
			floatsFromPython(v, f, 3, what);
			auto lock = changing(r);
			(valueOf(r).*m) = KVMISC::CVector(f[0], f[1], f[2]);
		});
	};
	vector("position", &I::Position);
	vector("scale", &I::Scale);
	replace("rotation", [](CRecord<I> &r, py::handle v) {
		float f[4];
		floatsFromPython(v, f, 4, "Instance.rotation");
		auto lock = changing(r);
		valueOf(r).Rotation = KVMISC::CQuat(f[0], f[1], f[2], f[3]);
	});
	replace("parent", [](CRecord<I> &r, py::handle v) {
		if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
			raise(PyExc_TypeError, std::string("Instance.parent: must be an integer, not ") + Py_TYPE(v.ptr())->tp_name);
		int overflow = 0;
		PyObject *number = PyNumber_Index(v.ptr());
		if (number == nullptr)
			throw py::error_already_set();
		py::object index = py::reinterpret_steal<py::object>(number);
		const long long p = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
		if (overflow != 0 || p < INT32_MIN || p > INT32_MAX)
			raise(PyExc_ValueError, "Instance.parent: " + py::str(v).cast<std::string>() + " is out of range " +
			                            std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX));
		auto lock = changing(r);
		valueOf(r).ParentIndex = static_cast<int32_t>(p);
	});
	return t;
}

std::vector<CAttr<CCluster>> clusterAttributes()
{
	using C = CCluster;
	CAttr<C> portals;
	portals.Name = "portals";
	portals.Get = [](const CRecord<C> &r) -> py::object { return py::cast(portalsOf(r)); };
	portals.Set = [](CRecord<C> &r, py::handle value) {
		const std::vector<uint32_t> list = portalIndicesFromPython(value, "Cluster.portals");
		auto lock = changing(r);
		valueOf(r);
		setPortals(r, list, "Cluster.portals");
	};
	portals.Json = [](const CRecord<C> &r) { return json(portalsOf(r)); };
	portals.Equal = [](const CRecord<C> &x, const CRecord<C> &y) { return portalsOf(x) == portalsOf(y); };
	// The working copies follow the stored volume and box, as a reader sets
	// them.
	return {
		fieldAttr<C, CCodec<std::string>>("name", member(&C::_Name)),
		fieldAttr<C, CSequenceCodec<std::vector<CPlane>, CPlane>>(
			"volume", member(&C::_Volume), [](C &c) { c._WorkingVolume = c._Volume; }),
		fieldAttr<C, CCodec<CBBox>>("box", member(&C::_BBox), [](C &c) { c._WorkingBBox = c._BBox; }),
		fieldAttr<C, CFixedCodec<CClusterFlags>>("flags", whole<C>),
		std::move(portals),
	};
}

std::vector<CAttr<CPortal>> portalAttributes()
{
	using P = CPortal;
	return {
		fieldAttr<P, CSequenceCodec<std::vector<KVMISC::CVector>, KVMISC::CVector>>(
			"polygon", member(&P::_Polygon), [](P &p) { p._WorkingPolygon = p._Polygon; }),
		fieldAttr<P, CCodec<std::string>>("name", member(&P::_Name)),
	};
}

std::vector<CAttr<CNamedPointLight>> lightAttributes()
{
	using L = CNamedPointLight;
	// The attenuation coefficients and the spot values follow their
	// parameters, as a reader derives them.
	auto spot = [](L &l) { l.computeSpot(); };
	auto attenuation = [](L &l) { l.computeAttenuation(); };
	return {
		fieldAttr<L, CCodec<int32_t>>("type", member<L, int32_t>(&L::_Type)),
		fieldAttr<L, CCodec<KVMISC::CVector>>("spotDirection", member<L, KVMISC::CVector>(&L::_SpotDirection)),
		fieldAttr<L, CFixedCodec<CSpotAngles>>("spotAngles", whole<L>, spot),
		fieldAttr<L, CCodec<KVMISC::CVector>>("position", member<L, KVMISC::CVector>(&L::_Position)),
		fieldAttr<L, CCodec<KVMISC::CRGBA>>("ambient", member<L, KVMISC::CRGBA>(&L::_AmbientColor)),
		fieldAttr<L, CCodec<KVMISC::CRGBA>>("diffuse", member<L, KVMISC::CRGBA>(&L::_DiffuseColor)),
		fieldAttr<L, CCodec<KVMISC::CRGBA>>("specular", member<L, KVMISC::CRGBA>(&L::_SpecularColor)),
		fieldAttr<L, CFixedCodec<CAttenuation>>("attenuation", whole<L>, attenuation),
		fieldAttr<L, CCodec<std::string>>("name", member(&L::_Name)),
		fieldAttr<L, CCodec<KVMISC::CRGBA>>("initialAmbient", member(&L::_InitialAmbient)),
		fieldAttr<L, CCodec<KVMISC::CRGBA>>("initialDiffuse", member(&L::_InitialDiffuse)),
		fieldAttr<L, CCodec<KVMISC::CRGBA>>("initialSpecular", member(&L::_InitialSpecular)),
	};
}

std::vector<CAttr<CLightNameEntry>> nameEntryAttributes()
{
	using E = CLightNameEntry;
	return {
		keyAttr<E>(),
		fieldAttr<E, CCodec<uint32_t>>("first", member(&E::First)),
		fieldAttr<E, CCodec<uint32_t>>("second", member(&E::Second)),
	};
}

std::vector<CAttr<CSurfaceGrid>> gridAttributes()
{
	using G = CSurfaceGrid;
	return {
		fieldAttr<G, CFixedCodec<COrigin>>("origin", whole<G>),
		fieldAttr<G, CCodec<uint32_t>>("width", member(&G::Width)),
		fieldAttr<G, CCodec<uint32_t>>("height", member(&G::Height)),
		fieldAttr<G, CSequenceCodec<KVMISC::CObjectArray<CSurfaceCell, false>, CSurfaceCell>>(
			"cells", member(&G::Cells)),
	};
}

template <class T>
std::vector<CAttr<T>> &attributeTable();

// A grid set's grids as SurfaceGrid values, and back from any sequence of
// them.
std::vector<CAttr<CSurfaceGridSet>> gridSetAttributes()
{
	using S = CSurfaceGridSet;
	CAttr<S> grids;
	grids.Name = "grids";
	grids.Get = [](const CRecord<S> &r) -> py::object {
		const S &set = valueOf(r);
		py::list out(set.Grids.size());
		for (uint32_t i = 0; i < set.Grids.size(); ++i)
		{
			CRecord<CSurfaceGrid> grid = CRecord<CSurfaceGrid>::standalone();
			*grid.Own = set.Grids[i];
			PyList_SET_ITEM(out.ptr(), i, newObject(std::move(grid)).release().ptr());
		}
		return std::move(out);
	};
	grids.Set = [](CRecord<S> &r, py::handle v) {
		// Each grid as it is when the sequence gives it.
		std::vector<CSurfaceGrid> given;
		for (auto item : v)
		{
			if (!py::isinstance<CRecord<CSurfaceGrid>>(item))
				raise(PyExc_TypeError, std::string("GridSet.grids: must hold SurfaceGrid records, not ") +
				                           Py_TYPE(item.ptr())->tp_name);
			given.push_back(valueOf(item.cast<const CRecord<CSurfaceGrid> &>()));
		}
		auto lock = changing(r);
		S value;
		value.Grids.resize(static_cast<uint32_t>(given.size()));
		for (size_t i = 0; i < given.size(); ++i)
			value.Grids[static_cast<uint32_t>(i)] = std::move(given[i]);
		valueOf(r);
		assignLocked(r, value, r.Key, nullptr, "GridSet.grids");
	};
	grids.Json = [](const CRecord<S> &r) {
		const S &set = valueOf(r);
		json out = json::array();
		for (uint32_t i = 0; i < set.Grids.size(); ++i)
		{
			json grid = json::object();
			CRecord<CSurfaceGrid> view = CRecord<CSurfaceGrid>::standalone();
			*view.Own = set.Grids[i];
			for (const CAttr<CSurfaceGrid> &a : attributeTable<CSurfaceGrid>())
				grid[a.Name] = a.Json(view);
			out.push_back(std::move(grid));
		}
		return out;
	};
	grids.Equal = [](const CRecord<S> &x, const CRecord<S> &y) {
		const S &a = valueOf(x), &b = valueOf(y);
		if (a.Grids.size() != b.Grids.size())
			return false;
		CRecord<CSurfaceGrid> p = CRecord<CSurfaceGrid>::standalone(), q = CRecord<CSurfaceGrid>::standalone();
		for (uint32_t i = 0; i < a.Grids.size(); ++i)
		{
			*p.Own = a.Grids[i];
			*q.Own = b.Grids[i];
			for (const CAttr<CSurfaceGrid> &attr : attributeTable<CSurfaceGrid>())
			{
				if (!attr.Equal(p, q))
					return false;
			}
		}
		return true;
	};
	return {keyAttr<S>(), std::move(grids)};
}

// The attributes of each record kind, in the order of the record's JSON
// form: the top-level names of its field list (a map entry's key first, a
// cluster's portals last), which the table is checked against once.
template <class T>
std::vector<CAttr<T>> &attributeTable()
{
	static std::vector<CAttr<T>> table = [] {
		std::vector<CAttr<T>> t;
		if constexpr (std::is_same_v<T, CInstance>)
			t = instanceAttributes();
		else if constexpr (std::is_same_v<T, CCluster>)
			t = clusterAttributes();
		else if constexpr (std::is_same_v<T, CPortal>)
			t = portalAttributes();
		else if constexpr (std::is_same_v<T, CNamedPointLight>)
			t = lightAttributes();
		else if constexpr (std::is_same_v<T, CLightNameEntry>)
			t = nameEntryAttributes();
		else if constexpr (std::is_same_v<T, CSurfaceGridSet>)
			t = gridSetAttributes();
		else
			t = gridAttributes();
		std::vector<CAttribute> names = attributesOf(KVMISC::fieldsOf<T>());
		if constexpr (CKind<T>::Map)
			names.insert(names.begin(), CAttribute{"key", false, true});
		if constexpr (std::is_same_v<T, CCluster>)
			names.push_back(CAttribute{"portals", true, false});
		bool same = names.size() == t.size();
		for (size_t i = 0; same && i < t.size(); ++i)
			same = names[i].Name == t[i].Name;
		if (!same)
			throw std::logic_error(std::string(CKind<T>::Name) + ": the attributes are not the record's fields");
		return t;
	}();
	return table;
}

// The JSON form of a record (docs/ig-json.md): its attributes' values.
template <class T>
json recordToJson(const CRecord<T> &r)
{
	json out = json::object();
	for (const CAttr<T> &a : attributeTable<T>())
		out[a.Name] = a.Json(r);
	return out;
}

template <class T>
bool sameRecord(const CRecord<T> &x, const CRecord<T> &y)
{
	for (const CAttr<T> &a : attributeTable<T>())
	{
		if (!a.Equal(x, y))
			return false;
	}
	return true;
}
template <class T>
std::string recordRepr(const CRecord<T> &r)
{
	std::string out = std::string(CKind<T>::Name) + "(";
	bool first = true;
	for (const CAttr<T> &a : attributeTable<T>())
	{
		out += (first ? "" : ", ") + a.Name + "=" + py::repr(a.Get(r)).template cast<std::string>();
		first = false;
	}
	return out + ")";
}

// A record of its own with the value of record (a copy of a view).
template <class T>
CRecord<T> ownCopy(const CRecord<T> &r)
{
	CRecord<T> copy = CRecord<T>::standalone();
	// For a view this raises when it is out of date, which also covers the call of portalsOf
	// below.
	assignRecord(*copy.Own, valueOf(r));
	copy.Key = r.Key;
	if constexpr (std::is_same_v<T, CCluster>)
		copy.Portals = portalsOf(r);
	return copy;
}

template <class T>
py::class_<CRecord<T>> bindRecord(py::module_ &m, const char *doc)
{
	py::class_<CRecord<T>> cls(m, CKind<T>::Name, doc);
	cls.def(py::init([](py::kwargs kwargs) {
		CRecord<T> r = CRecord<T>::standalone();
		// As in the JSON form: an instance nobody placed under another has
		// no parent, where the constructed record's would be instance 0.
		if constexpr (std::is_same_v<T, CInstance>)
			r.Own->ParentIndex = -1;
		for (auto item : kwargs)
		{
			const std::string name = item.first.cast<std::string>();
			bool known = false;
			for (const CAttr<T> &a : attributeTable<T>())
			{
				if (a.Name == name)
				{
					a.Set(r, item.second);
					known = true;
				}
			}
			if (!known)
				raise(PyExc_TypeError, std::string(CKind<T>::Name) + "() got an unexpected keyword argument '" +
				                           name + "'");
		}
		return r;
	}));
	// The attributes are descriptors of the C API, called without the
	// dispatch of a bound function: they are read once per element.
	for (CAttr<T> &a : attributeTable<T>())
	{
		PyGetSetDef *def = new PyGetSetDef{}; // lives as long as the class
		def->name = a.Name.c_str();
		def->closure = &a;
		def->get = [](PyObject *self, void *closure) -> PyObject * {
			return guarded([&] {
				return static_cast<CAttr<T> *>(closure)->Get(selfOf<CRecord<T>>(self)).release().ptr();
			});
		};
		def->set = [](PyObject *self, PyObject *value, void *closure) -> int {
			PyObject *ok = guarded([&]() -> PyObject * {
				CAttr<T> &attr = *static_cast<CAttr<T> *>(closure);
				if (value == nullptr)
					raise(PyExc_AttributeError, std::string(CKind<T>::Name) + "." + attr.Name + " cannot be deleted");
				attr.Set(selfOf<CRecord<T>>(self), value);
				return Py_None;
			});
			return ok == nullptr ? -1 : 0;
		};
		PyObject *descriptor = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
		if (descriptor == nullptr)
			throw py::error_already_set();
		py::setattr(cls, def->name, py::reinterpret_steal<py::object>(descriptor));
	}
	cls.def(
		"__eq__", [](const CRecord<T> &a, const CRecord<T> &b) { return sameRecord(a, b); },
		py::is_operator());
	cls.def("__repr__", &recordRepr<T>);
	cls.def(
		"to_json", [](const CRecord<T> &r) { return jsonToPython(recordToJson(r)); },
		"The record's JSON form (docs/ig-json.md) as Python values.");
	cls.def("copy", &ownCopy<T>, "A record of its own with the same values.");
	cls.def("__copy__", &ownCopy<T>);
	cls.def("__deepcopy__", [](const CRecord<T> &r, py::handle) { return ownCopy(r); });
	cls.attr("__hash__") = py::none();
	return cls;
}

// The list of a section of a group.
template <class T>
struct CList
{
	GroupPtr Owner;
};

template <class T>
size_t sectionSize(const CList<T> &l)
{
	return CKind<T>::items(*l.Owner->Group).size();
}

size_t normalIndex(py::ssize_t i, size_t size)
{
	const py::ssize_t n = static_cast<py::ssize_t>(size);
	// Counts from the end as Python does: with five elements -1 becomes 4, while -6 becomes -1 and
	// is refused. An empty list refuses every index.
	if (i < 0)
		i += n;
	if (i < 0 || i >= n)
		raise(PyExc_IndexError, "list index out of range");
	return static_cast<size_t>(i);
}

template <class T>
CRecord<T> viewAt(const CList<T> &l, size_t i)
{
	CRecord<T> r;
	r.Owner = l.Owner;
	r.Index = i;
	// Copied now, so that a later change of the counter shows. Callers that have just changed the
	// list call moved first, or the new view would be out of date at once.
	r.Generation = l.Owner->Generation[CKind<T>::Section];
	if constexpr (CKind<T>::Map)
	{
		auto &items = CKind<T>::items(*l.Owner->Group);
		// A map has no places, so the key is reached by stepping i entries from the start; i must
		// be below the size.
		r.Key = std::next(items.begin(), static_cast<std::ptrdiff_t>(i))->first;
	}
	return r;
}

// Records taken from the list before this change lose their place.
template <class T>
void moved(const CList<T> &l)
{
	l.Owner->Generation[CKind<T>::Section]++;
}

// Puts a copy of record at place i of a vector section (i == size appends),
// with a cluster's portals, under the group's lock (lockForChange); record
// stays as it was: a value of its own is not tied to the group.
template <class T>
void insertAt(CList<T> &l, size_t i, const CRecord<T> &record, const char *operation = "insert")
{
	const std::string what = std::string(CKind<T>::ListName) + "." + operation;
	CInstanceGroup &g = *l.Owner->Group;
	T value;
	assignRecord(value, valueOf(record));
	std::vector<uint32_t> portals = portalsOf(record);
	if constexpr (std::is_same_v<T, CCluster>)
		checkPortals(g, portals, what);
	auto &items = CKind<T>::items(g);
	{
		CFormMove form(*l.Owner, CKind<T>::Section);
		std::vector<size_t> place(form.active() ? items.size() : 0);
		for (size_t k = 0; k < place.size(); ++k)
			place[k] = k < i ? k : k + 1;
		if constexpr (std::is_same_v<T, CCluster> || std::is_same_v<T, CPortal>)
		{
			auto links = linkIndices(g);
			items.insert(items.begin() + static_cast<std::ptrdiff_t>(i), value);
			if constexpr (std::is_same_v<T, CCluster>)
				links.insert(links.begin() + static_cast<std::ptrdiff_t>(i), portals);
			else
			{
				for (auto &list : links)
					for (uint32_t &k : list)
						k += k >= i ? 1 : 0;
			}
			setLinks(g, links);
		}
		else
			items.insert(items.begin() + static_cast<std::ptrdiff_t>(i), std::move(value));
		form.done(place);
	}
	if (i + 1 != items.size())
		moved(l);
}

// Removes the elements at the given places (each once) in one pass, under
// the group's lock (lockForChange); the clusters' portal lists follow (a
// removed portal leaves the clusters that listed it), and so does the
// stored form of the records kept.
template <class T>
void eraseAll(CList<T> &l, const std::vector<size_t> &places)
{
	CInstanceGroup &g = *l.Owner->Group;
	auto &items = CKind<T>::items(g);
	std::vector<bool> removed(items.size(), false);
	for (size_t i : places)
		removed[i] = true;
	CFormMove form(*l.Owner, CKind<T>::Section);
	if constexpr (CKind<T>::Map)
	{
		size_t i = 0;
		for (auto it = items.begin(); it != items.end(); ++i)
			it = removed[i] ? items.erase(it) : std::next(it);
		form.done();
	}
	else
	{
		std::vector<std::vector<uint32_t>> links;
		if constexpr (std::is_same_v<T, CCluster> || std::is_same_v<T, CPortal>)
			links = linkIndices(g);
		// The new place of each element kept.
		std::vector<uint32_t> place(items.size(), UINT32_MAX);
		size_t kept = 0;
		for (size_t i = 0; i < items.size(); ++i)
		{
			if (removed[i])
				continue;
			if (kept != i)
				items[kept] = std::move(items[i]);
			place[i] = static_cast<uint32_t>(kept++);
		}
		items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
		if (form.active())
		{
			std::vector<size_t> newPlace(place.size(), CFormMove::Removed);
			for (size_t i = 0; i < place.size(); ++i)
				newPlace[i] = place[i] != UINT32_MAX ? place[i] : CFormMove::Removed;
			form.done(newPlace);
		}
		if constexpr (std::is_same_v<T, CCluster>)
		{
			size_t k = 0;
			for (size_t i = 0; i < links.size(); ++i)
			{
				if (removed[i])
					continue;
				if (k != i)
					links[k] = std::move(links[i]);
				++k;
			}
			links.resize(k);
			setLinks(g, links);
		}
		if constexpr (std::is_same_v<T, CPortal>)
		{
			for (auto &list : links)
			{
				std::vector<uint32_t> left;
				for (uint32_t k : list)
				{
					if (place[k] != UINT32_MAX)
						left.push_back(place[k]);
				}
				list = std::move(left);
			}
			setLinks(g, links);
		}
	}
	moved(l);
}

template <class T>
void eraseAt(CList<T> &l, size_t i)
{
	eraseAll(l, {i});
}

// Adds a copy of an entry to a map section, in key order, under the group's
// lock (lockForChange); a key already there is an error.
template <class T>
void addEntry(CList<T> &l, const CRecord<T> &record, const char *what)
{
	auto &items = CKind<T>::items(*l.Owner->Group);
	T value = valueOf(record);
	const std::string key = record.Key;
	if (items.count(key) != 0)
		raise(PyExc_ValueError, std::string(what) + ": the key " + py::repr(stringToPython(key)).cast<std::string>() +
		                            " is in the table already");
	CFormMove form(*l.Owner, CKind<T>::Section);
	items.emplace(key, std::move(value));
	form.done();
	moved(l);
}

template <class T>
void appendRecord(CList<T> &l, const CRecord<T> &record)
{
	auto lock = lockForChange(*l.Owner);
	if constexpr (CKind<T>::Map)
		addEntry(l, record, (std::string(CKind<T>::ListName) + ".append").c_str());
	else
		insertAt(l, sectionSize(l), record, "append");
}

template <class T>
void setAt(CList<T> &l, py::ssize_t index, CRecord<T> &record)
{
	T value;
	assignRecord(value, valueOf(record));
	const std::vector<uint32_t> portals = portalsOf(record);
	const std::string key = record.Key;
	auto lock = lockForChange(*l.Owner);
	const size_t i = normalIndex(index, sectionSize(l));
	CRecord<T> view = viewAt(l, i);
	assignLocked(view, value, key, std::is_same_v<T, CCluster> ? &portals : nullptr,
	             std::string(CKind<T>::ListName) + "[" + std::to_string(i) + "]");
}

// The slice's indices, in the order the slice gives them.
std::vector<size_t> sliceIndices(const py::slice &s, size_t size)
{
	size_t start = 0, stop = 0, step = 0, length = 0;
	if (!s.compute(size, &start, &stop, &step, &length))
		throw py::error_already_set();
	std::vector<size_t> out;
	// A negative step is held as a large unsigned number, and the addition wraps to the right
	// place: for three elements reversed, start runs 2, 1, 0.
	for (size_t k = 0; k < length; ++k, start += step)
		out.push_back(start);
	return out;
}

template <class T>
struct CListIterator
{
	CList<T> List;
	size_t Next = 0;
};

// The arrays need NumPy, set up once at import.
void requireNumpy(const char *what)
{
	std::string reason;
	if (!numpyReady(&reason))
		raise(PyExc_ImportError, std::string(what) + " needs NumPy, which could not be imported: " + reason);
}

// The instance list's arrays: positions, rotations and scales as copies.
template <size_t N, class Get>
py::array_t<float> instanceArray(const CList<CInstance> &l, Get get)
{
	requireNumpy("InstanceList's arrays");
	const std::vector<CInstance> &items = l.Owner->Group->_Instances;
	py::array_t<float> out({static_cast<py::ssize_t>(items.size()), static_cast<py::ssize_t>(N)});
	float *data = out.mutable_data();
	{
		// With the interpreter lock held: no change can come between.
		for (const CInstance &inst : items)
		{
			get(inst, data);
			data += N;
		}
	}
	return out;
}

template <size_t N, class Put>
void setInstanceArray(CList<CInstance> &l, py::handle value, const char *what, Put put)
{
	requireNumpy(what);
	py::array_t<float, py::array::c_style | py::array::forcecast> a;
	try
	{
		a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
	}
	catch (const py::error_already_set &)
	{
		raise(PyExc_TypeError, std::string(what) + ": must be an array of numbers");
	}
	if (!a)
	{
		PyErr_Clear();
		raise(PyExc_TypeError, std::string(what) + ": must be an array of numbers");
	}
	auto lock = lockForChange(*l.Owner);
	std::vector<CInstance> &items = l.Owner->Group->_Instances;
	if (a.ndim() != 2 || static_cast<size_t>(a.shape(0)) != items.size() || a.shape(1) != static_cast<py::ssize_t>(N))
		raise(PyExc_ValueError, std::string(what) + ": must have the shape (" + std::to_string(items.size()) + ", " +
		                            std::to_string(N) + ")");
	const float *data = a.data();
	for (CInstance &inst : items)
	{
		put(inst, data);
		data += N;
	}
}

template <class T>
py::class_<CList<T>> bindList(py::module_ &m, const char *doc)
{
	using R = CRecord<T>;
	using L = CList<T>;
	using It = CListIterator<T>;
	const std::string iteratorName = std::string(CKind<T>::ListName) + "Iterator";
	py::class_<It>(m, iteratorName.c_str())
		.def("__iter__", [](It &it) -> It & { return it; })
		.def("__next__", [](py::handle self) {
			It &it = selfOf<It>(self);
			if (it.Next >= sectionSize(it.List))
				throw py::stop_iteration();
			return newObject(viewAt(it.List, it.Next++));
		});
	// A for loop calls the slot, here without the dispatch of a bound
	// function; the end is a null result without an error.
	PyTypeObject *iteratorType = reinterpret_cast<PyTypeObject *>(py::type::of<It>().ptr());
	iteratorType->tp_iternext = [](PyObject *self) -> PyObject * {
		return guarded([&]() -> PyObject * {
			It &it = selfOf<It>(self);
			if (it.Next >= sectionSize(it.List))
				return nullptr;
			return newObject(viewAt(it.List, it.Next++)).release().ptr();
		});
	};
	PyType_Modified(iteratorType);

	py::class_<L> cls(m, CKind<T>::ListName, doc);
	cls.def("__len__", &sectionSize<T>)
		.def("__getitem__",
	         [](py::handle self, py::ssize_t i) {
				 const L &l = selfOf<L>(self);
				 return newObject(viewAt(l, normalIndex(i, sectionSize(l))));
			 })
		.def("__getitem__",
	         [](const L &l, const py::slice &s) {
				 py::list out;
				 for (size_t i : sliceIndices(s, sectionSize(l)))
					 out.append(py::cast(viewAt(l, i)));
				 return out;
			 })
		.def("__setitem__", [](L &l, py::ssize_t i, R &r) { setAt(l, i, r); })
		.def("__delitem__",
	         [](L &l, py::ssize_t i) {
				 auto lock = lockForChange(*l.Owner);
				 eraseAt(l, normalIndex(i, sectionSize(l)));
			 })
		.def("__delitem__",
	         [](L &l, const py::slice &s) {
				 auto lock = lockForChange(*l.Owner);
				 eraseAll(l, sliceIndices(s, sectionSize(l)));
			 })
		.def("__iter__", [](const L &l) { return It{l, 0}; })
		.def("append", &appendRecord<T>, py::arg("record"),
	         "Adds a copy of record; record itself stays as it was.")
		.def(
			"extend",
			[](L &l, py::iterable records) {
				// Every element is checked to be a record before any is added.
				std::vector<py::object> all;
				for (auto item : records)
				{
					if (!py::isinstance<R>(item))
						raise(PyExc_TypeError, std::string(CKind<T>::ListName) + ".extend: must hold " +
						                           CKind<T>::Name + " records, not " + Py_TYPE(item.ptr())->tp_name);
					all.push_back(py::reinterpret_borrow<py::object>(item));
				}
				for (py::object &item : all)
					appendRecord(l, item.cast<R &>());
			},
			py::arg("records"))
		.def(
			"pop",
			[](L &l, py::ssize_t i) {
				auto lock = lockForChange(*l.Owner);
				const size_t k = normalIndex(i, sectionSize(l));
				R copy = ownCopy(viewAt(l, k));
				eraseAt(l, k);
				return copy;
			},
			py::arg("index") = -1)
		.def("clear",
	         [](L &l) {
				 auto lock = lockForChange(*l.Owner);
				 CFormMove form(*l.Owner, CKind<T>::Section);
				 if constexpr (CKind<T>::Map)
				 {
					 CKind<T>::items(*l.Owner->Group).clear();
					 form.done();
				 }
				 else
				 {
					 CKind<T>::items(*l.Owner->Group).clear();
					 form.done(std::vector<size_t>());
				 }
				 if constexpr (std::is_same_v<T, CPortal>)
				 {
					 for (CCluster &c : l.Owner->Group->_Clusters)
						 c._ClusterPortals.clear();
				 }
				 if constexpr (std::is_same_v<T, CCluster>)
				 {
					 for (CPortal &p : l.Owner->Group->_Portals)
						 p._PortalClusters[0] = p._PortalClusters[1] = nullptr;
				 }
				 moved(l);
			 })
		.def("__repr__", [](const L &l) {
			return std::string("<brindle.") + CKind<T>::ListName + " of " + std::to_string(sectionSize(l)) + " " +
			       CKind<T>::Name + ">";
		});
	if constexpr (!CKind<T>::Map)
		cls.def(
			"insert",
			[](L &l, py::ssize_t i, R &r) {
				auto lock = lockForChange(*l.Owner);
				const py::ssize_t n = static_cast<py::ssize_t>(sectionSize(l));
				if (i < 0)
					i = std::max<py::ssize_t>(0, i + n);
				insertAt(l, static_cast<size_t>(std::min(i, n)), r);
			},
			py::arg("index"), py::arg("record"));
	return cls;
}

struct CPointLightSetView
{
	GroupPtr Owner;
};
struct CSurfaceLightingView
{
	GroupPtr Owner;
};

} // namespace

void bindRecords(py::module_ &m)
{
	bindRecord<CInstance>(m, "A placed shape: shape file, placement, names, flags and lighting values.");
	bindRecord<CCluster>(m, "A cluster: a volume of the group's space, with the portals it sees through.");
	bindRecord<CPortal>(m, "A portal: the polygon through which two clusters see each other.");
	bindRecord<CNamedPointLight>(m, "A named point light of the group.");
	bindRecord<CLightNameEntry>(m, "An entry of the point lights' name table: a key and two values.");
	bindRecord<CSurfaceGridSet>(m, "A named set of surface lighting grids.");
	bindRecord<CSurfaceGrid>(m, "A surface lighting grid: origin, size and cells of four 8-bit values.");

	bindList<CInstance>(m, "The instances of a group, as a list of Instance views.")
		.def(
			"positions",
			[](const CList<CInstance> &l) {
				return instanceArray<3>(l, [](const CInstance &i, float *d) {
					d[0] = i.Position.x, d[1] = i.Position.y, d[2] = i.Position.z;
				});
			},
			"The positions as a new float32 array of shape (N, 3).")
		.def(
			"rotations",
			[](const CList<CInstance> &l) {
				return instanceArray<4>(l, [](const CInstance &i, float *d) {
					d[0] = i.Rotation.x, d[1] = i.Rotation.y, d[2] = i.Rotation.z, d[3] = i.Rotation.w;
				});
			},
			"The rotations (x, y, z, w) as a new float32 array of shape (N, 4).")
		.def(
			"scales",
			[](const CList<CInstance> &l) {
				return instanceArray<3>(
					l, [](const CInstance &i, float *d) { d[0] = i.Scale.x, d[1] = i.Scale.y, d[2] = i.Scale.z; });
			},
			"The scales as a new float32 array of shape (N, 3).")
		.def(
			"set_positions",
			[](CList<CInstance> &l, py::handle a) {
				setInstanceArray<3>(l, a, "InstanceList.set_positions", [](CInstance &i, const float *d) {
					i.Position = KVMISC::CVector(d[0], d[1], d[2]);
				});
			},
			py::arg("array"))
		.def(
			"set_rotations",
			[](CList<CInstance> &l, py::handle a) {
				setInstanceArray<4>(l, a, "InstanceList.set_rotations", [](CInstance &i, const float *d) {
					i.Rotation = KVMISC::CQuat(d[0], d[1], d[2], d[3]);
				});
			},
			py::arg("array"))
		.def(
			"set_scales",
			[](CList<CInstance> &l, py::handle a) {
				setInstanceArray<3>(l, a, "InstanceList.set_scales", [](CInstance &i, const float *d) {
					i.Scale = KVMISC::CVector(d[0], d[1], d[2]);
				});
			},
			py::arg("array"))
		.def(
			"shapes",
			[](const CList<CInstance> &l) {
				const std::vector<CInstance> &items = l.Owner->Group->_Instances;
				py::list out(items.size());
				for (size_t i = 0; i < items.size(); ++i)
					out[i] = stringToPython(items[i].ShapeName);
				return out;
			},
			"The shape names as a new list.");
	bindList<CCluster>(m, "The clusters of a group, as a list of Cluster views.");
	bindList<CPortal>(m, "The portals of a group, as a list of Portal views.");
	bindList<CNamedPointLight>(m, "The point lights of a group, as a list of PointLight views.");
	bindList<CLightNameEntry>(m, "The point lights' name table in key order, as a list of NameEntry views.");
	bindList<CSurfaceGridSet>(m, "The surface lighting's grid sets in key order, as a list of GridSet views.");

	py::class_<CPointLightSetView>(m, "PointLightSet", "The point lights of a group and their name table.")
		.def_property_readonly("lights", [](const CPointLightSetView &v) { return CList<CNamedPointLight>{v.Owner}; })
		.def_property_readonly("nameTable", [](const CPointLightSetView &v) { return CList<CLightNameEntry>{v.Owner}; });
	py::class_<CSurfaceLightingView>(m, "SurfaceLighting", "The surface lighting of a group: grid factors and sets.")
		.def_property(
			"gridFactors",
			[](const CSurfaceLightingView &v) {
				const CIGSurfaceLight &s = v.Owner->Group->_SurfaceLighting;
				return py::make_tuple(s._GridFactor0, s._GridFactor1);
			},
			[](CSurfaceLightingView &v, py::handle value) {
				float f[2];
				floatsFromPython(value, f, 2, "SurfaceLighting.gridFactors");
				auto lock = lockForChange(*v.Owner);
				v.Owner->Group->_SurfaceLighting._GridFactor0 = f[0];
				v.Owner->Group->_SurfaceLighting._GridFactor1 = f[1];
			})
		.def_property_readonly("gridSets", [](const CSurfaceLightingView &v) { return CList<CSurfaceGridSet>{v.Owner}; });
}

// The group's sections, for the Group class.
py::object instancesOf(const GroupPtr &g) { return py::cast(CList<CInstance>{g}); }
py::object clustersOf(const GroupPtr &g) { return py::cast(CList<CCluster>{g}); }
py::object portalListOf(const GroupPtr &g) { return py::cast(CList<CPortal>{g}); }
py::object pointLightsOf(const GroupPtr &g) { return py::cast(CPointLightSetView{g}); }
py::object surfaceLightingOf(const GroupPtr &g) { return py::cast(CSurfaceLightingView{g}); }

} // namespace BRINDLE_PY
