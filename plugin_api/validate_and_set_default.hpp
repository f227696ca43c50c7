#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace plio {

// Parses `options`, validates it against the JSON Schema `schema` and adds the defaults that
// the schema names for missing properties. Throws std::runtime_error whose text starts with
// "Failed to parse configuration: " or "Invalid configuration: ", naming the failed stage.
nlohmann::json validate_and_set_default(const std::string& options, const std::string& schema);

}  // namespace plio
