/*
 * Replaces the aligned array forms of operator new and delete so that a test can make the next
 * count of them fail. fail_aligned_array_allocations sets a shared atomic counter. Each allocation
 * first tries to take one failure from that counter, and otherwise allocates with posix_memalign.
 * Because of that, the delete forms free with std::free.
 */
#include "tests/thunderbolt/support/failing_allocation.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace plio::testing {
namespace {

std::atomic<int> failures_left{0};

// On a failed exchange compare_exchange_weak reloads left, and the loop stops once it is 0.
// Concurrent callers therefore take at most count failures in all, and the counter never goes
// negative.
bool take_failure() {
    int left = failures_left.load();
    while (left > 0) {
        if (failures_left.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

void* allocate(std::size_t size, std::align_val_t alignment) {
    void* memory = nullptr;
    // posix_memalign needs an alignment of at least sizeof(void*).
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    // Size 0 is raised to 1, so success gives a real block rather than a null that would read as
    // failure.
    return ::posix_memalign(&memory, align, std::max<std::size_t>(size, 1)) == 0 ? memory : nullptr;
}

}  // namespace

void fail_aligned_array_allocations(int count) { failures_left = count; }

}  // namespace plio::testing

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    if (plio::testing::take_failure()) return nullptr;
    return plio::testing::allocate(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    // Both an injected failure and a real one throw std::bad_alloc.
    void* memory = plio::testing::take_failure() ? nullptr : plio::testing::allocate(size, alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
