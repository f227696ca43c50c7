#pragma once

#include <cstddef>

namespace plio::testing {

// Threads of this process.
std::size_t thread_count();

// The count once joined threads have left it. A join returns when the thread's id is
// cleared, a moment before the kernel drops the thread from /proc/self/task; this waits up to
// two seconds for the count to come down to `expected` and returns the count it then sees.
std::size_t settled_thread_count(std::size_t expected);

}  // namespace plio::testing
