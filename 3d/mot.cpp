/*
 * Keeps parent and child links between models separately for each traversal, and each model's
 * place in its owner's list. A link request names two models; the traversal finds the observer
 * each holds under its class key and joins those two, the son's side first. Lookups go through a
 * one-entry cache in the model to a map made on demand. Destroying a model takes it off the list
 * and deletes its observers.
 */
#include "3d/mot.h"

#include <algorithm>

#include "misc/report_forms.h"

namespace KV3D {

// ---------------------------------------------------------------- observers

void IObserver::addParent(IObserver *father)
{
	FatherList.push_back(father);
	++NumFathers;
}

void IObserver::removeParent(IObserver *father)
{
	// Only the first entry for father goes: one added twice remains a parent once, and an unknown
	// one leaves the count alone.
	const auto it = std::find(FatherList.begin(), FatherList.end(), father);
	if (it == FatherList.end())
		return;
	// Erasing invalidates an iterator to the erased entry, so CurFatherIt has to leave it first.
	if (CurFatherIt == it)
		CurFatherIt = FatherList.end();
	FatherList.erase(it);
	--NumFathers;
}

IObserver *IObserver::firstParentObserver()
{
	if (NumFathers == 0)
		return nullptr;
	CurFatherIt = FatherList.begin();
	assertCheck(CurFatherIt!=FatherList.end());
	// A count that disagrees with the list answers no parent.
	if (CurFatherIt == FatherList.end())
		return nullptr;
	return *CurFatherIt;
}

// ---------------------------------------------------------------- traversals

bool ITraversal::observersOf(IModel *father, IModel *son, IObserver *&o1, IObserver *&o2)
{
	const IModel *m2 = son;
	assertCheck(m2);
	if (m2 == nullptr)
		return false;
	const CClassKey key = classKey();
	if (father != nullptr)
	{
		o1 = father->findObserver(key);
		assertCheck(o1);
	}
	else
	{
		// Root is copied before the null test, so CachedRoot follows it even when the call fails.
		o1 = Root;
		CachedRoot = o1;
		if (o1 == nullptr)
			return false;
	}
	o2 = son->findObserver(key);
	assertCheck(o1);
	assertCheck(o2);
	// One missing observer refuses the pair, and link and unlink then touch neither side.
	return o1 != nullptr && o2 != nullptr;
}

void ITraversal::link(IModel *father, IModel *son)
{
	IObserver *o1 = nullptr, *o2 = nullptr;
	if (!observersOf(father, son, o1, o2))
		return;
	o2->addParent(o1);
	o1->addChild(o2);
}

void ITraversal::unlink(IModel *father, IModel *son)
{
	IObserver *o1 = nullptr, *o2 = nullptr;
	if (!observersOf(father, son, o1, o2))
		return;
	o2->removeParent(o1);
	o1->removeChild(o2);
}

IModel *ITraversal::firstParent(IModel *model)
{
	if (model == nullptr)
		return nullptr;
	IObserver *o = model->findObserver(classKey());
	if (o == nullptr)
		return nullptr;
	IObserver *father = o->firstParentObserver();
	return father != nullptr ? father->Model : nullptr;
}

IModel *ITraversal::rootModel()
{
	CachedRoot = Root;
	return CachedRoot != nullptr ? CachedRoot->Model : nullptr;
}

// ---------------------------------------------------------------- models

IObserver *&CObserverTable::operator[](const CClassKey &key)
{
	if (!Map)
		Map.reset(new std::map<CClassKey, IObserver *>());
	// A missing key gets a null pointer, and the returned reference stays valid while other keys
	// are added.
	return (*Map)[key];
}

IObserver *CObserverTable::find(const CClassKey &key) const
{
	if (!Map)
		return nullptr;
	const auto it = Map->find(key);
	return it != Map->end() ? it->second : nullptr;
}

void CObserverTable::deleteAll()
{
	if (!Map)
		return;
	for (auto &entry : *Map)
	{
		delete entry.second;
		// Nulled at once, so that a later observer's destructor looking up this key finds null and
		// not a deleted object.
		entry.second = nullptr;
	}
	Map.reset();
}

IModel::IModel() : _LastObs(nullptr), _OwnerList(nullptr), _PrevModel(nullptr), _NextModel(nullptr)
{
	_ModelTouchFlags.resize(1);
}

// The owner is copied but both links start null: the copy joins that owner's list only through
// linkToOwnerList.
IModel::IModel(const IModel &other)
	: CRefCount(other), _ModelTouchFlags(other._ModelTouchFlags), _LastObs(nullptr), _OwnerList(other._OwnerList),
	  _PrevModel(nullptr), _NextModel(nullptr)
{
}

IModel &IModel::operator=(const IModel &other)
{
	// The destination keeps its own observers and its place in its list.
	_ModelTouchFlags = other._ModelTouchFlags;
	return *this;
}

IModel::~IModel()
{
	// Without this the neighbours or the list head would keep pointing at a destroyed model.
	unlinkFromOwnerList();
	_Observers.deleteAll();
	_LastObs = nullptr;
	_ModelTouchFlags.release();
}

void IModel::clearModelTouch()
{
	_ModelTouchFlags.zeroAll();
}

IObserver *IModel::findObserver(const CClassKey &key)
{
	// The cache answers without looking at the table, so code that changes the entry for the
	// cached key must update _LastObs too.
	if (key == _LastObsKey)
		return _LastObs;
	_LastObsKey = key;
	_LastObs = _Observers.find(key);
	return _LastObs;
}

void IModel::linkToOwnerList()
{
	// A model is in the list if it has a predecessor or is the head; linking the head again would
	// make it point to itself.
	if (_OwnerList == nullptr || _PrevModel != nullptr || _OwnerList->ModelListHead == this)
		return;
	IModel *oldHead = _OwnerList->ModelListHead;
	_NextModel = oldHead;
	_PrevModel = nullptr;
	if (oldHead != nullptr)
		oldHead->_PrevModel = this;
	_OwnerList->ModelListHead = this;
}

void IModel::unlinkFromOwnerList()
{
	if (_OwnerList == nullptr)
		return;
	// With A, B, C in the list, removing B sets A's next to C and then C's previous to A. A model
	// without a predecessor is either the head or in no list, and the head test tells which.
	if (_PrevModel != nullptr)
		_PrevModel->_NextModel = _NextModel;
	else if (_OwnerList->ModelListHead == this)
		_OwnerList->ModelListHead = _NextModel;
	else
		return; // not in the list
	if (_NextModel != nullptr)
		_NextModel->_PrevModel = _PrevModel;
	// Null links let linkToOwnerList accept the model again.
	_PrevModel = nullptr;
	_NextModel = nullptr;
}

std::map<CClassKey, TModelCreator> &modelRegistry()
{
	// A static local is built at the first call, so start-up code elsewhere can use it whatever
	// the order of initialization.
	static std::map<CClassKey, TModelCreator> registry;
	return registry;
}

std::map<CClassKey, TObserverCreator> &observerRegistry()
{
	static std::map<CClassKey, TObserverCreator> registry;
	return registry;
}

namespace {
// Both registries exist from start-up on.
const bool RegistriesBuilt = (modelRegistry(), observerRegistry(), true);
} // namespace

} // namespace KV3D
