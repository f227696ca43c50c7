#pragma once

#include <gtest/gtest.h>

namespace plio::card::testing {

// Base of the tests that need the private /dev. Where it could not be made, such a test is
// skipped, except under CI=true, where it fails.
class PrivateDevTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace plio::card::testing
