#include "plugin_api/validate_and_set_default.hpp"

#include "tests/support/nested_json.hpp"
#include "tests/support/small_stack.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plio {
namespace {

using nlohmann::json;
using testing::nested_arrays;
using testing::nested_objects;
using testing::run_on_stack;
using testing::small_stack;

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

const std::string too_deep = "Failed to parse configuration: JSON text nested deeper than 64 levels";

struct Deep {
    const char* name;
    std::string options;
    std::string schema;  // empty: the common schema
    std::string result;  // the value returned, as JSON text; empty when the call fails
    std::string failure;
};

void PrintTo(const Deep& c, std::ostream* out) { *out << c.name; }

class DeepTexts : public ::testing::TestWithParam<Deep> {};

// Every step runs on a stack as small as a host's worker thread may have: nothing may
// recurse deeper than the bound, and deeper texts are refused before they are built.
TEST_P(DeepTexts, AreTakenUpToTheBoundOnASmallStack) {
    const auto& c = GetParam();
    ASSERT_EQ(max_json_depth, 64u);
    std::string outcome;
    run_on_stack(small_stack, [&] {
        try {
            outcome = validate_and_set_default(c.options, c.schema.empty() ? schema : c.schema).dump();
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
    });
    EXPECT_EQ(outcome, c.result.empty() ? c.failure : json::parse(c.result).dump());
}

INSTANTIATE_TEST_SUITE_P(
    Validation, DeepTexts,
    ::testing::Values(
        // the default patch copies the whole value
        Deep{"ArraysAtTheBound", R"({"id": 0, "x": )" + nested_arrays(63) + "}", "",
             R"({"id": 0, "skip_init": false, "x": )" + nested_arrays(63) + "}", ""},
        Deep{"ObjectsAtTheBound", R"({"id": 0, "skip_init": true, "x": )" + nested_objects(63) + "}", "",
             R"({"id": 0, "skip_init": true, "x": )" + nested_objects(63) + "}", ""},
        // the message holds the whole offending value
        Deep{"ViolationAtTheBound", R"({"id": )" + nested_arrays(63) + "}", "", "",
             "Invalid configuration: At /id of " + nested_arrays(63) +
                 " - Value type not permitted by 'type' constraint.\n"},
        Deep{"SchemaAtTheBound", "{}",
             R"({"type": "object", "properties": {"x": {"default": )" + nested_arrays(61) + "}}}",
             R"({"x": )" + nested_arrays(61) + "}", ""},
        Deep{"ArraysOneLevelTooDeep", R"({"id": 0, "x": )" + nested_arrays(64) + "}", "", "", too_deep},
        Deep{"ObjectsOneLevelTooDeep", R"({"id": 0, "x": )" + nested_objects(64) + "}", "", "", too_deep},
        Deep{"AMillionLevels", R"({"id": 0, "x": )" + nested_arrays(1'000'000) + "}", "", "", too_deep},
        Deep{"AMillionLevelsNeverClosed", std::string(1'000'000, '['), "", "", too_deep},
        // a broken schema is refused before the options are looked at
        Deep{"SchemaOneLevelTooDeep", R"({"id": 0})", R"({"default": )" + nested_arrays(64) + "}", "", too_deep},
        // brackets inside texts, after an escaped quote too, are not nesting
        Deep{"BracketsInTexts",
             R"({"id": 0, "x": "\")" + std::string(100, '[') + R"(\\", "y": ")" + std::string(100, '{') + R"("})", "",
             R"({"id": 0, "skip_init": false, "x": "\")" + std::string(100, '[') + R"(\\", "y": ")" +
                 std::string(100, '{') + R"("})",
             ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The parser takes a NUL byte for the end of its input; the text goes on after it.
TEST(Validation, NulBytesAreNeverPartOfAText) {
    using namespace std::string_literals;
    for (const auto& [options, offset] : {std::pair{"{\"id\": 0}\0garbage"s, 9},
                                          {"{\"id\": 0}\0"s, 9},
                                          {"\0{\"id\": 0}"s, 0},
                                          {"{\"id\": \"a\\\0\"}"s, 10}}) {
        try {
            validate_and_set_default(options, schema);
            FAIL() << "accepted " << options;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Failed to parse configuration: NUL byte at offset " + std::to_string(offset) +
                                    " of the JSON text");
        }
    }
}

}  // namespace
}  // namespace plio
