/*
 * Tests models, their observers and the traversal that links observers into a graph. A model looks
 * up its observer by class key and remembers the last answer; the traversal uses those lookups to
 * turn a link between two models into entries in the observers' father and child lists. Models
 * also sit in an owner's doubly linked list, which they have to leave before they die. Failed
 * checks are collected by a recording displayer, so tests can compare their messages.
 */
#include "3d/mot.h"

#include <gtest/gtest.h>

#include "scene_fixture.h"
#include "test_displayer.h"

using namespace KV3D;
using KVTEST::CTestObserver;
using KVTEST::CTestTraversal;

namespace {

const CClassKey Key(0x11, 0x22);

class CModel : public IModel
{
};

} // namespace

TEST(ClassKey, OrderedBySecondWordThenFirst)
{
	EXPECT_TRUE(CClassKey(5, 1) < CClassKey(1, 2));
	EXPECT_TRUE(CClassKey(1, 2) < CClassKey(5, 2));
	EXPECT_FALSE(CClassKey(5, 2) < CClassKey(5, 2));
	// The second word weighs more, however large the first one is, as if it were the upper half of
	// a 64-bit number.
	EXPECT_TRUE(CClassKey(0xFFFFFFFF, 0) < CClassKey(0, 1));
}

TEST(Model, FindObserverRemembersHitsAndMisses)
{
	CModel m;
	// Key (0, 0) with a null observer is the cache's starting content.
	EXPECT_EQ(m.findObserver(CClassKey(0, 0)), nullptr) << "the initial key answers before any lookup";
	EXPECT_EQ(m.findObserver(Key), nullptr);
	EXPECT_EQ(m._LastObsKey, Key);

	// The cache answers until another key is asked.
	CTestTraversal trav(Key);
	// The observer is added after the miss was remembered, and adding it does not refresh the
	// cache.
	CTestObserver *o = trav.observe(m);
	EXPECT_EQ(m.findObserver(Key), nullptr) << "a remembered miss";
	// Asking for another key replaces the remembered one, so the next lookup of Key goes to the
	// table and finds the observer.
	EXPECT_EQ(m.findObserver(CClassKey(1, 1)), nullptr);
	EXPECT_EQ(m.findObserver(Key), o);
	EXPECT_EQ(m._LastObs, o);
}

TEST(Model, OwnerListLinksOnceAndUnlinksFromAnyPlace)
{
	CModelListOwner owner;
	CModel a, b, c, stranger;
	for (CModel *m : {&a, &b, &c, &stranger})
		m->_OwnerList = &owner;
	a.linkToOwnerList();
	b.linkToOwnerList();
	c.linkToOwnerList();
	// Repeated links are tried for c at the head and b in the middle; neither may move or appear
	// twice.
	c.linkToOwnerList();
	b.linkToOwnerList();
	// c, b, a
	EXPECT_EQ(owner.ModelListHead, &c);
	EXPECT_EQ(c._NextModel, &b);
	EXPECT_EQ(b._NextModel, &a);
	EXPECT_EQ(a._PrevModel, &b);

	stranger.unlinkFromOwnerList(); // not in the list: nothing changes
	EXPECT_EQ(owner.ModelListHead, &c);
	b.unlinkFromOwnerList();
	EXPECT_EQ(c._NextModel, &a);
	EXPECT_EQ(a._PrevModel, &c);
	EXPECT_EQ(b._NextModel, nullptr);
	c.unlinkFromOwnerList();
	EXPECT_EQ(owner.ModelListHead, &a);
	EXPECT_EQ(a._PrevModel, nullptr);
	{
		// The inner block ends d's life while it is the list head. If its destructor didn't unlink
		// it, the owner would keep a dangling pointer.
		CModel d;
		d._OwnerList = &owner;
		d.linkToOwnerList();
	}
	EXPECT_EQ(owner.ModelListHead, &a) << "a dying model leaves the list";
	EXPECT_EQ(a._PrevModel, nullptr);
}

TEST(Model, OwnsItsObserversAndACopySharesNone)
{
	// Declared outside the block, the counter outlives the observers that write to it.
	int deaths = 0;
	{
		CModelListOwner owner;
		CModel m;
		m._OwnerList = &owner;
		m.linkToOwnerList();
		CTestTraversal trav(Key);
		trav.observe(m)->Deaths = &deaths;
		// Fills m's cache before the copy is made, so a copy that took over the remembered pointer
		// would be caught below.
		m.findObserver(Key);
		m._ModelTouchFlags.set(0, true);

		CModel copy(m);
		EXPECT_TRUE(copy._Observers.empty());
		EXPECT_EQ(copy.findObserver(Key), nullptr);
		EXPECT_EQ(copy._PrevModel, nullptr);
		EXPECT_EQ(copy._NextModel, nullptr);
		EXPECT_EQ(owner.ModelListHead, &m) << "the copy is not in the list";
		EXPECT_TRUE(copy._ModelTouchFlags.get(0));
		EXPECT_EQ(copy._RefInfo, &NullRefInfo);

		CModel assigned;
		assigned = m;
		EXPECT_TRUE(assigned._Observers.empty());
		EXPECT_TRUE(assigned._ModelTouchFlags.get(0));
	}
	// One death shows that m deleted its observer and that neither the copy nor the assigned model
	// deleted it again.
	EXPECT_EQ(deaths, 1);
}

TEST(Traversal, LinkAndUnlinkThroughTheObservers)
{
	CTestTraversal trav(Key);
	CModel father, son;
	CTestObserver *of = trav.observe(father), *os = trav.observe(son);
	// One call updates both sides: the father enters the son's list and the son enters the
	// father's.
	trav.link(&father, &son);
	EXPECT_EQ(os->FatherList, std::list<IObserver *>{of});
	EXPECT_EQ(of->Children, std::list<IObserver *>{os});
	EXPECT_EQ(trav.firstParent(&son), &father);
	// Asking for the first parent also sets the son's iterator to the start of its father list.
	EXPECT_EQ(os->CurFatherIt, os->FatherList.begin());
	trav.unlink(&father, &son);
	EXPECT_TRUE(os->FatherList.empty());
	EXPECT_TRUE(of->Children.empty());
	EXPECT_EQ(trav.firstParent(&son), nullptr);

	// A null father means the root, when there is one.
	trav.link(nullptr, &son);
	EXPECT_TRUE(os->FatherList.empty()) << "no root: nothing happens";
	CModel root;
	CTestObserver *orootObs = trav.observe(root);
	// Setting Root is enough; the next link with a null father fills CachedRoot from it.
	trav.Root = orootObs;
	trav.link(nullptr, &son);
	EXPECT_EQ(trav.CachedRoot, orootObs);
	EXPECT_EQ(trav.firstParent(&son), &root);
	EXPECT_EQ(trav.rootModel(), &root);
	trav.unlink(nullptr, &son);
	EXPECT_TRUE(orootObs->Children.empty());
}

// The parent count follows the list: unlinking lowers it once per parent
// taken out, so that the first-parent query never meets an empty list.
TEST(Traversal, UnlinkLowersTheParentCount)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	rec.Lines.clear();
	CTestTraversal trav(Key);
	CModel a, b, son;
	trav.observe(a);
	CTestObserver *ob = trav.observe(b), *os = trav.observe(son);
	trav.link(&a, &son);
	trav.link(&b, &son);
	trav.unlink(&a, &son);
	// With the first of two parents gone, the query has to move on to b, which means that count
	// and list agree.
	EXPECT_EQ(trav.firstParent(&son), &b);
	EXPECT_EQ(os->CurFatherIt, os->FatherList.begin());
	trav.unlink(&a, &son); // no longer a parent: nothing to lower
	EXPECT_EQ(trav.firstParent(&son), &b);
	trav.unlink(&b, &son);
	EXPECT_TRUE(ob->Children.empty());
	EXPECT_EQ(trav.firstParent(&son), nullptr);
	EXPECT_EQ(os->NumFathers, 0u);
	EXPECT_EQ(os->CurFatherIt, os->FatherList.end());
	// An empty record shows that no query met a count above zero together with an empty father
	// list.
	EXPECT_TRUE(rec.Lines.empty()) << testing::PrintToString(rec.messages());
}

TEST(Traversal, MissingModelsAndObserversFailTheirChecksAndChangeNothing)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	// Text printed by the failed checks is captured and dropped; the comparison uses rec.
	testing::internal::CaptureStdout();
	CTestTraversal trav(Key);
	CModel father, son, bare;
	CTestObserver *of = trav.observe(father);
	trav.observe(son);

	trav.link(&father, nullptr);
	trav.link(&bare, &son);   // father without observer: o1 twice
	trav.unlink(&father, &bare); // son without observer: o2
	testing::internal::GetCapturedStdout();
	// The null son gives one message, the father without an observer two, and the son without an
	// observer one, in call order.
	EXPECT_EQ(rec.messages(), (std::vector<std::string>{"\"m2\" \n", "\"o1\" \n", "\"o1\" \n", "\"o2\" \n"}));
	EXPECT_EQ(rec.Lines[0].File, "3d/mot.cpp");
	EXPECT_TRUE(of->Children.empty());

	// No parents: null, and CurFatherIt untouched.
	CTestObserver *os = static_cast<CTestObserver *>(son.findObserver(Key));
	EXPECT_EQ(trav.firstParent(&son), nullptr);
	EXPECT_EQ(os->CurFatherIt, os->FatherList.end());
	EXPECT_EQ(trav.firstParent(&bare), nullptr);

	// A count that disagrees with the list fails the check and answers null.
	os->NumFathers = 1;
	EXPECT_EQ(os->firstParentObserver(), nullptr);
	ASSERT_EQ(rec.Lines.size(), 5u);
	EXPECT_EQ(rec.Lines[4].Message, "\"CurFatherIt!=FatherList.end()\" \n");
	// Count and list agree again before the objects are destroyed.
	os->NumFathers = 0;
}

TEST(Model, RegistriesExistAndStartEmpty)
{
	// Holds as long as nothing in the test program has registered a model or an observer before
	// this test runs.
	EXPECT_TRUE(modelRegistry().empty());
	EXPECT_TRUE(observerRegistry().empty());
}

// The table makes its map with the first entry: before that it answers as an
// empty map would, and deleting its observers empties it again.
TEST(Model, ObserverTableAnswersAlikeBeforeAndAfterItsMap)
{
	CObserverTable table;
	EXPECT_TRUE(table.empty());
	EXPECT_EQ(table.find(Key), nullptr);
	// Without a map there is nothing to delete, and the call must leave the table empty.
	table.deleteAll();
	EXPECT_TRUE(table.empty());

	int deaths = 0;
	// The reference leads to the pointer inside the table, so the later assignment to entry stores
	// the observer there.
	IObserver *&entry = table[Key];
	EXPECT_EQ(entry, nullptr) << "a new entry is null";
	EXPECT_FALSE(table.empty());
	// A null entry and a missing key give the same answer from find, although the table no longer
	// counts as empty.
	EXPECT_EQ(table.find(Key), nullptr);
	auto *o = new CTestObserver();
	o->Deaths = &deaths;
	entry = o;
	EXPECT_EQ(table.find(Key), o);
	EXPECT_EQ(table.find(CClassKey(Key.First + 1, Key.Second)), nullptr);
	// This removes the entries as well as the observers, so neither entry nor o may be used
	// afterwards.
	table.deleteAll();
	EXPECT_EQ(deaths, 1);
	EXPECT_TRUE(table.empty());
	EXPECT_EQ(table.find(Key), nullptr);
}
