// Large sequences of independent records moved on several threads: how many
// threads a sequence takes and how much of its text goes in one block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace KVIG {

struct CParallelSettings
{
	// Bytes of text in one block, about: a sequence of fewer than two
	// blocks stays on the calling thread.
	size_t BlockBytes = size_t(1) << 20;
	// At most this many threads; 0: the processors the process may run on,
	// at most 8.
	size_t Threads = 0;
};

// The settings of the process (tests make blocks small). Set them before
// any thread writes or reads a group's JSON form: they are read unguarded.
CParallelSettings &parallelSettings();

// The threads a sequence of the given number of blocks takes: 1 to stay on
// this one.
size_t parallelThreads(size_t blocks);

// Threads kept for a run of rounds: each round runs work(k) for k in 0 to
// size()-1, each on a thread of its own (the last on the calling one), and
// returns once all are done. work must catch what it raises.
class CThreadTeam
{
public:
	// Up to threads: fewer when the system refuses to start more (the
	// calling thread alone, at worst).
	explicit CThreadTeam(size_t threads);
	~CThreadTeam();
	CThreadTeam(const CThreadTeam &) = delete;
	CThreadTeam &operator=(const CThreadTeam &) = delete;

	size_t size() const { return _Threads.size() + 1; }
	void run(const std::function<void(size_t)> &work);

private:
	void serve(size_t k);

	std::mutex _Lock;
	std::condition_variable _Started;
	std::condition_variable _Finished;
	const std::function<void(size_t)> *_Work = nullptr;
	size_t _Round = 0;
	size_t _Busy = 0;
	bool _Stop = false;
	std::vector<std::thread> _Threads;
};

} // namespace KVIG
