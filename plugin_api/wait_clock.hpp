#pragma once

#include <chrono>

// The time that both plug-ins wait by: bring-up and reboot polls, time-outs, stream passes.
// These live in a library of their own (plio_wait_clock) so that unit tests can link a clock
// they drive in its place; the plug-ins link the real one.
namespace plio::wait_clock {

// The wall clock that the waits measure by.
std::chrono::system_clock::time_point now();

// Sleeps for the whole duration: a sleep cut short by a signal resumes for the rest.
void sleep_for(std::chrono::nanoseconds duration);

// How long to wait on a future whose time-out is `limit`.
std::chrono::nanoseconds wait_limit(std::chrono::nanoseconds limit);

// Calls `done` until it returns true, calling `between` after each call that returns false.
// False only when `done` still returns false on a call begun more than `limit` after the
// first: the thread may be held up anywhere, so only a look taken after the deadline proves
// that the condition did not come true in time.
template <typename Done, typename Between>
bool poll_until(std::chrono::nanoseconds limit, Done&& done, Between&& between) {
    const auto start = now();
    for (;;) {
        const bool late = now() - start > limit;
        if (done()) return true;
        if (late) return false;
        between();
    }
}

}  // namespace plio::wait_clock
