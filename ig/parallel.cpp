/*
 * Runs rounds of numbered work on threads that sleep between rounds. The run method publishes the
 * work and a new round number under the lock, wakes the workers, does the last share itself and
 * waits for the busy count to reach zero. Stopping goes through the same lock and wake-up.
 */
#include "ig/parallel.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace KVIG {

CParallelSettings &parallelSettings()
{
	static CParallelSettings settings;
	return settings;
}

size_t parallelThreads(size_t blocks)
{
	const CParallelSettings &s = parallelSettings();
	size_t threads = s.Threads;
	if (threads == 0)
	{
		// The processors this process may run on, as nproc counts them.
		cpu_set_t set;
		CPU_ZERO(&set);
		const size_t allowed = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set))
		                                                                    : std::thread::hardware_concurrency();
		threads = std::min<size_t>(std::max<size_t>(1, allowed), 8);
	}
	// With 16 processors allowed and 3 blocks this gives min(8, 3) = 3; 0 blocks still give 1.
	return std::max<size_t>(1, std::min(threads, blocks));
}

CThreadTeam::CThreadTeam(size_t threads)
{
	try
	{
		for (size_t k = 0; k + 1 < threads; ++k)
			_Threads.emplace_back([this, k] { serve(k); });
	}
	catch (const std::system_error &)
	{
		// The threads that started do the work.
	}
}

CThreadTeam::~CThreadTeam()
{
	{
		std::lock_guard<std::mutex> hold(_Lock);
		_Stop = true;
	}
	_Started.notify_all();
	for (std::thread &t : _Threads)
		t.join();
}

void CThreadTeam::run(const std::function<void(size_t)> &work)
{
	{
		std::lock_guard<std::mutex> hold(_Lock);
		_Work = &work;
		_Busy = _Threads.size();
		++_Round;
	}
	_Started.notify_all();
	work(_Threads.size());
	std::unique_lock<std::mutex> hold(_Lock);
	// The workers hold only a pointer to the caller's work, so returning earlier could leave them
	// calling a destroyed function.
	_Finished.wait(hold, [this] { return _Busy == 0; });
	_Work = nullptr;
}

void CThreadTeam::serve(size_t k)
{
	size_t done = 0;
	for (;;)
	{
		const std::function<void(size_t)> *work = nullptr;
		{
			std::unique_lock<std::mutex> hold(_Lock);
			// Comparing rounds keeps a wake-up from being lost: a worker arriving after the first
			// notify sees _Round 1 against done 0 and goes on.
			_Started.wait(hold, [&] { return _Stop || _Round != done; });
			if (_Stop)
				return;
			done = _Round;
			work = _Work;
		}
		(*work)(k);
		std::lock_guard<std::mutex> hold(_Lock);
		if (--_Busy == 0)
			_Finished.notify_one();
	}
}

} // namespace KVIG
