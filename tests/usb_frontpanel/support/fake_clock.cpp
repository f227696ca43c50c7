/*
 * Supplies the plug-in's clock functions with a fake time that is held in an atomic count of
 * system_clock ticks. The count moves only through set, advance and the code under test's
 * sleep_for, which records each sleep and returns at once. wait_limit records the limit of each
 * wait on a future and hands back zero instead once that wait's index reaches first_expiring.
 * reset puts the time, the recordings and the expiry back to their start.
 */
#include "tests/usb_frontpanel/support/fake_clock.hpp"

#include "usb_frontpanel/ok_clock.hpp"

#include <atomic>
#include <mutex>

namespace plio::testing::fake_clock {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// A fixed starting point, so times are the same on every run.
constexpr system_clock::time_point start_time{std::chrono::seconds(1'700'000'000)};

// Atomic, so the worker thread can read the time while the test thread moves it.
std::atomic<system_clock::rep> now_ns{start_time.time_since_epoch().count()};
// No recorded count can reach this index, so waits do not expire.
constexpr std::size_t never = ~std::size_t(0);
// Waits from this index on (counted since the last reset) give up at once.
std::size_t first_expiring = never;
// Guards both recordings and first_expiring.
std::mutex record_mutex;
std::vector<nanoseconds> recorded_sleeps;
std::vector<nanoseconds> recorded_waits;

}  // namespace

void reset() {
    now_ns = start_time.time_since_epoch().count();
    std::lock_guard lock(record_mutex);
    first_expiring = never;
    recorded_sleeps.clear();
    recorded_waits.clear();
}

system_clock::time_point start() { return start_time; }

void set(system_clock::time_point time) { now_ns = time.time_since_epoch().count(); }

// The step is cut to system_clock's tick before it is added.
void advance(nanoseconds step) { now_ns += std::chrono::duration_cast<system_clock::duration>(step).count(); }

std::vector<nanoseconds> sleeps() {
    std::lock_guard lock(record_mutex);
    return recorded_sleeps;
}

std::vector<nanoseconds> waits() {
    std::lock_guard lock(record_mutex);
    return recorded_waits;
}

void expire_waits(bool on) {
    std::lock_guard lock(record_mutex);
    // The next wait's index, so that wait and every later one expire.
    first_expiring = on ? recorded_waits.size() : never;
}

void expire_waits_after(std::size_t waits) {
    std::lock_guard lock(record_mutex);
    // For example, with 3 waits recorded and waits = 2, first_expiring is 5: waits 3 and 4 keep
    // their limit, and waits from 5 on get zero.
    first_expiring = recorded_waits.size() + waits;
}

}  // namespace plio::testing::fake_clock

namespace plio::ok_clock {

std::chrono::system_clock::time_point now() {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(testing::fake_clock::now_ns.load()));
}

void sleep_for(std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(testing::fake_clock::record_mutex);
        // Recorded in its own scope, so the lock is released before the time moves.
        testing::fake_clock::recorded_sleeps.push_back(duration);
    }
    testing::fake_clock::advance(duration);
}

std::chrono::nanoseconds wait_limit(std::chrono::nanoseconds limit) {
    using namespace testing::fake_clock;
    std::lock_guard lock(record_mutex);
    // Checked before the push, so the size is this wait's own index.
    bool expires = recorded_waits.size() >= first_expiring;
    recorded_waits.push_back(limit);
    return expires ? std::chrono::nanoseconds::zero() : limit;
}

}  // namespace plio::ok_clock
