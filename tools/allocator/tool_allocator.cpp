// Linked into the tools with the allocator of cmake/tool_allocator.cmake: the
// allocator's own operator new ends the process when memory runs out, and it
// prints its warnings on the error output. The tools rely on std::bad_alloc
// (their "out of memory" lines) and own their error output, so the throwing
// forms of operator new are defined here over malloc (the allocator's), as the
// standard describes them, and the allocator's messages are dropped.
#include <mimalloc.h>

#include <cstdlib>
#include <new>

namespace {

void *allocate(std::size_t size)
{
	if (size == 0)
		size = 1;
	for (;;)
	{
		if (void *p = std::malloc(size))
			return p;
		const std::new_handler handler = std::get_new_handler();
		if (handler == nullptr)
			throw std::bad_alloc();
		handler();
	}
}

void *allocateAligned(std::size_t size, std::align_val_t alignment)
{
	if (size == 0)
		size = 1;
	const std::size_t align = static_cast<std::size_t>(alignment);
	for (;;)
	{
		void *p = nullptr;
		if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, size) == 0)
			return p;
		const std::new_handler handler = std::get_new_handler();
		if (handler == nullptr)
			throw std::bad_alloc();
		handler();
	}
}

void discardMessage(const char *, void *) {}

// Before the other start-up objects, so that none of their allocations can
// print.
struct CQuietAllocator
{
	CQuietAllocator() { mi_register_output(discardMessage, nullptr); }
};
__attribute__((init_priority(101))) CQuietAllocator QuietAllocator;

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void *operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
