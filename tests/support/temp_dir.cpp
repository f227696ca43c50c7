/*
 * Names each TempDir from the process id and an atomic counter, clears any leftover at that path,
 * and removes the tree on destruction, ignoring errors.
 */
#include "tests/support/temp_dir.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

namespace plio::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    root = fs::temp_directory_path() / ("plio-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    fs::create_directories(root);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace plio::testing
