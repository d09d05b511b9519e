// Files of the tools and hosts: inputs are read only when they are regular
// files (or standard input, "-"), and never waited on. An output that names an
// open descriptor of the process (/dev/stdout, /dev/fd/N) is written through
// it; a regular file is replaced through a temporary file in its folder, or
// written in place where a replacement would not keep its links, owner,
// group or mode; a device or a FIFO that is ready is written in place;
// anything else is refused. A temporary file is removed when SIGINT, SIGTERM
// or SIGHUP ends the process during the write.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <random>

#include "ig/files.h"
#include "ig/text.h"

namespace KVIG {

namespace {

// What a file of this mode is, for the messages; null for a regular file.
const char *kindOf(mode_t mode)
{
	if (S_ISREG(mode))
		return nullptr;
	if (S_ISDIR(mode))
		return "a directory";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISCHR(mode))
		return "a character device";
	if (S_ISBLK(mode))
		return "a block device";
	if (S_ISSOCK(mode))
		return "a socket";
	return "not a file";
}

std::string errorText(int error) { return error != 0 ? std::strerror(error) : "write error"; }

// Reads fd to its end into bytes. Running out of memory is no fault of the
// file: std::bad_alloc goes on to the caller.
bool readAll(int fd, std::vector<uint8_t> &bytes, size_t expected, std::string &reason)
{
	// A regular file is read into a block of its size (and one byte
	// more, where a file that grew shows); anything else grows by half.
	bytes.clear();
	bytes.resize(expected + 1);
	size_t used = 0;
	for (;;)
	{
		if (bytes.size() == used)
			bytes.resize(used + 65536 + used / 2);
		const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
		{
			reason = std::strerror(errno);
			return false;
		}
		if (n == 0)
			break;
		used += static_cast<size_t>(n);
	}
	bytes.resize(used);
	return true;
}

bool writeAll(int fd, const char *p, size_t left, std::string &reason)
{
	while (left != 0)
	{
		const ssize_t n = ::write(fd, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		{
			// A descriptor someone else made non-blocking: wait until it
			// takes more, as a blocking one would.
			pollfd ready = {fd, POLLOUT, 0};
			if (::poll(&ready, 1, -1) >= 0 || errno == EINTR)
				continue;
		}
		if (n <= 0)
		{
			if (n == 0)
				errno = EIO;
			reason = errorText(errno);
			return false;
		}
		p += n;
		left -= static_cast<size_t>(n);
	}
	return true;
}

// Runs produce with a writer to fd; false, with the reason, when a write
// failed or produce gave up.
bool produceTo(int fd, const TOutputProducer &produce, std::string &reason)
{
	bool failed = false;
	const bool done = produce([&](const char *p, size_t n) {
		if (!failed && !writeAll(fd, p, n, reason))
			failed = true;
		return !failed;
	});
	if (!failed && !done)
		reason = "write error";
	return done && !failed;
}

// The folder and the name of a path.
void splitPath(const std::string &path, std::string &folder, std::string &name)
{
	const size_t slash = path.rfind('/');
	folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
	name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The signals that end a run by default and after which no temporary file
// may stay behind.
constexpr int EndSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t EndSignalCount = sizeof EndSignals / sizeof EndSignals[0];

sigset_t endSignalSet()
{
	sigset_t set;
	sigemptyset(&set);
	for (const int sig : EndSignals)
		sigaddset(&set, sig);
	return set;
}

// The temporary files being written, where the signal handler finds them:
// a folder descriptor and a name, published by State once complete. The
// handler reads nothing else, so it needs no lock and allocates nothing.
enum ESlotState : int
{
	SlotFree = 0,
	SlotFilling = 1,
	SlotLive = 2,
};

struct CTemporarySlot
{
	std::atomic<int> State{SlotFree};
	// The process that made the file: a child forked during the write has
	// the table too, and must not remove its parent's file.
	pid_t Owner = 0;
	int Folder = -1;
	char Name[NAME_MAX + 1] = {};
};

// More writes at once than this (threads of one process) go without the
// clean-up on a signal; nothing else changes for them.
constexpr size_t SlotCount = 16;
CTemporarySlot Slots[SlotCount];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots' states");

// Removes the temporary files, then ends the process by the signal as its
// default action would. Only async-signal-safe calls.
extern "C" void onEndSignal(int sig)
{
	const pid_t self = ::getpid();
	for (CTemporarySlot &slot : Slots)
	{
		if (slot.State.load(std::memory_order_acquire) == SlotLive && slot.Owner == self)
			::unlinkat(slot.Folder, slot.Name, 0);
	}
	struct sigaction fallback = {};
	fallback.sa_handler = SIG_DFL;
	sigemptyset(&fallback.sa_mask);
	::sigaction(sig, &fallback, nullptr);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, sig);
	::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
	::raise(sig);
}

// The handler is in place only while a temporary file exists, and only for
// the signals whose action is the default one: an ignored signal (nohup)
// stays ignored, and a program's own handler (the Python interpreter's
// SIGINT) keeps the signal, since the process may go on and finish the
// write.
std::mutex HandlerLock;
size_t HandlerUsers = 0;
bool HandlerInstalled[EndSignalCount] = {};

void holdEndSignalHandler()
{
	std::lock_guard<std::mutex> hold(HandlerLock);
	if (HandlerUsers++ != 0)
		return;
	for (size_t i = 0; i < EndSignalCount; ++i)
	{
		struct sigaction current;
		HandlerInstalled[i] = false;
		if (::sigaction(EndSignals[i], nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
		    current.sa_handler != SIG_DFL)
			continue;
		struct sigaction action;
		std::memset(&action, 0, sizeof action);
		action.sa_handler = onEndSignal;
		action.sa_mask = endSignalSet();
		action.sa_flags = SA_RESTART;
		HandlerInstalled[i] = ::sigaction(EndSignals[i], &action, nullptr) == 0;
	}
}

void releaseEndSignalHandler()
{
	std::lock_guard<std::mutex> hold(HandlerLock);
	if (--HandlerUsers != 0)
		return;
	for (size_t i = 0; i < EndSignalCount; ++i)
	{
		struct sigaction current;
		// Put back only what is still ours: the program may have set its
		// own handler meanwhile.
		if (!HandlerInstalled[i] || ::sigaction(EndSignals[i], nullptr, &current) != 0 ||
		    (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != onEndSignal)
			continue;
		struct sigaction fallback;
		std::memset(&fallback, 0, sizeof fallback);
		fallback.sa_handler = SIG_DFL;
		sigemptyset(&fallback.sa_mask);
		::sigaction(EndSignals[i], &fallback, nullptr);
		HandlerInstalled[i] = false;
	}
}

// Holds the end signals back from this thread for its lifetime, so that a
// file is never created, renamed or removed without its slot saying so.
class CEndSignalsHeld
{
public:
	CEndSignalsHeld()
	{
		const sigset_t set = endSignalSet();
		::pthread_sigmask(SIG_BLOCK, &set, &_Previous);
	}
	~CEndSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &_Previous, nullptr); }
	CEndSignalsHeld(const CEndSignalsHeld &) = delete;
	CEndSignalsHeld &operator=(const CEndSignalsHeld &) = delete;

private:
	sigset_t _Previous;
};

// The longest name the folder takes.
size_t longestName(int folder)
{
	const long n = ::fpathconf(folder, _PC_NAME_MAX);
	return n > 0 && n <= NAME_MAX ? static_cast<size_t>(n) : NAME_MAX;
}

// ".name.XXXXXX" with the random part given, the name cut (at a character
// boundary of UTF-8) so that the whole fits in longest bytes: a temporary
// name fits wherever the final name does.
std::string temporaryName(const std::string &name, size_t longest, const std::string &random)
{
	const size_t room = longest > random.size() + 2 ? longest - random.size() - 2 : 0;
	size_t cut = name.size() <= room ? name.size() : room;
	if (cut < name.size())
	{
		while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
			--cut;
	}
	return "." + name.substr(0, cut) + "." + random;
}

std::string randomPart()
{
	static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	static thread_local std::minstd_rand generator = [] {
		uint32_t seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
		seed ^= static_cast<uint32_t>(::getpid()) * 2654435761u;
		try
		{
			seed ^= std::random_device()();
		}
		catch (...)
		{
			// The clock and the process id are enough to make names that
			// exclusive creation then checks.
		}
		return std::minstd_rand(seed);
	}();
	std::string s(6, 'A');
	for (char &c : s)
		c = letters[generator() % (sizeof letters - 1)];
	return s;
}

// A temporary file in a folder, listed for the signal handler while it
// exists: removed by the destructor unless commit renamed it into place.
class CTemporaryFile
{
public:
	CTemporaryFile() = default;
	~CTemporaryFile() { discard(); }
	CTemporaryFile(const CTemporaryFile &) = delete;
	CTemporaryFile &operator=(const CTemporaryFile &) = delete;

	int fd() const { return _Fd; }

	// Creates the file with mode (less the process's mask) in folder (a
	// descriptor) beside name; false with errno set when it cannot.
	bool create(int folder, const std::string &name, mode_t mode)
	{
		holdEndSignalHandler();
		_Holding = true;
		_Folder = folder;
		const size_t longest = longestName(folder);
		CEndSignalsHeld held;
		_Slot = claimSlot();
		for (int attempt = 0; attempt < 100; ++attempt)
		{
			_Name = temporaryName(name, longest, randomPart());
			if (_Slot != nullptr)
			{
				_Slot->Owner = ::getpid();
				_Slot->Folder = folder;
				std::memcpy(_Slot->Name, _Name.c_str(), _Name.size() + 1);
			}
			_Fd = ::openat(folder, _Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
			if (_Fd >= 0)
			{
				if (_Slot != nullptr)
					_Slot->State.store(SlotLive, std::memory_order_release);
				return true;
			}
			if (errno != EEXIST)
				break;
		}
		const int error = errno;
		release();
		errno = error;
		return false;
	}

	// Closes the file and renames it to name in the folder; false, with the
	// reason, when either fails (the file is then removed).
	bool commit(const std::string &name, std::string &reason)
	{
		const int fd = _Fd;
		_Fd = -1;
		if (::close(fd) != 0)
		{
			reason = std::strerror(errno);
			return false;
		}
		CEndSignalsHeld held;
		if (::renameat(_Folder, _Name.c_str(), _Folder, name.c_str()) != 0)
		{
			reason = std::strerror(errno);
			return false;
		}
		release();
		return true;
	}

private:
	static CTemporarySlot *claimSlot()
	{
		for (CTemporarySlot &slot : Slots)
		{
			int expected = SlotFree;
			if (slot.State.compare_exchange_strong(expected, SlotFilling, std::memory_order_acq_rel))
				return &slot;
		}
		return nullptr;
	}

	void discard()
	{
		if (!_Holding)
			return;
		if (_Fd >= 0)
			::close(_Fd);
		_Fd = -1;
		CEndSignalsHeld held;
		::unlinkat(_Folder, _Name.c_str(), 0);
		release();
	}

	void release()
	{
		if (_Slot != nullptr)
			_Slot->State.store(SlotFree, std::memory_order_release);
		_Slot = nullptr;
		if (_Holding)
			releaseEndSignalHandler();
		_Holding = false;
	}

	CTemporarySlot *_Slot = nullptr;
	bool _Holding = false;
	int _Folder = -1;
	int _Fd = -1;
	std::string _Name;
};

// A folder open for the *at calls, closed at the end of the scope.
class CFolder
{
public:
	explicit CFolder(const std::string &path) : _Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
	~CFolder()
	{
		if (_Fd >= 0)
			::close(_Fd);
	}
	CFolder(const CFolder &) = delete;
	CFolder &operator=(const CFolder &) = delete;
	int fd() const { return _Fd; }

private:
	int _Fd;
};

// An existing regular file, written where it is: cut to nothing, then
// written. What stands there keeps its links, owner, group and mode; a write
// that fails or is interrupted leaves it cut.
bool writeFileInPlace(const std::string &path, const struct stat &expected, const TOutputProducer &produce,
                      std::string &reason)
{
	// Without waiting, should a FIFO have taken the file's place.
	const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
	{
		reason = std::strerror(errno);
		return false;
	}
	struct stat st;
	bool ok = true;
	if (::fstat(fd, &st) != 0)
	{
		reason = std::strerror(errno);
		ok = false;
	}
	else if (!S_ISREG(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino)
	{
		reason = "the file changed while it was opened: nothing is written";
		ok = false;
	}
	else if (::ftruncate(fd, 0) != 0)
	{
		reason = std::strerror(errno);
		ok = false;
	}
	try
	{
		ok = ok && produceTo(fd, produce, reason);
	}
	catch (...)
	{
		::close(fd);
		throw;
	}
	if (::close(fd) != 0 && ok)
	{
		reason = std::strerror(errno);
		ok = false;
	}
	return ok;
}

// Writes what produce makes to target, a regular file (existing, its status
// in existing) or a new one (existing null). A new file, or one that a
// replacement keeps as it was, is written to a temporary file in its folder
// renamed over it once complete, so no half-written file is ever seen under
// its name. A file with other links, on a mount of its own, in a folder the
// process may not write, or whose owner or group the new file cannot take,
// is written in place.
bool writeRegularFile(const std::string &target, const struct stat *existing, const TOutputProducer &produce,
                      std::string &reason)
{
	std::string folderPath, name;
	splitPath(target, folderPath, name);
	if (name.empty() || name == "." || name == "..")
	{
		reason = std::strerror(EISDIR);
		return false;
	}
	CFolder folder(folderPath);
	if (folder.fd() < 0)
	{
		reason = std::strerror(errno);
		return false;
	}
	bool inPlace = false;
	if (existing != nullptr)
	{
		struct stat folderStatus;
		inPlace = existing->st_nlink > 1 ||
		          (::fstat(folder.fd(), &folderStatus) == 0 && folderStatus.st_dev != existing->st_dev);
	}
	if (!inPlace)
	{
		// A new file takes the mode the system gives it (0666 less the
		// process's mask, which only the system may read while threads run);
		// a replacement starts private and takes the existing file's mode.
		CTemporaryFile temporary;
		if (!temporary.create(folder.fd(), name, existing != nullptr ? 0600 : 0666))
		{
			if (existing == nullptr || (errno != EACCES && errno != EPERM))
			{
				reason = std::strerror(errno);
				return false;
			}
			inPlace = true;
		}
		else
		{
			struct stat made;
			if (::fstat(temporary.fd(), &made) != 0)
			{
				reason = std::strerror(errno);
				return false;
			}
			// The owner first: a change of owner clears the set-id bits.
			if (existing != nullptr && (made.st_uid != existing->st_uid || made.st_gid != existing->st_gid) &&
			    ::fchown(temporary.fd(), existing->st_uid, existing->st_gid) != 0)
			{
				if (errno != EPERM)
				{
					reason = std::strerror(errno);
					return false;
				}
				inPlace = true;
			}
			else
			{
				if (existing != nullptr && ::fchmod(temporary.fd(), existing->st_mode & 07777) != 0)
				{
					reason = std::strerror(errno);
					return false;
				}
				return produceTo(temporary.fd(), produce, reason) && temporary.commit(name, reason);
			}
		}
	}
	return writeFileInPlace(target, *existing, produce, reason);
}

// True, with the descriptor, when path names an open descriptor of this
// process: /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and links to
// them. Only the last name's links are followed one by one, since the
// descriptor's own entry is a link to the file it has open.
bool namesDescriptor(const std::string &path, int &descriptor)
{
	const std::string self = "/proc/" + std::to_string(::getpid());
	std::string current = path;
	for (int step = 0; step < 40; ++step)
	{
		std::string folder, name;
		splitPath(current, folder, name);
		if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos)
		{
			char resolved[PATH_MAX];
			if (::realpath(folder.c_str(), resolved) != nullptr)
			{
				// The process's table, or one of its threads'.
				const std::string dir = resolved;
				const std::string task = self + "/task/";
				const bool ownTable =
				    dir == self + "/fd" ||
				    (dir.compare(0, task.size(), task) == 0 && dir.size() > task.size() + 3 &&
				     dir.compare(dir.size() - 3, 3, "/fd") == 0 &&
				     dir.substr(task.size(), dir.size() - 3 - task.size()).find_first_not_of("0123456789") ==
				         std::string::npos);
				if (ownTable)
				{
					descriptor = std::stoi(name);
					return true;
				}
			}
		}
		struct stat st;
		if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			return false;
		char target[PATH_MAX];
		const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
		if (n <= 0)
			return false;
		target[n] = '\0';
		current = target[0] == '/' ? std::string(target) : folder + "/" + target;
	}
	return false;
}

// Writes through an open descriptor of the process, at its offset (or its
// end, when it appends), as the shell's own redirection would.
bool writeToDescriptor(int fd, const TOutputProducer &produce, std::string &reason)
{
	// What went to standard output before comes first.
	if (!flushStandardOutput(reason))
		return false;
	if (::fcntl(fd, F_GETFL) < 0)
	{
		reason = std::strerror(errno);
		return false;
	}
	return produceTo(fd, produce, reason);
}

// A device or a FIFO, written where it is: opened without waiting (a FIFO
// with no reader is refused at once), then written.
bool writeInPlace(const std::string &path, const char *kind, const TOutputProducer &produce, std::string &reason)
{
	const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
	{
		reason = errno == ENXIO ? std::string(kind) + " with no reader: nothing is written" : std::strerror(errno);
		return false;
	}
	// Once open, the writes wait for the reader as in any pipeline.
	const int flags = ::fcntl(fd, F_GETFL);
	if (flags >= 0)
		::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	bool ok = false;
	try
	{
		ok = produceTo(fd, produce, reason);
	}
	catch (...)
	{
		::close(fd);
		throw;
	}
	if (::close(fd) != 0 && ok)
	{
		reason = std::strerror(errno);
		ok = false;
	}
	return ok;
}

} // namespace

namespace {

// Opens path for reading without waiting (a FIFO with no writer would hold
// open()): its descriptor, or -1 with a reason when it is no regular file.
int openRegular(const std::string &path, struct stat &st, std::string &reason)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
	{
		reason = std::strerror(errno);
		return -1;
	}
	if (::fstat(fd, &st) != 0)
	{
		reason = std::strerror(errno);
		::close(fd);
		return -1;
	}
	if (const char *kind = kindOf(st.st_mode))
	{
		reason = std::string(kind) + ", not a regular file";
		::close(fd);
		return -1;
	}
	return fd;
}

bool readOpened(int fd, const struct stat &st, std::vector<uint8_t> &bytes, std::string &reason)
{
	bool ok = false;
	try
	{
		ok = readAll(fd, bytes, static_cast<size_t>(st.st_size), reason);
	}
	catch (...)
	{
		::close(fd);
		throw;
	}
	::close(fd);
	return ok;
}

} // namespace

bool readWholeFile(const std::string &path, std::vector<uint8_t> &bytes, std::string &reason)
{
	if (path == "-")
		return readAll(STDIN_FILENO, bytes, 0, reason);
	struct stat st;
	const int fd = openRegular(path, st, reason);
	return fd >= 0 && readOpened(fd, st, bytes, reason);
}

bool CFileBytes::read(const std::string &path, std::string &reason)
{
	release();
	if (path == "-")
		return readAll(STDIN_FILENO, _Read, 0, reason);
	struct stat st;
	const int fd = openRegular(path, st, reason);
	if (fd < 0)
		return false;
	const size_t size = static_cast<size_t>(st.st_size);
	if (size >= (size_t(1) << 20))
	{
		void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
		if (map != MAP_FAILED)
		{
			::close(fd);
			_Map = static_cast<const uint8_t *>(map);
			_MapSize = size;
			return true;
		}
	}
	return readOpened(fd, st, _Read, reason);
}

void CFileBytes::release()
{
	if (_Map != nullptr)
		::munmap(const_cast<uint8_t *>(_Map), _MapSize);
	_Map = nullptr;
	_MapSize = 0;
	std::vector<uint8_t>().swap(_Read);
}

bool writeOutput(const std::string &path, const std::string &text, std::string &reason)
{
	return writeOutput(
		path, [&text](const TTextWriter &write) { return write(text.data(), text.size()); }, reason);
}

bool writeOutput(const std::string &path, const TOutputProducer &produce, std::string &reason)
{
	if (path == "-")
	{
		const bool done = produce([](const char *p, size_t n) {
			std::cout.write(p, static_cast<std::streamsize>(n));
			return std::cout.good();
		});
		if (!flushStandardOutput(reason))
			return false;
		if (!done)
			reason = "write error";
		return done;
	}
	int descriptor = -1;
	if (namesDescriptor(path, descriptor))
		return writeToDescriptor(descriptor, produce, reason);
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
	{
		if (errno != ENOENT)
		{
			reason = std::strerror(errno);
			return false;
		}
		struct stat link;
		if (::lstat(path.c_str(), &link) == 0)
		{
			reason = "a symbolic link to nothing: nothing is written";
			return false;
		}
		return writeRegularFile(path, nullptr, produce, reason);
	}
	if (S_ISREG(st.st_mode))
	{
		// Through a symbolic link, the file it names is replaced and the
		// link stays.
		std::string target = path;
		char resolved[PATH_MAX];
		struct stat link;
		if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
		{
			if (::realpath(path.c_str(), resolved) == nullptr)
			{
				reason = std::strerror(errno);
				return false;
			}
			target = resolved;
		}
		return writeRegularFile(target, &st, produce, reason);
	}
	const char *kind = kindOf(st.st_mode);
	if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
		return writeInPlace(path, kind, produce, reason);
	reason = std::string(kind) + ": only a regular file, a character device or a FIFO is written";
	return false;
}

namespace {

// Standard output for std::cout: a buffer written with write(2), which keeps
// the reason of the first write that failed. Once one has, nothing more is
// written.
class COutputBuffer : public std::streambuf
{
public:
	COutputBuffer() { setp(_Buffer, _Buffer + sizeof _Buffer); }
	int error() const { return _Error; }
	bool failed() const { return _Failed; }

protected:
	int overflow(int c) override
	{
		if (!drain())
			return traits_type::eof();
		if (c != traits_type::eof())
		{
			*pptr() = static_cast<char>(c);
			pbump(1);
		}
		return traits_type::not_eof(c);
	}
	int sync() override { return drain() ? 0 : -1; }

private:
	bool drain()
	{
		const size_t pending = static_cast<size_t>(pptr() - pbase());
		setp(_Buffer, _Buffer + sizeof _Buffer);
		if (_Failed)
			return false;
		std::string reason;
		if (!writeAll(STDOUT_FILENO, _Buffer, pending, reason))
		{
			_Failed = true;
			_Error = errno;
			return false;
		}
		return true;
	}

	char _Buffer[65536];
	bool _Failed = false;
	int _Error = 0;
};

// Never destroyed: std::cout is flushed once more after static objects die.
COutputBuffer &outputBuffer()
{
	static COutputBuffer *buffer = new COutputBuffer;
	return *buffer;
}

} // namespace

void useStandardOutputBuffer()
{
	std::cout.rdbuf(&outputBuffer());
}

bool flushStandardOutput(std::string &reason)
{
	std::cout.flush();
	COutputBuffer &buffer = outputBuffer();
	if (!buffer.failed() && std::cout.good())
		return true;
	reason = errorText(buffer.error());
	return false;
}


} // namespace KVIG
