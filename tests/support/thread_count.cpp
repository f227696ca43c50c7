#include "tests/support/thread_count.hpp"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace plio::testing {

std::size_t thread_count() {
    // A sanitizer's runtime starts a helper thread of its own with the first thread: have it
    // started before the first count, so that every count compares with every other.
    [[maybe_unused]] static const bool helper_started = (std::thread([] {}).join(), true);
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

std::size_t settled_thread_count(std::size_t expected) {
    using namespace std::chrono_literals;
    const auto limit = std::chrono::steady_clock::now() + 2s;
    auto count = thread_count();
    while (count > expected && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
        count = thread_count();
    }
    return count;
}

}  // namespace plio::testing
