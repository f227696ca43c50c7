#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace plio::testing {

// The symbols that a shared library's dynamic symbol table defines and exports, demangled.
// Throws std::runtime_error when the file is not a 64-bit ELF shared object.
std::vector<std::string> exported_symbols(const std::filesystem::path& library);

// The run-time search path (DT_RUNPATH) of a shared library, empty when it has none.
std::string dynamic_runpath(const std::filesystem::path& library);

// Those of `symbols` that are this project's own: C symbols other than the linker's, and
// C++ symbols that name anything of namespace plio.
std::vector<std::string> symbols_of_ours(const std::vector<std::string>& symbols);

}  // namespace plio::testing
