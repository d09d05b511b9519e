// Models, observers and traversals. A scene model is seen by several
// traversals, each named by a class key; per traversal the model owns one
// observer, and the observers of one traversal form its graph of parents and
// children. Parenting is therefore done per traversal, through the two
// models' observers for that traversal's key.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "3d/ref_count.h"
#include "misc/bit_set.h"
#include "misc/matrix.h"

namespace KV3D {

class CCellGrid;
class IModel;
class ITraversal;

// A class identifier of two words, ordered as the 64-bit number whose high
// half is the second word.
struct CClassKey
{
	uint32_t First = 0;
	uint32_t Second = 0;

	CClassKey() = default;
	CClassKey(uint32_t first, uint32_t second) : First(first), Second(second) {}

	bool operator==(const CClassKey &o) const { return First == o.First && Second == o.Second; }
	bool operator!=(const CClassKey &o) const { return !(*this == o); }
	bool operator<(const CClassKey &o) const
	{
		return Second != o.Second ? Second < o.Second : First < o.First;
	}
};

// What the model operations need of an observer. The base keeps the list of
// parents; how children are kept is the concrete observer's.
class IObserver
{
public:
	IObserver() = default;
	IObserver(const IObserver &) = delete;
	IObserver &operator=(const IObserver &) = delete;
	virtual ~IObserver() = default;

	// Set-up once the observer belongs to its model and traversal.
	virtual void init() {}
	// The traversal's own visit of the observer.
	virtual void traverse() {}
	virtual void addChild(IObserver *son) = 0;
	virtual void removeChild(IObserver *son) = 0;
	virtual void addParent(IObserver *father);
	virtual void removeParent(IObserver *father);

	// The first parent, or null when there is none; leaves CurFatherIt on it.
	IObserver *firstParentObserver();
	// The model's matrix in the world, for observers that compute one (the
	// hierarchy's); null otherwise.
	virtual const KVMISC::CMatrix *worldMatrix() const { return nullptr; }

	IModel *Model = nullptr;
	ITraversal *Trav = nullptr;
	std::list<IObserver *> FatherList;
	uint32_t NumFathers = 0;
	std::list<IObserver *>::iterator CurFatherIt = FatherList.end();
};

// The scene that owns traversals: it offers the model under which models are
// linked outside the root.
class IScene
{
public:
	virtual IModel *anchorModel() = 0;

protected:
	~IScene() = default;
};

// What the model operations need of a traversal.
class ITraversal
{
public:
	virtual ~ITraversal() = default;
	// The traversal's own pass over its graph.
	virtual void traverse() {}
	virtual CClassKey classKey() const = 0;

	// father becomes son's parent in this traversal; a null father means the
	// root.
	void link(IModel *father, IModel *son);
	void unlink(IModel *father, IModel *son);
	// The model of the first parent observer, or null.
	IModel *firstParent(IModel *model);
	// The model of the root observer, or null.
	IModel *rootModel();
	// The four cell grids of a traversal that files frozen models by
	// position; null for a traversal without grids.
	virtual CCellGrid *cellGrids() { return nullptr; }

	// The root observer, set by the traversal's owner; the operations above
	// read it and keep the copy they saw in CachedRoot.
	IObserver *Root = nullptr;
	IObserver *CachedRoot = nullptr;
	IScene *Scene = nullptr;

private:
	// Looks up both observers with the checks of link and unlink.
	bool observersOf(IModel *father, IModel *son, IObserver *&o1, IObserver *&o2);
};

// The object that holds the head of a list of models (the head is its own
// member).
class CModelListOwner
{
public:
	IModel *ModelListHead = nullptr;
};

// The observers of a model, by traversal key. Most models are never seen by a
// traversal (the clusters of a loaded group are not): the map is made with
// the first entry, and an empty table is one null pointer.
class CObserverTable
{
public:
	CObserverTable() = default;
	CObserverTable(const CObserverTable &) = delete;
	CObserverTable &operator=(const CObserverTable &) = delete;

	// The entry for key, made null when missing.
	IObserver *&operator[](const CClassKey &key);
	bool empty() const { return !Map || Map->empty(); }
	// The observer for key, or null.
	IObserver *find(const CClassKey &key) const;
	// Deletes every observer (its entry then reads null), then empties the
	// table.
	void deleteAll();

private:
	std::unique_ptr<std::map<CClassKey, IObserver *>> Map;
};

// A reference-counted scene model, seen by the traversals whose observers it
// owns, and a member of one owner's list.
class IModel : public CRefCount
{
public:
	IModel();
	// A copy shares nothing with its source's scene: it starts without
	// observers, with an empty lookup cache and outside every list.
	IModel(const IModel &other);
	IModel &operator=(const IModel &other);

	virtual void setupModel() {}
	virtual ~IModel();
	virtual void updateModel() {}
	virtual void clearModelTouch();

	// The observer for a traversal's key; the last lookup, hit or miss, is
	// remembered.
	IObserver *findObserver(const CClassKey &key);
	// Puts the model at the head of its owner's list (once).
	void linkToOwnerList();
	void unlinkFromOwnerList();

	KVMISC::CBitSet _ModelTouchFlags;
	CObserverTable _Observers;
	CClassKey _LastObsKey;
	IObserver *_LastObs;
	CModelListOwner *_OwnerList;
	IModel *_PrevModel;
	IModel *_NextModel;
};

// The two start-up registries of the 3D library: model and observer kinds by
// class key. Nothing registers into them here.
typedef IModel *(*TModelCreator)();
typedef IObserver *(*TObserverCreator)();
std::map<CClassKey, TModelCreator> &modelRegistry();
std::map<CClassKey, TObserverCreator> &observerRegistry();

} // namespace KV3D
