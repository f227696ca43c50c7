#include "tests/support/thread_count.hpp"

#include <filesystem>
#include <iterator>

namespace plio::testing {

std::size_t thread_count() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

}  // namespace plio::testing
