#include "tests/support/failing_allocation.hpp"

#include <dlfcn.h>

#include <atomic>
#include <new>

namespace plio::testing {
namespace {

std::atomic<std::size_t> failing_size{0};
std::atomic<int> failures_left{0};

bool refuse(std::size_t size) {
    if (size != failing_size.load()) return false;
    int left = failures_left.load();
    while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

// The definition that this program's replacement of `symbol` hides: the C++ library's, or a
// sanitizer's.
template <typename Function>
Function* replaced(const char* symbol) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

void fail_array_allocations(std::size_t size, int count) {
    failing_size = size;
    failures_left = count;
}

}  // namespace plio::testing

using plio::testing::refuse;
using plio::testing::replaced;

void* operator new[](std::size_t size) {
    static auto* const next = replaced<void*(std::size_t)>("_Znam");
    if (refuse(size)) throw std::bad_alloc();
    return next(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    static auto* const next = replaced<void*(std::size_t, const std::nothrow_t&) noexcept>("_ZnamRKSt9nothrow_t");
    return refuse(size) ? nullptr : next(size, tag);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    static auto* const next = replaced<void*(std::size_t, std::align_val_t)>("_ZnamSt11align_val_t");
    if (refuse(size)) throw std::bad_alloc();
    return next(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
    static auto* const next = replaced<void*(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept>(
        "_ZnamSt11align_val_tRKSt9nothrow_t");
    return refuse(size) ? nullptr : next(size, alignment, tag);
}
