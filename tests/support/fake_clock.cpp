/*
 * Keeps a test clock as an atomic count of system_clock ticks that moves only through set,
 * advance, or the code under test sleeping, and defines plio::wait_clock's now, sleep_for and
 * wait_limit on top of it. One mutex guards the recorded sleeps and waits, the index where waits
 * start to expire, and the scheduled actions. Whatever moves the clock then runs the actions that
 * have come due, on its own thread.
 */
#include "tests/support/fake_clock.hpp"

#include "plugin_api/wait_clock.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace plio::testing::fake_clock {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

struct Action {
    system_clock::time_point when;
    std::function<void()> run;
};

constexpr system_clock::time_point start_time{std::chrono::seconds(1'700'000'000)};

std::atomic<system_clock::rep> now_ns{start_time.time_since_epoch().count()};
std::atomic<unsigned> real_divisor{0};
constexpr std::size_t never = ~std::size_t(0);
// Waits from this index on (counted since the last reset) give up at once.
std::size_t first_expiring = never;
std::mutex record_mutex;
std::vector<nanoseconds> recorded_sleeps;
std::vector<nanoseconds> recorded_waits;
std::vector<Action> actions;

system_clock::time_point current() { return system_clock::time_point(system_clock::duration(now_ns.load())); }

// Runs, outside the lock, the actions whose time has come; an action may schedule more.
void run_due_actions() {
    for (;;) {
        std::function<void()> due;
        {
            std::lock_guard lock(record_mutex);
            // Takes only the first due action in list order and moves it out and erases it before
            // unlocking, so the action can call at() or advance() without deadlock; the loop then
            // looks again for anything that has become due.
            for (auto action = actions.begin(); action != actions.end(); ++action) {
                if (action->when <= current()) {
                    due = std::move(action->run);
                    actions.erase(action);
                    break;
                }
            }
        }
        if (!due) return;
        due();
    }
}

}  // namespace

void reset() {
    now_ns = start_time.time_since_epoch().count();
    real_divisor = 0;
    std::lock_guard lock(record_mutex);
    first_expiring = never;
    recorded_sleeps.clear();
    recorded_waits.clear();
    actions.clear();
}

system_clock::time_point start() { return start_time; }

void set(system_clock::time_point time) {
    now_ns = time.time_since_epoch().count();
    run_due_actions();
}

void advance(nanoseconds step) {
    now_ns += std::chrono::duration_cast<system_clock::duration>(step).count();
    run_due_actions();
}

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
    // Expiry starts at the number of waits recorded so far, so the very next wait expires.
    first_expiring = on ? recorded_waits.size() : never;
}

void expire_waits_after(std::size_t waits) {
    std::lock_guard lock(record_mutex);
    // With 3 waits recorded and waits = 2, the index becomes 5: the 4th and 5th waits run as usual
    // and the 6th gets a zero limit.
    first_expiring = recorded_waits.size() + waits;
}

void sleep_really(unsigned divisor) { real_divisor = divisor; }

void at(system_clock::time_point when, std::function<void()> action) {
    {
        std::lock_guard lock(record_mutex);
        actions.push_back({when, std::move(action)});
    }
    run_due_actions();
}

}  // namespace plio::testing::fake_clock

namespace plio::wait_clock {

std::chrono::system_clock::time_point now() { return testing::fake_clock::current(); }

void sleep_for(std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(testing::fake_clock::record_mutex);
        testing::fake_clock::recorded_sleeps.push_back(duration);
    }
    if (const unsigned divisor = testing::fake_clock::real_divisor; divisor != 0) {
        // With divisor 10, a 50 ms sleep takes 5 ms of real time; fake time still advances by the
        // full 50 ms below, and due actions run on this sleeping thread.
        std::this_thread::sleep_for(duration / divisor);
    }
    testing::fake_clock::advance(duration);
}

std::chrono::nanoseconds wait_limit(std::chrono::nanoseconds limit) {
    using namespace testing::fake_clock;
    std::lock_guard lock(record_mutex);
    bool expires = recorded_waits.size() >= first_expiring;
    recorded_waits.push_back(limit);
    // Every wait is recorded, even one that expires; an expiring wait's limit is returned as zero.
    return expires ? std::chrono::nanoseconds::zero() : limit;
}

}  // namespace plio::wait_clock
