#pragma once

#include <chrono>

// The time that the USB plug-in waits by. These live in a translation unit of their own so
// that unit tests can link a clock they drive in its place; the plug-in links ok_clock.cpp.
namespace plio::ok_clock {

// The wall clock that bring-up and the stream read pass measure by.
std::chrono::system_clock::time_point now();

// Sleeps for the whole duration: a sleep cut short by a signal resumes for the rest.
void sleep_for(std::chrono::nanoseconds duration);

// How long to wait on a future whose time-out is `limit`.
std::chrono::nanoseconds wait_limit(std::chrono::nanoseconds limit);

}  // namespace plio::ok_clock
