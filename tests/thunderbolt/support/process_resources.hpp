#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace plio::testing {

// What each of this process's descriptors refers to, one entry per descriptor.
std::multiset<std::string> open_descriptors();
// How many descriptors of this process refer to `file`.
std::size_t descriptors_of(const std::filesystem::path& file);
// The file status flags of descriptor `fd` (as open() took them), -1 when it is not open.
int descriptor_flags(int fd);
// How many mappings of this process map `file`.
std::size_t mappings_of(const std::filesystem::path& file);
// How many mappings of this process map a file whose path begins with `prefix`.
std::size_t mappings_under(const std::string& prefix);

}  // namespace plio::testing
