/*
 * Replaces each allocating form of the global operator new so that a test can make chosen
 * allocations fail. Array allocations of one size can fail on any thread, and every allocation of
 * an enlisted thread fails while a MemoryOutage lives. refuse() decides from process-wide atomics
 * and per-thread flags. Each replacement either refuses, by throwing std::bad_alloc or by
 * returning null in the nothrow forms, or forwards to the definition that dlsym(RTLD_NEXT) finds.
 * A SparedScope on a thread overrides both kinds of failure.
 */
#include "tests/support/failing_allocation.hpp"

#include <dlfcn.h>

#include <atomic>
#include <new>
#include <thread>

namespace plio::testing {
namespace {

std::atomic<std::size_t> failing_size{0};
std::atomic<int> failures_left{0};

std::atomic<bool> outage{false};
std::atomic<std::size_t> refusals{0};
// These flags are per thread, so enlisting or sparing one thread leaves the others untouched;
// spared is a depth count, so SparedScopes can nest.
thread_local bool enlisted = false;
thread_local int spared = 0;

bool take_array_failure(std::size_t size) {
    if (size != failing_size.load()) return false;
    int left = failures_left.load();
    // Decrements only while the count is positive, and retries when another thread changed it
    // first; with count 2, two allocations of the size take 2 and 1, and a third reads 0 and is
    // allowed.
    while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

bool refuse(std::size_t size, bool array) {
    // A spared scope wins over both an outage and a size failure.
    if (spared > 0) return false;
    if (enlisted && outage.load()) {
        ++refusals;
        return true;
    }
    return array && take_array_failure(size);
}

// The definition that this program's replacement of `symbol` hides: the C++ library's, or a
// sanitizer's.
template <typename Function>
Function* replaced(const char* symbol) {
    // RTLD_NEXT finds the next definition after this object in lookup order, so forwarding does
    // not come back into these replacements.
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

void fail_array_allocations(std::size_t size, int count) {
    failing_size = size;
    failures_left = count;
}

void enlist_this_thread() { enlisted = true; }

SparedScope::SparedScope() { ++spared; }
SparedScope::~SparedScope() { --spared; }

// The baseline is read before the outage starts, so wait_for_refusals counts only the refusals
// made after this construction.
MemoryOutage::MemoryOutage() : refusals_before(refusals.load()) { outage = true; }
MemoryOutage::~MemoryOutage() { end(); }

bool MemoryOutage::wait_for_refusals(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (refusals.load() - refusals_before < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void MemoryOutage::end() { outage = false; }

}  // namespace plio::testing

using plio::testing::refuse;
using plio::testing::replaced;

void* operator new(std::size_t size) {
    // Looked up once, on the first call, by the operator's mangled name; every replacement below
    // follows the same pattern.
    static auto* const next = replaced<void*(std::size_t)>("_Znwm");
    if (refuse(size, false)) throw std::bad_alloc();
    return next(size);
}

void* operator new[](std::size_t size) {
    static auto* const next = replaced<void*(std::size_t)>("_Znam");
    if (refuse(size, true)) throw std::bad_alloc();
    return next(size);
}

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
    static auto* const next = replaced<void*(std::size_t, const std::nothrow_t&) noexcept>("_ZnwmRKSt9nothrow_t");
    return refuse(size, false) ? nullptr : next(size, tag);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    static auto* const next = replaced<void*(std::size_t, const std::nothrow_t&) noexcept>("_ZnamRKSt9nothrow_t");
    return refuse(size, true) ? nullptr : next(size, tag);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    static auto* const next = replaced<void*(std::size_t, std::align_val_t)>("_ZnwmSt11align_val_t");
    if (refuse(size, false)) throw std::bad_alloc();
    return next(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    static auto* const next = replaced<void*(std::size_t, std::align_val_t)>("_ZnamSt11align_val_t");
    if (refuse(size, true)) throw std::bad_alloc();
    return next(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    static auto* const next = replaced<void*(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept>(
        "_ZnwmSt11align_val_tRKSt9nothrow_t");
    return refuse(size, false) ? nullptr : next(size, alignment, tag);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    static auto* const next = replaced<void*(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept>(
        "_ZnamSt11align_val_tRKSt9nothrow_t");
    return refuse(size, true) ? nullptr : next(size, alignment, tag);
}
