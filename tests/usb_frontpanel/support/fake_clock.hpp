#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

// The clock that the USB unit tests link in place of the plug-in's: time moves only when a
// test moves it or when the code under test sleeps, and every sleep and future wait is
// recorded.
namespace plio::testing::fake_clock {

// Back to the start time, nothing recorded, waits not expiring.
void reset();
std::chrono::system_clock::time_point start();
void set(std::chrono::system_clock::time_point time);
void advance(std::chrono::nanoseconds step);
// Sleeps of the code under test, in order.
std::vector<std::chrono::nanoseconds> sleeps();
// The time-outs that the code under test waited on futures with, in order.
std::vector<std::chrono::nanoseconds> waits();
// While on, every wait on a future gives up at once unless the future is ready.
void expire_waits(bool on);
// The next `waits` waits run as usual; those after them give up at once.
void expire_waits_after(std::size_t waits);

}  // namespace plio::testing::fake_clock
