/*
 * Exercises a pool that hands out fixed-size elements from larger blocks and reuses freed ones,
 * then a standard allocator on top of it. Elements move between caller and free list, while blocks
 * stay with the pool until purge. The element size can change only while the pool has no block, so
 * several tests depend on whether one was made. Wrong use is seen as recorded AssertLog lines,
 * after which the pool carries on.
 */
#include "misc/block_memory.h"

#include <list>
#include <new>

#include <gtest/gtest.h>

#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

struct Counted
{
	static int Alive;
	int Value = 42;
	// Holding its own address lets a test see that the constructor ran at the very place the pool
	// handed out.
	void *Second = this;
	Counted() { ++Alive; }
	~Counted() { --Alive; }
};
int Counted::Alive = 0;

} // namespace

TEST(BlockPool, BlocksAreAddedAtTheFrontWhenTheFreeListRunsDry)
{
	CBlockPool<int> pool(4);
	EXPECT_EQ(pool.elementSize(), sizeof(void *));
	int *first[4];
	for (int *&p : first)
		p = pool.allocate();
	EXPECT_EQ(pool.blockCount(), 1u);
	const void *oldBlock = pool.blocks().front();
	// The elements of one block follow each other.
	for (int i = 1; i < 4; ++i)
		EXPECT_EQ(reinterpret_cast<char *>(first[i]) - reinterpret_cast<char *>(first[i - 1]),
		          static_cast<ptrdiff_t>(sizeof(void *)));
	// The four elements of the first block are taken, so this request adds a block. Its first
	// element starts at the block's own address, with no header before it.
	int *fifth = pool.allocate();
	EXPECT_EQ(pool.blockCount(), 2u);
	EXPECT_EQ(pool.blocks().back(), oldBlock);
	EXPECT_EQ(static_cast<void *>(fifth), pool.blocks().front());
	EXPECT_EQ(pool.allocatedCount(), 5);
	for (int *p : first)
		pool.free(p);
	pool.free(fifth);
}

TEST(BlockPool, FreeListIsLastInFirstOut)
{
	CBlockPool<int> pool(8);
	int *a = pool.allocate();
	int *b = pool.allocate();
	pool.free(a);
	pool.free(b);
	// b was freed last, so it comes back first.
	EXPECT_EQ(pool.allocate(), b);
	EXPECT_EQ(pool.allocate(), a);
	pool.free(nullptr);
	EXPECT_EQ(pool.allocatedCount(), 2);
	pool.free(a);
	pool.free(b);
}

TEST(BlockPool, TypedElementsAreConstructedAndDestroyed)
{
	{
		CBlockPool<Counted> pool(2);
		EXPECT_EQ(pool.elementSize(), sizeof(Counted));
		Counted *c = pool.allocate();
		EXPECT_EQ(Counted::Alive, 1);
		EXPECT_EQ(c->Value, 42);
		EXPECT_EQ(c->Second, c);
		pool.free(c);
		EXPECT_EQ(Counted::Alive, 0);
	}
	// Raw pools leave the memory alone.
	CBlockPool<Counted, false> raw(2);
	Counted *r = raw.allocate();
	EXPECT_EQ(Counted::Alive, 0);
	raw.free(r);
	EXPECT_EQ(Counted::Alive, 0);
}

TEST(BlockPool, ElementSizeChanges)
{
	CBlockPool<uint32_t> pool(4);
	pool.setElementSize(2);
	EXPECT_EQ(pool.elementSize(), sizeof(void *)) << "raised to the pointer size";
	pool.setElementSize(24);
	EXPECT_EQ(pool.elementSize(), 24u);
	uint32_t *p = pool.allocate();
	// Freeing the element does not give its block back, which is why the change to 32 below fails
	// the check although nothing is handed out.
	pool.free(p);

	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	pool.setElementSize(24);
	EXPECT_TRUE(rec.Lines.empty()) << "the same size is no change";
	pool.setElementSize(32);
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "\"_Blocks.empty()\" \n");
	EXPECT_EQ(rec.Lines[0].File, "misc/block_memory.h");
}

TEST(BlockPool, PurgeReturnsBlocksAndThePoolWorksAgain)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	CBlockPool<int> pool(4);
	pool.free(pool.allocate());
	pool.purge();
	EXPECT_EQ(pool.blockCount(), 0u);
	EXPECT_TRUE(rec.Lines.empty());
	int *p = pool.allocate();
	EXPECT_EQ(pool.blockCount(), 1u);
	// With p still out, purge reports it once but releases the block and resets the count all the
	// same. From here p dangles and must not be used or freed.
	pool.purge();
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "\"_NAllocatedElts==0\" \n");
	EXPECT_EQ(pool.allocatedCount(), 0);
	EXPECT_EQ(pool.blockCount(), 0u);
	(void)p;
}

TEST(BlockPool, ChecksOfBadUse)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	// A block size of 0 fails the check and then counts as 1, so two elements need two blocks.
	CBlockPool<int> zero(0);
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "\"blockSize\" \n");
	// The pool still works, one element per block.
	int *a = zero.allocate();
	int *b = zero.allocate();
	EXPECT_EQ(zero.blockCount(), 2u);
	zero.free(a);
	zero.free(b);

	void *x = nullptr;
	CBlockPool<void *> pool(4);
	pool.free(&x); // nothing handed out
	ASSERT_EQ(rec.Lines.size(), 2u);
	EXPECT_EQ(rec.Lines[1].Message, "\"_NAllocatedElts>0\" \n");
}

TEST(BlockPool, RefusedBlockIsAnOrderlyFailure)
{
	// The element size times the block size is about 1.8e19 bytes, which cannot be granted. In
	// 32-bit arithmetic the product would wrap round to 1 and a far too small block would pass.
	CBlockPool<int, false> pool(0xFFFFFFFFu);
	pool.setElementSize(0xFFFFFFFFu);
	EXPECT_THROW(pool.allocate(), std::bad_alloc);
	EXPECT_EQ(pool.blockCount(), 0u);
	EXPECT_EQ(pool.allocatedCount(), 0);
	// No half-made block is left behind: the element size may still change.
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	// Had the failed block stayed in the list, this call would trip the check that no blocks
	// exist.
	pool.setElementSize(16);
	EXPECT_EQ(pool.elementSize(), 16u);
	EXPECT_TRUE(rec.Lines.empty());
}

TEST(BlockPoolAllocator, ListsShareOnePool)
{
	CNodeBlockPool pool(1024);
	typedef std::list<int, CBlockPoolAllocator<int>> List;
	CBlockPoolAllocator<int> alloc(&pool);
	{
		// The lists live in an inner scope because their destructors return nodes to the pool,
		// which must still exist then.
		List a(alloc), b(alloc);
		for (int i = 0; i < 10; ++i)
		{
			a.push_back(i);
			b.push_front(i);
		}
		// Ten nodes from each list, all out of one block of 1024.
		EXPECT_EQ(pool.allocatedCount(), 20);
		EXPECT_EQ(pool.blockCount(), 1u);
		EXPECT_GE(pool.elementSize(), sizeof(int) + 2 * sizeof(void *));
		a.pop_front();
		EXPECT_EQ(pool.allocatedCount(), 19);
		EXPECT_EQ(a.front(), 1);
		EXPECT_EQ(b.front(), 9);
		// Allocators of different value types compare equal when they share a pool, as memory
		// taken through one may be returned through the other.
		EXPECT_TRUE(CBlockPoolAllocator<double>(alloc) == alloc);
	}
	EXPECT_EQ(pool.allocatedCount(), 0);
}
