#include "plugin_api/validate_and_set_default.hpp"

#include <gtest/gtest.h>

namespace plio {
namespace {

using nlohmann::json;

// The shape of both managers' schemas: a required member with a default, an enum without
// one, a defaulted boolean, and a nested object with defaults of its own.
const std::string schema = R"({
    "type": "object",
    "properties": {
        "id": {"type": "integer", "default": 0},
        "mode": {"type": "string", "enum": ["bootloader", "rhd", "rhs", "np"]},
        "skip_init": {"type": "boolean", "default": false},
        "link": {"type": "object", "properties": {"rate": {"type": "integer", "default": 9}}},
        "ports": {"type": "array", "items": {"type": "integer"}}
    },
    "required": ["id"]
})";

struct Accepted {
    const char* options;
    const char* expected;
};

class Accepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(Accepts, AddsMissingDefaultsAndKeepsEverythingElse) {
    EXPECT_EQ(validate_and_set_default(GetParam().options, schema), json::parse(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Validation, Accepts,
                         ::testing::Values(Accepted{R"({"id": 1})", R"({"id": 1, "skip_init": false})"},
                                           Accepted{R"({"id": 2, "skip_init": true, "mode": "np"})",
                                                    R"({"id": 2, "skip_init": true, "mode": "np"})"},
                                           Accepted{R"({"id": 0, "extra": [1, {"a": null}]})",
                                                    R"({"id": 0, "skip_init": false, "extra": [1, {"a": null}]})"},
                                           Accepted{R"({"id": 0, "skip_init": true, "link": {}})",
                                                    R"({"id": 0, "skip_init": true, "link": {"rate": 9}})"},
                                           Accepted{R"( {"id": 3} )", R"({"id": 3, "skip_init": false})"}));

struct Refused {
    const char* options;
    const char* schema;  // null: the common schema
    const char* message;
};

void PrintTo(const Refused& c, std::ostream* out) { *out << c.options; }
void PrintTo(const Accepted& c, std::ostream* out) { *out << c.options; }

class Refuses : public ::testing::TestWithParam<Refused> {};

TEST_P(Refuses, WithTheStagePrefixAndTheViolation) {
    auto c = GetParam();
    try {
        validate_and_set_default(c.options, c.schema ? c.schema : schema);
        FAIL() << "accepted " << c.options;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::string(c.message));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Validation, Refuses,
    ::testing::Values(
        Refused{R"({"id": 0, "mode": "RHD"})", nullptr,
                "Invalid configuration: At /mode of \"RHD\" - Failed to match against any enum values.\n"},
        // a default does not make up for a missing required member
        Refused{R"({"mode": "rhd"})", nullptr,
                "Invalid configuration: At  of {\"mode\":\"rhd\"} - Missing required property 'id'.\n"},
        Refused{"5", nullptr, "Invalid configuration: At  of 5 - Value type not permitted by 'type' constraint.\n"},
        Refused{R"({"id": 0, "ports": [1, "x"]})", nullptr,
                "Invalid configuration: At /ports/1 of \"x\" - Value type not permitted by 'type' constraint.\n"},
        Refused{R"({"id": 0, "skip_init": "yes"})", nullptr,
                "Invalid configuration: At /skip_init of \"yes\" - Value type not permitted by 'type' constraint.\n"},
        Refused{R"({"id": 0} x)", nullptr,
                "Failed to parse configuration: [json.exception.parse_error.101] parse error at line 1, column 11: "
                "syntax error while parsing value - invalid literal; last read: '0} x'; expected end of input"},
        Refused{"", nullptr,
                "Failed to parse configuration: [json.exception.parse_error.101] parse error at line 1, column 1: "
                "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"}));

TEST(Validation, BrokenSchemasFailInTheParsingStage) {
    for (const char* broken : {"{", R"({"type": 5})", R"({"properties": {"a": {"$ref": "http://x/y"}}})"}) {
        try {
            // the options text is broken too: the schema's failure comes first
            validate_and_set_default("not json", broken);
            FAIL() << "accepted schema " << broken;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse configuration: ")) << e.what();
        }
    }
}

}  // namespace
}  // namespace plio
