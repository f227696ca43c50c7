#pragma once

#include <cstddef>

// A test program that links this replaces the array forms of the global operator new. Each
// replacement either refuses the allocation or hands it on to the allocator it replaces (the
// C++ library's, or a sanitizer's), so that every delete stays the default one.
namespace plio::testing {

// Makes the next `count` array allocations (new[] in any form) of exactly `size` bytes fail,
// on any thread: the buffers that readers read into.
void fail_array_allocations(std::size_t size, int count);

}  // namespace plio::testing
