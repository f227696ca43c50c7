#pragma once

#include <cstddef>
#include <string>

namespace plio::testing {

// `levels` arrays, each inside the one before, around `inner`.
inline std::string nested_arrays(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` objects, each the member "a" of the one before; levels > 0.
inline std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += R"({"a": )";
    return text + "{}" + std::string(levels - 1, '}');
}

}  // namespace plio::testing
