/*
 * Asks the dynamic loader, through dladdr on this function's own address, which shared-object file
 * holds this code.
 */
#include "plugin_api/this_module_path.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace plio {

std::filesystem::path this_module_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&this_module_path), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("dladdr failed");
    return std::filesystem::path(info.dli_fname);
}

}  // namespace plio
