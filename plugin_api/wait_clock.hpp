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

}  // namespace plio::wait_clock
