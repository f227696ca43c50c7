/*
 * Checks json_escape on chosen byte strings and on random ones. Each chosen case gives the exact
 * escaped body, and that body wrapped in quotes must parse as JSON. Well-formed UTF-8 and DEL pass
 * through, quotes, backslashes and control bytes get JSON escapes, and each byte of a malformed
 * sequence is escaped on its own as the code point of its value. The random test checks that every
 * output parses as a string and that pure-ASCII input comes back unchanged.
 */
#include "plugin_api/json_escape.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>
#include <random>

namespace plio {
namespace {

struct EscapeCase {
    const char* name;
    std::string text;
    std::string escaped;
};

// Lets the test framework name each case by its name rather than printing raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, GivesTheJsonStringBody) {
    auto& c = GetParam();
    EXPECT_EQ(json_escape(c.text), c.escaped);
    // The body must also hold up as a real JSON string once quoted.
    EXPECT_NO_THROW(nlohmann::json::parse('"' + json_escape(c.text) + '"'));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonEscape,
    ::testing::Values(EscapeCase{"PrintableAsciiUnchanged", "2025-08-01 10:00:00 rhd ~", "2025-08-01 10:00:00 rhd ~"},
                      EscapeCase{"Empty", "", ""}, EscapeCase{"Quote", "a\"b", "a\\\"b"},
                      EscapeCase{"Backslash", "a\\b", "a\\\\b"},
                      EscapeCase{"ShortControlForms", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                      EscapeCase{"OtherControls", std::string("\0\x01\x1F", 3), "\\u0000\\u0001\\u001f"},
                      EscapeCase{"DeleteUnchanged", "\x7F", "\x7F"},
                      EscapeCase{"WellFormedUtf8Unchanged", "\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                 "\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      EscapeCase{"LoneByteAsItsCode", "\xE9t\x80", "\\u00e9t\\u0080"},
                      EscapeCase{"TruncatedSequence", "\xE2\x82", "\\u00e2\\u0082"},
                      EscapeCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", "\\u00c0\\u00af\\u00e0\\u0080\\u00af"},
                      EscapeCase{"Surrogate", "\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},
                      EscapeCase{"BeyondUnicode", "\xF4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"}),
    [](auto& info) { return info.param.name; });

// Whatever the bytes, the result is the body of a JSON string; ASCII survives the round trip.
TEST(JsonEscapeRandom, AlwaysGivesAJsonString) {
    // A fixed seed makes any failing input reproducible.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 23 bytes.
        std::string text(random() % 24, '\0');
        for (auto& c : text) c = static_cast<char>(random());
        auto parsed = nlohmann::json::parse('"' + json_escape(text) + '"');
        ASSERT_TRUE(parsed.is_string());
        // With signed char a negative c is a byte of 0x80 or above; such bytes may be escaped one
        // by one, so only pure-ASCII text is compared after parsing.
        if (std::any_of(text.begin(), text.end(), [](char c) { return c < 0; })) continue;
        EXPECT_EQ(parsed.get<std::string>(), text);
    }
}

}  // namespace
}  // namespace plio
