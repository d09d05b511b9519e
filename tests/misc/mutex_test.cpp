/*
 * Checks that a named lock counts nested entries by its owner, and that sleep does not return
 * early.
 */
#include "misc/mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace KVMISC;

TEST(NamedLock, RecursiveEntryIsReleasedOnlyByTheMatchingLeaves)
{
	CNamedLock lock("LOG2");
	EXPECT_EQ(lock.name(), "LOG2");
	lock.enter();
	lock.enter();

	std::atomic<bool> entered(false);
	std::thread other([&] {
		lock.enter();
		entered = true;
		lock.leave();
	});

	lock.leave();
	// The pause gives the other thread time to start and get in wrongly while one entry is still
	// held.
	KVMISC::sleep(50);
	EXPECT_FALSE(entered) << "one leave of two must keep the lock";
	lock.leave();
	other.join();
	EXPECT_TRUE(entered);
}

TEST(NamedLock, SleepWaitsAtLeastTheGivenTime)
{
	const auto start = std::chrono::steady_clock::now();
	KVMISC::sleep(30);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}
