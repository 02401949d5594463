/*
 * Replaces the global operator new and delete, and under glibc also malloc, calloc and realloc,
 * with versions that add to a running total while the calling thread has counting switched on.
 * ScopedAllocationCount switches it on and reports how far the total has moved since its
 * construction.
 */
#include "tests/engine/dsp/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{

// Per thread, so allocations on threads that have not switched counting on are left out.
thread_local bool counting = false;
std::atomic<long> allocations { 0 };

// Runs inside malloc itself, so it must not allocate.
inline void noteAllocation() noexcept
{
    if (counting)
        allocations.fetch_add (1, std::memory_order_relaxed);
}

// A size of zero is raised to 1 because malloc (0) may return null, which would be mistaken here
// for exhausted memory.
void* allocateOrThrow (std::size_t size)
{
    noteAllocation();
    if (size == 0)
        size = 1;
    if (void* p = std::malloc (size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    const auto a = static_cast<std::size_t> (alignment);
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at alignment
    // 64 become 128. Zero stays zero and is replaced by one full unit below.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc (a, rounded == 0 ? a : rounded))
        return p;
    throw std::bad_alloc();
}

} // namespace

#if defined(__GLIBC__)
// glibc lets a program interpose its allocator; the originals stay reachable
// under these names.
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);

extern "C" void* malloc (std::size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}

extern "C" void* calloc (std::size_t n, std::size_t size)
{
    noteAllocation();
    return __libc_calloc (n, size);
}

// Counts one per call, even if the block is resized in place.
extern "C" void* realloc (void* p, std::size_t size)
{
    noteAllocation();
    return __libc_realloc (p, size);
}
#endif

// operator new goes through malloc above; while counting, the inner malloc
// would count the same allocation twice, so it is silenced for the call.
namespace
{
struct PauseCounting
{
    // Saved before the constructor body clears the flag; the destructor restores it even when
    // bad_alloc is thrown.
    bool was = counting;
    PauseCounting() noexcept { counting = false; }
    ~PauseCounting() { counting = was; }
};
} // namespace

// The order matters: the allocation is noted first, then counting is paused, so the helper's own
// note and the inner malloc add nothing.
void* operator new (std::size_t size)
{
    noteAllocation();
    PauseCounting pause;
    return allocateOrThrow (size);
}

void* operator new[] (std::size_t size)
{
    noteAllocation();
    PauseCounting pause;
    return allocateOrThrow (size);
}

// Calls malloc directly, since failure must come back as null rather than as an exception.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    PauseCounting pause;
    return std::malloc (size == 0 ? 1 : size);
}

void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    PauseCounting pause;
    return std::malloc (size == 0 ? 1 : size);
}

void* operator new (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    PauseCounting pause;
    return allocateAlignedOrThrow (size, alignment);
}

void* operator new[] (std::size_t size, std::align_val_t alignment)
{
    noteAllocation();
    PauseCounting pause;
    return allocateAlignedOrThrow (size, alignment);
}

// free() suits memory from both malloc and aligned_alloc, so every form can share it. Releases are
// not counted.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace orvik::test
{

ScopedAllocationCount::ScopedAllocationCount() noexcept
    : start (allocations.load())
{
    counting = true;
}

ScopedAllocationCount::~ScopedAllocationCount()
{
    counting = false;
}

// The total is never reset, hence the difference; it can be read while counting is still on.
long ScopedAllocationCount::count() const noexcept
{
    return allocations.load() - start;
}

} // namespace orvik::test
