#pragma once

#include <filesystem>

namespace plio {

// The file of the shared library that contains this code, exactly as the dynamic loader
// recorded it. Throws std::runtime_error "dladdr failed" when the loader cannot say.
std::filesystem::path this_module_path();

}  // namespace plio
