/*
 * Tests the front-panel bring-up against a simulated front panel that records each call and a fake
 * clock that records sleeps instead of waiting. configure_device is checked for its reset,
 * configuration, enabled query and readiness polling with triggered retries, and wait_plio for how
 * many windows it polls. initialize_device is checked for its wire-in and trigger sequence and for
 * the mode bit chosen from wire-out 0x3E. Further tests cover OkDevice construction's error text
 * and cleanup on each failing step, and list_devices filtering and serial truncation.
 */
#include "platform/frontpanel/frontpanel.hpp"
#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"
#include "usb_frontpanel/ok_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace plio::testing {
namespace {

using frontpanel_sim::Call;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const std::string bitfile = "/bitfiles/rhd.bit";
// Mask of all 32 bits, passed with every whole wire-in write in the start-up sequence.
constexpr unsigned full_mask = 0xFFFFFFFF;

// The bring-up calls as a compact text: R reset, C configure, E enabled query, W<n> a
// readiness window of n polls, T the trigger between windows.
std::string bring_up_outline(const std::vector<Call>& calls) {
    std::string outline;
    int polls = 0;
    auto end_window = [&] {
        if (polls) outline += "W" + std::to_string(polls) + " ";
        polls = 0;
    };
    for (auto& call : calls) {
        // Each UpdateWireOuts counts as a poll, and the window grows until some other call closes
        // it, so 22 polls then a trigger give "W22 T ".
        if (call.function == "UpdateWireOuts") {
            ++polls;
        } else if (call.function == "GetWireOutValue") {
            // Each readiness read must be of wire-out 0x22, and each trigger must be
            // ActivateTriggerIn(0x48, 3).
            EXPECT_EQ(call.args, std::vector<long long>{0x22});
        } else {
            end_window();
            if (call.function == "ResetFPGA") outline += "R ";
            if (call.function == "ConfigureFPGA") outline += "C ";
            if (call.function == "IsFrontPanelEnabled") outline += "E ";
            if (call.function == "ActivateTriggerIn") {
                EXPECT_EQ(call.args, (std::vector<long long>{0x48, 3}));
                outline += "T ";
            }
        }
    }
    end_window();
    return outline;
}

class BringUp : public BoardTest {
protected:
    // Calls from opening the board are cleared so each test sees only the bring-up's own calls.
    BringUp() {
        EXPECT_EQ(board.OpenBySerial(board_serial), 0);
        frontpanel_sim::clear_calls();
    }

    OpalKellyLegacy::okCFrontPanel board;
};

// Ready on the first poll, so bring-up needs no trigger and no sleep.
TEST_F(BringUp, BoardReadyAtTheFirstPollTakesOneConfigurationWithoutTriggerOrSleep) {
    ASSERT_TRUE(configure_device(board, bitfile).has_value());
    EXPECT_THAT(frontpanel_sim::calls(),
                ElementsAre(Call{"ResetFPGA"}, Call{"ConfigureFPGA", {}, bitfile}, Call{"IsFrontPanelEnabled"},
                            Call{"UpdateWireOuts"}, Call{"GetWireOutValue", {0x22}}));
    EXPECT_THAT(fake_clock::sleeps(), IsEmpty());
}

// A board that never gets ready gets one reset and six configurations of three windows each, after
// which configure_device fails with the readiness message.
TEST_F(BringUp, BoardThatNeverGetsReadyIsConfiguredSixTimesWithThreeWindowsEach) {
    frontpanel_sim::ready_after(board_serial, frontpanel_sim::never);
    auto result = configure_device(board, bitfile);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "PLIO is not ready, please restart the device and try again");

    // A window polls every 50 ms until more than 1 s has passed: 22 polls on a clock that
    // moves only by the sleeps.
    std::string attempt = "C E W22 T W22 T W22 ";
    std::string expected = "R ";
    for (int i = 0; i < 6; ++i) expected += attempt;
    EXPECT_EQ(bring_up_outline(frontpanel_sim::calls()), expected);

    auto sleeps = fake_clock::sleeps();
    // Twelve 100 ms sleeps, as many as the triggers (two per attempt over six attempts); 21 sleeps
    // of 50 ms between a window's 22 polls make 6 * 3 * 21 = 378, for 390 sleeps in all.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100ms), 12);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 50ms), 6 * 3 * 21);
    EXPECT_EQ(sleeps.size(), 12u + 6 * 3 * 21);
}

TEST_F(BringUp, BoardReadyInTheSecondWindowNeedsOneTrigger) {
    // Not ready for 30 polls: the first window spends 22, and the second finds the board ready on
    // its ninth poll (22 + 9 = 31).
    frontpanel_sim::ready_after(board_serial, 30);
    ASSERT_TRUE(configure_device(board, bitfile).has_value());
    EXPECT_EQ(bring_up_outline(frontpanel_sim::calls()), "R C E W22 T W9 ");
}

// A negative and a positive code both fail bring-up right after configuration, and the message
// keeps the code's sign; once the scripted codes are used up, configuration succeeds.
TEST_F(BringUp, ConfigurationCodeEndsBringUpAtOnceWithItsSign) {
    for (int code : {-8, 3}) {
        frontpanel_sim::clear_calls();
        frontpanel_sim::configure_results(board_serial, {code});
        auto result = configure_device(board, bitfile);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "FPGA configuration failed with error : " + std::to_string(code));
        EXPECT_EQ(bring_up_outline(frontpanel_sim::calls()), "R C ");
    }
    EXPECT_TRUE(configure_device(board, bitfile).has_value()) << "later configurations succeed";
}

// Only an answer of exactly 1 lets bring-up go past the enabled query.
TEST_F(BringUp, AnyEnabledAnswerOtherThanOneMeansFrontPanelIsNotEnabled) {
    for (int answer : {0, 2, -1}) {
        frontpanel_sim::clear_calls();
        frontpanel_sim::frontpanel_enabled(board_serial, answer);
        auto result = configure_device(board, bitfile);
        ASSERT_FALSE(result.has_value()) << answer;
        EXPECT_EQ(result.error(), "FrontPanel is not enabled");
        EXPECT_EQ(bring_up_outline(frontpanel_sim::calls()), "R C E ");
    }
}

// Zero retries still poll one window; a negative count makes no call at all.
TEST_F(BringUp, WaitWithoutRetriesMakesOneWindowAndNegativeRetriesMakeNone) {
    frontpanel_sim::ready_after(board_serial, frontpanel_sim::never);
    EXPECT_FALSE(wait_plio(board, 0));
    EXPECT_EQ(bring_up_outline(frontpanel_sim::calls()), "W22 ");

    frontpanel_sim::clear_calls();
    EXPECT_FALSE(wait_plio(board, -1));
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty());
}

struct ModeCase {
    std::uint32_t mode;
    std::vector<Call> mode_bit;
};

class StartUpSequence : public BringUp, public ::testing::WithParamInterface<ModeCase> {};

// 700 sets bit 2 of wire-in 0x12 and 800 sets it in 0x0B, each under mask 4; 0, and 700 with bit
// 16 added, match neither and set no mode bit.
TEST_P(StartUpSequence, SetsTheModeBitThatWireOut3ESelects) {
    frontpanel_sim::set_wire_out(board_serial, 0x3E, GetParam().mode);
    ASSERT_TRUE(initialize_device(board).has_value());

    std::vector<Call> expected{{"SetWireInValue", {0x00, 1, full_mask}},
                               {"UpdateWireIns"},
                               {"SetWireInValue", {0x00, 0, full_mask}},
                               {"UpdateWireIns"},
                               {"SetWireInValue", {0x1F, 0x100, full_mask}},
                               {"UpdateWireIns"},
                               {"ActivateTriggerIn", {0x40, 9}},
                               {"SetWireInValue", {0x1F, 0x20, full_mask}},
                               {"UpdateWireIns"},
                               {"ActivateTriggerIn", {0x40, 10}},
                               {"UpdateWireOuts"},
                               {"GetWireOutValue", {0x3E}}};
    expected.insert(expected.end(), GetParam().mode_bit.begin(), GetParam().mode_bit.end());
    expected.push_back({"UpdateWireIns"});
    expected.push_back({"SetTimeout", {50}});
    EXPECT_EQ(frontpanel_sim::calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartUpSequence,
                         ::testing::Values(ModeCase{700, {{"SetWireInValue", {0x12, 4, 4}}}},
                                           ModeCase{800, {{"SetWireInValue", {0x0B, 4, 4}}}}, ModeCase{0, {}},
                                           ModeCase{700 + (1u << 16), {}}));

// After the pulse of 1 then 0, wire-in 0x00 ends at 0, 0x1F keeps its last value 0x20, and only
// 0x0B carries the mode bit.
TEST_F(BringUp, WireInsReachTheBoardWithTheModeBitUnderItsMask) {
    frontpanel_sim::set_wire_out(board_serial, 0x3E, 800);
    ASSERT_TRUE(initialize_device(board).has_value());
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x00), 0u);
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x1F), 0x20u);
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x0B), 4u);
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x12), 0u);
}

struct FailedBringUpCase {
    std::string name;
    std::string serial;
    // Sets up the simulated failure before the device is constructed.
    void (*script)();
    std::string message;
};

class FailedBringUp : public BoardTest, public ::testing::WithParamInterface<FailedBringUpCase> {};

// Whatever step fails, the board object is destroyed once, without a reset or close of its
// own, and no worker is left.
TEST_P(FailedBringUp, ThrowsTheStepsTextAndDestroysTheBoardOnly) {
    GetParam().script();
    try {
        OkDevice device(bitfile, GetParam().serial);
        FAIL() << "bring-up succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
    auto calls = frontpanel_sim::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), Call{"Construct"});
    EXPECT_EQ(calls.back(), Call{"Destruct"});
    EXPECT_EQ(frontpanel_sim::count("Construct"), 1u);
    EXPECT_EQ(frontpanel_sim::count("Destruct"), 1u);
    EXPECT_EQ(frontpanel_sim::count("Close"), 0u);
    // configure_device resets once; a failing bring-up adds no reset of its own.
    EXPECT_LE(frontpanel_sim::count("ResetFPGA"), 1u) << "only the configuration's own reset";
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedBringUp,
    ::testing::Values(
        FailedBringUpCase{"UnknownSerial", "nobody", [] {}, "Device could not be opened.  Is one connected?"},
        FailedBringUpCase{"OpenRefused", board_serial, [] { frontpanel_sim::inject("OpenBySerial", 5); },
                          "Device could not be opened.  Is one connected?"},
        FailedBringUpCase{"ConfigurationCode", board_serial,
                          [] { frontpanel_sim::configure_results(board_serial, {-19}); },
                          "FPGA configuration failed with error : -19"},
        FailedBringUpCase{"NotEnabled", board_serial, [] { frontpanel_sim::frontpanel_enabled(board_serial, 0); },
                          "FrontPanel is not enabled"},
        FailedBringUpCase{"NeverReady", board_serial,
                          [] { frontpanel_sim::ready_after(board_serial, frontpanel_sim::never); },
                          "PLIO is not ready, please restart the device and try again"}),
    [](const auto& info) { return info.param.name; });

class Enumeration : public BoardTest {};

// Model 12 is skipped, a 14-character serial is cut to its first 10, and both short serials and
// duplicates are kept, after the fixture's own board.
TEST_F(Enumeration, ListsSupportedBoardsInOrderWithDuplicatesAndTenCharacterSerials) {
    frontpanel_sim::attach(12, "OTHERMODEL");
    frontpanel_sim::attach(acquisition_board, "ABCDEFGHIJKLMN");
    frontpanel_sim::attach(acquisition_board, "short");
    frontpanel_sim::attach(acquisition_board, board_serial);
    EXPECT_THAT(OkDevice::list_devices(), ElementsAre(board_serial, "ABCDEFGHIJ", "short", board_serial));

    auto calls = frontpanel_sim::calls();
    EXPECT_EQ(calls.front(), Call{"Construct"});
    EXPECT_EQ(calls.back(), Call{"Destruct"});
    // Five boards are asked for their model (the fixture's and four attached), but only the four
    // supported ones for their serial, and none is opened.
    EXPECT_EQ(frontpanel_sim::count("GetDeviceListModel"), 5u);
    EXPECT_EQ(frontpanel_sim::count("GetDeviceListSerial"), 4u);
    EXPECT_EQ(frontpanel_sim::count("OpenBySerial"), 0u);
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
}

// Resetting the simulation removes every board, and a negative device count gives an empty list
// without asking any board for its model.
TEST_F(Enumeration, NoBoardOrANegativeCountGivesAnEmptyList) {
    frontpanel_sim::reset();
    EXPECT_THAT(OkDevice::list_devices(), IsEmpty());
    frontpanel_sim::attach(acquisition_board, board_serial);
    frontpanel_sim::inject("GetDeviceCount", -3);
    EXPECT_THAT(OkDevice::list_devices(), IsEmpty());
    EXPECT_EQ(frontpanel_sim::count("GetDeviceListModel"), 0u);
}

}  // namespace
}  // namespace plio::testing
