#include "plugin_api/validate_and_set_default.hpp"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <charconv>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace plio {
namespace {

using nlohmann::json;

// Resolves valijson's error context ("<root>", "[name]", "[3]") against the validated value,
// giving the JSON Pointer of the offending value and the value itself.
std::pair<json::json_pointer, const json*> locate(const json& root, const std::vector<std::string>& context) {
    json::json_pointer pointer;
    const json* value = &root;
    for (const auto& step : context) {
        if (step.size() < 2 || step.front() != '[' || step.back() != ']') continue;
        const std::string token = step.substr(1, step.size() - 2);
        if (value && value->is_array()) {
            std::size_t index = 0;
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
            value = (ec == std::errc{} && end == token.data() + token.size() && index < value->size())
                        ? &(*value)[index]
                        : nullptr;
        } else if (value && value->is_object() && value->contains(token)) {
            value = &(*value)[token];
        } else {
            value = nullptr;
        }
        pointer /= token;
    }
    return {pointer, value};
}

std::string violation_message(const json& configuration, const valijson::ValidationResults& results) {
    // valijson reports the most specific violation first.
    if (results.begin() == results.end()) return "At  of " + configuration.dump() + " - Validation failed\n";
    const auto& error = *results.begin();
    auto [pointer, value] = locate(configuration, error.context);
    return "At " + pointer.to_string() + " of " + (value ? value->dump() : std::string("null")) + " - " +
           error.description + "\n";
}

// The "add" operations that fill in every default the schema names for a property the
// object lacks, descending into object properties that are present.
void collect_defaults(const json& schema, const json& value, const json::json_pointer& at, json& patch) {
    if (!schema.is_object() || !value.is_object()) return;
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return;
    for (const auto& [name, property] : properties->items()) {
        if (!property.is_object()) continue;
        auto member = value.find(name);
        if (member == value.end()) {
            auto fallback = property.find("default");
            if (fallback != property.end())
                patch.push_back({{"op", "add"}, {"path", (at / name).to_string()}, {"value", *fallback}});
        } else {
            collect_defaults(property, *member, at / name, patch);
        }
    }
}

// Checked before a text is parsed. The parser works without recursion, but copying, dumping
// and validating a value recurse once per level, so a deep text would overflow the host's
// stack; the scan stops at the first level too many. A NUL byte is never part of a JSON text,
// and the parser would take it for the end of the input and ignore whatever follows.
void check_json_text(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\0') throw std::runtime_error("NUL byte at offset " + std::to_string(at) + " of the JSON text");
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_json_depth)
                throw std::runtime_error("JSON text nested deeper than " + std::to_string(max_json_depth) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace

json validate_and_set_default(const std::string& options, const std::string& schema) {
    auto compiled = std::make_unique<valijson::Schema>();
    json schema_value;
    json configuration;
    try {
        check_json_text(schema);
        schema_value = json::parse(schema);
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(schema_value), *compiled);
        check_json_text(options);
        configuration = json::parse(options);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to parse configuration: ") + e.what());
    }

    json patch = json::array();
    try {
        valijson::Validator validator;
        valijson::ValidationResults results;
        if (!validator.validate(*compiled, valijson::adapters::NlohmannJsonAdapter(configuration), &results))
            throw std::invalid_argument(violation_message(configuration, results));
        collect_defaults(schema_value, configuration, json::json_pointer(), patch);
        if (!patch.empty()) return configuration.patch(patch);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Invalid configuration: ") + e.what());
    }
    return configuration;
}

}  // namespace plio
