#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace plio {

// The deepest nesting of arrays and objects that an options or schema text may have. Real
// options are two or three levels deep; the bound keeps every step on a small stack.
inline constexpr std::size_t max_json_depth = 64;

// Parses `options`, validates it against the JSON Schema `schema` and adds the defaults that
// the schema names for missing properties. Throws std::runtime_error whose text starts with
// "Failed to parse configuration: " or "Invalid configuration: ", naming the failed stage. A
// text nested deeper than max_json_depth, or holding a NUL byte, fails to parse.
nlohmann::json validate_and_set_default(const std::string& options, const std::string& schema);

}  // namespace plio
