// Allocation failure on demand, linked into a copy of a tool for its tests.
// Every global operator new and delete is replaced, and the program's own
// malloc, calloc and realloc calls arrive here through the linker's --wrap.
// Each allocation is numbered from 1 in the order the process makes it:
//   KV_FAIL_ALLOCATION=N      allocation number N fails (new throws
//                             std::bad_alloc, the nothrow forms and the C
//                             functions return null);
//   KV_FAIL_FOLLOWING=1       with it, every allocation from N on fails too,
//                             as when memory has run out for good;
//   KV_COUNT_ALLOCATIONS=path the number of allocations made is written to
//                             the file path once the process has ended its
//                             static destructors.
// Nothing here allocates: the environment is read with getenv, the count is
// written with write(2).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_realloc(void *block, size_t size);

namespace {

unsigned long Made = 0;
unsigned long FailAt = 0; // 0: nothing fails
bool FailFollowing = false;
bool Read = false;

void readSettings()
{
	Read = true;
	if (const char *n = std::getenv("KV_FAIL_ALLOCATION"))
		FailAt = std::strtoul(n, nullptr, 10);
	if (const char *f = std::getenv("KV_FAIL_FOLLOWING"))
		FailFollowing = f[0] == '1';
}

// Numbers one more allocation; true when it is to fail.
bool nextFails()
{
	if (!Read)
		readSettings();
	++Made;
	return FailAt != 0 && (Made == FailAt || (FailFollowing && Made > FailAt));
}

void *allocate(size_t size)
{
	if (nextFails())
		return nullptr;
	return __real_malloc(size == 0 ? 1 : size);
}

void *allocateAligned(size_t size, std::align_val_t alignment)
{
	if (nextFails())
		return nullptr;
	void *block = nullptr;
	const size_t a = static_cast<size_t>(alignment) < sizeof(void *) ? sizeof(void *) : static_cast<size_t>(alignment);
	if (posix_memalign(&block, a, size == 0 ? 1 : size) != 0)
		return nullptr;
	return block;
}

void *allocateOrThrow(size_t size)
{
	void *block = allocate(size);
	if (block == nullptr)
		throw std::bad_alloc();
	return block;
}

void *allocateAlignedOrThrow(size_t size, std::align_val_t alignment)
{
	void *block = allocateAligned(size, alignment);
	if (block == nullptr)
		throw std::bad_alloc();
	return block;
}

// After the static destructors, which run from exit handlers registered
// later than this one.
__attribute__((destructor)) void writeCount()
{
	const char *path = std::getenv("KV_COUNT_ALLOCATIONS");
	if (path == nullptr)
		return;
	char text[32];
	const int length = std::snprintf(text, sizeof(text), "%lu\n", Made);
	const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return;
	if (::write(fd, text, static_cast<size_t>(length)) != length)
		::unlink(path);
	::close(fd);
}

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
	if (nextFails())
	{
		errno = ENOMEM;
		return nullptr;
	}
	return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	if (nextFails())
	{
		errno = ENOMEM;
		return nullptr;
	}
	return __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *block, size_t size)
{
	if (nextFails())
	{
		errno = ENOMEM;
		return nullptr;
	}
	return __real_realloc(block, size);
}

void *operator new(size_t size)
{
	return allocateOrThrow(size);
}

void *operator new[](size_t size)
{
	return allocateOrThrow(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
	return allocate(size);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
	return allocate(size);
}

void *operator new(size_t size, std::align_val_t alignment)
{
	return allocateAlignedOrThrow(size, alignment);
}

void *operator new[](size_t size, std::align_val_t alignment)
{
	return allocateAlignedOrThrow(size, alignment);
}

void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
	return allocateAligned(size, alignment);
}

void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept
{
	return allocateAligned(size, alignment);
}

void operator delete(void *block) noexcept
{
	std::free(block);
}

void operator delete[](void *block) noexcept
{
	std::free(block);
}

void operator delete(void *block, size_t) noexcept
{
	std::free(block);
}

void operator delete[](void *block, size_t) noexcept
{
	std::free(block);
}

void operator delete(void *block, const std::nothrow_t &) noexcept
{
	std::free(block);
}

void operator delete[](void *block, const std::nothrow_t &) noexcept
{
	std::free(block);
}

void operator delete(void *block, std::align_val_t) noexcept
{
	std::free(block);
}

void operator delete[](void *block, std::align_val_t) noexcept
{
	std::free(block);
}

void operator delete(void *block, size_t, std::align_val_t) noexcept
{
	std::free(block);
}

void operator delete[](void *block, size_t, std::align_val_t) noexcept
{
	std::free(block);
}

void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept
{
	std::free(block);
}

void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept
{
	std::free(block);
}
