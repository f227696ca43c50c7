#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

// The clock that unit tests link in place of plio_wait_clock: time moves only when a test
// moves it or when the code under test sleeps, and every sleep and future wait is recorded.
namespace plio::testing::fake_clock {

// Back to the start time: nothing recorded, waits not expiring, no real sleeping, no actions.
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
// Every later sleep of the code under test also sleeps 1/divisor of its length in real time,
// so that what runs in real time beside it (a simulated card) moves on meanwhile. 0: none.
void sleep_really(unsigned divisor);
// Runs `action` once, on the thread that moves the clock, as soon as the time reaches `when`.
void at(std::chrono::system_clock::time_point when, std::function<void()> action);

}  // namespace plio::testing::fake_clock
