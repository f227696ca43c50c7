/*
 * Reads this process's descriptors and file mappings from /proc/self, matching them by path. On
 * Linux, the path of a file that was removed from the file system carries a " (deleted)" suffix.
 */
#include "tests/thunderbolt/support/process_resources.hpp"

#include <fstream>
#include <functional>
#include <string_view>

namespace plio::testing {

std::multiset<std::string> open_descriptors() {
    std::multiset<std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // the listing's own descriptor is closed by the time it is read
        const auto target = std::filesystem::read_symlink(entry.path(), gone);
        if (!gone) targets.insert(target.native());
    }
    return targets;
}

// Exact matching misses descriptors on files that are already removed, because of the suffix.
std::size_t descriptors_of(const std::filesystem::path& file) { return open_descriptors().count(file.native()); }

int descriptor_flags(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        // fdinfo gives the flags in octal, and stoi skips the whitespace after the colon. A
        // missing file or a missing line gives -1.
        if (line.starts_with("flags:")) return std::stoi(line.substr(6), nullptr, 8);
    }
    return -1;
}

namespace {

// Mappings whose file path satisfies `matches`.
std::size_t count_mappings(const std::function<bool(std::string_view)>& matches) {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        // The path starts at the first '/', and anonymous mappings, which have none, are skipped.
        const auto start = line.find('/');
        if (start != std::string::npos && matches(std::string_view(line).substr(start))) ++count;
    }
    return count;
}

}  // namespace

std::size_t mappings_of(const std::filesystem::path& file) {
    return count_mappings([&](std::string_view path) { return path == file.native(); });
}

// A prefix match still counts mappings of removed nodes, because the " (deleted)" suffix comes
// after the path.
std::size_t mappings_under(const std::string& prefix) {
    return count_mappings([&](std::string_view path) { return path.starts_with(prefix); });
}

}  // namespace plio::testing
