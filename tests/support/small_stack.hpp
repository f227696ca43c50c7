#pragma once

#include <cstddef>
#include <functional>

namespace plio::testing {

// Runs `work` on a new thread whose whole stack is `bytes` long, as a host that sets devices
// up on small worker threads would; what `work` throws is thrown again here.
void run_on_stack(std::size_t bytes, const std::function<void()>& work);

// The stack of such worker threads, which every step of option handling must fit into. The
// sanitizers' instrumentation makes every frame several times larger, so their builds get
// four times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t small_stack = 256 * 1024;
#else
inline constexpr std::size_t small_stack = 64 * 1024;
#endif

}  // namespace plio::testing
