#pragma once

namespace orvik::test
{

// Counts heap allocations (operator new in all its forms, and malloc, calloc
// and realloc where the C library lets a program replace them) made on the
// calling thread while a ScopedAllocationCount is alive.
class ScopedAllocationCount
{
public:
    ScopedAllocationCount() noexcept;
    ~ScopedAllocationCount();
    ScopedAllocationCount (const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator= (const ScopedAllocationCount&) = delete;

    long count() const noexcept;

private:
    long start;
};

} // namespace orvik::test
