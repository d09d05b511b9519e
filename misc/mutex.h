// The libraries' mutual-exclusion primitive, a recursive lock with a label,
// and the pause operation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace KVMISC {

// A recursive lock: the thread that holds it may enter again, and must leave
// as many times as it entered. The name is a label only.
class CNamedLock
{
public:
	explicit CNamedLock(const std::string &name) : _Name(name) {}
	CNamedLock(const CNamedLock &) = delete;
	CNamedLock &operator=(const CNamedLock &) = delete;

	void enter()
	{
		_Mutex.lock();
		++_Depth;
	}
	void leave()
	{
		--_Depth;
		_Mutex.unlock();
	}
	// Enters only when no thread holds the lock, the calling one included:
	// for a reader that must not see data its own thread was changing (a
	// fault handler). False when the lock is held.
	bool tryEnterUnheld()
	{
		if (!_Mutex.try_lock())
			return false;
		if (_Depth != 0)
		{
			_Mutex.unlock();
			return false;
		}
		++_Depth;
		return true;
	}
	const std::string &name() const { return _Name; }
	// For std::lock_guard.
	void lock() { enter(); }
	void unlock() { leave(); }

private:
	std::string _Name;
	std::recursive_mutex _Mutex;
	uint32_t _Depth = 0; // entries of the holder; changed only under the lock
};

// Suspends the calling thread for the given time.
void sleep(uint32_t milliseconds);

} // namespace KVMISC
