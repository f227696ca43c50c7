#include "platform/card/private_dev_gtest.hpp"

#include "platform/card/private_dev.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

namespace plio::card::testing {
namespace {

std::string& failure_reason() {
    static std::string reason;
    return reason;
}

}  // namespace

void PrivateDevTest::SetUp() {
    if (private_dev_active()) return;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "the private /dev could not be made: " << failure_reason();
    }
    GTEST_SKIP() << "the private /dev could not be made: " << failure_reason();
}

}  // namespace plio::card::testing

// The private /dev is entered here, before anything can start a thread: only the threads
// started after it see it.
int main(int argc, char** argv) {
    if (auto entered = plio::card::enter_private_dev(); !entered) {
        plio::card::testing::failure_reason() = entered.error();
    }
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
