#pragma once

#include <gmock/gmock.h>

#include <string>

namespace plio::testing {

// A failure's whole text, or its start when `expected` ends in "...".
inline ::testing::Matcher<std::string> failure_text(const std::string& expected) {
    if (expected.ends_with("...")) return ::testing::StartsWith(expected.substr(0, expected.size() - 3));
    return ::testing::Eq(expected);
}

}  // namespace plio::testing
