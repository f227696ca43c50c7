/*
 * Real clock: system time, sleeps that survive signals, and time-outs passed through unchanged.
 */
#include "plugin_api/wait_clock.hpp"

#include <cerrno>
#include <ctime>

namespace plio::wait_clock {

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

void sleep_for(std::chrono::nanoseconds duration) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec rest{.tv_sec = seconds.count(), .tv_nsec = (duration - seconds).count()};
    // nanosleep stores the unslept remainder in rest, so each retry after EINTR sleeps only what
    // is left.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

std::chrono::nanoseconds wait_limit(std::chrono::nanoseconds limit) { return limit; }

}  // namespace plio::wait_clock
