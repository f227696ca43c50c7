#pragma once

#include <cstddef>

namespace plio::testing {

// Threads of this process. A sanitizer's runtime starts a helper thread of its own with the
// first thread: start and join one thread before taking a count to compare with.
std::size_t thread_count();

}  // namespace plio::testing
