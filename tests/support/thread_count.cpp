#include "tests/support/thread_count.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

namespace plio::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto settle_limit = 2s;

std::size_t listed_threads() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// A sanitizer's runtime starts a helper thread of its own with the first thread: start it
// with a thread of ours, and wait until that thread has left the list, so that no count
// includes either the helper's start or our thread.
void start_sanitizer_helper() {
    pid_t thread_id = 0;
    std::thread([&] { thread_id = gettid(); }).join();
    const std::filesystem::path entry = "/proc/self/task/" + std::to_string(thread_id);
    const auto limit = std::chrono::steady_clock::now() + settle_limit;
    while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
}

}  // namespace

std::size_t thread_count() {
    [[maybe_unused]] static const bool helper_started = (start_sanitizer_helper(), true);
    return listed_threads();
}

std::size_t settled_thread_count(std::size_t expected) {
    const auto limit = std::chrono::steady_clock::now() + settle_limit;
    auto count = thread_count();
    while (count > expected && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
        count = thread_count();
    }
    return count;
}

}  // namespace plio::testing
