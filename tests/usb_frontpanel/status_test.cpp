/*
 * Checks the JSON texts that get_status and get_info build from the wire-outs of the simulated
 * board, and the order of the wire-out reads behind them. get_status reads 0x3F twice, then 0x3E
 * and 0x35, and stops after the first two when the stamp is too short. A failed refresh makes
 * either call return its error text.
 */
#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plio::testing {
namespace {

class Status : public BoardTest {
protected:
    std::unique_ptr<OkDevice> device = open_device();
};

// Wire-out values for the stamp (0x3F), the mode (0x3E) and the expander (0x35), with the exact
// text expected from them.
struct StatusCase {
    std::uint32_t stamp;
    std::uint32_t mode;
    std::uint32_t expander;
    std::string text;
};

class StatusText : public Status, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusText, IsFilledFromTheWireOuts) {
    frontpanel_sim::set_wire_out(board_serial, 0x3F, GetParam().stamp);
    frontpanel_sim::set_wire_out(board_serial, 0x3E, GetParam().mode);
    frontpanel_sim::set_wire_out(board_serial, 0x35, GetParam().expander);
    EXPECT_EQ(device->get_status(), GetParam().text);
    std::vector<long long> read;
    for (auto& call : frontpanel_sim::calls())
        if (call.function == "GetWireOutValue") read.push_back(call.args.at(0));
    EXPECT_EQ(read, (std::vector<long long>{0x3F, 0x3F, 0x3E, 0x35}));
}

// A nonzero expander value, 1 or 2 here, reads as true. Of these modes, only 800 gives rhs. Stamp
// digits past the eighth become the hour, which is empty when there are none.
INSTANTIATE_TEST_SUITE_P(
    Stamps, StatusText,
    ::testing::Values(
        StatusCase{
            2024061512, 700, 0,
            R"({"Version": "78a4ba48","Build": "2024-06-15 12:00:00","Date": "2024-06-15 12:00:00","Mode": "rhd","API": "1","Expander": false,"Capabilities": {}})"},
        StatusCase{
            20240615, 800, 2,
            R"({"Version": "134d8e7","Build": "2024-06-15 :00:00","Date": "2024-06-15 :00:00","Mode": "rhs","API": "1","Expander": true,"Capabilities": {}})"},
        StatusCase{
            202406151, 801, 0,
            R"({"Version": "c107907","Build": "2024-06-15 1:00:00","Date": "2024-06-15 1:00:00","Mode": "rhd","API": "1","Expander": false,"Capabilities": {}})"},
        StatusCase{
            2024061512, 0, 1,
            R"({"Version": "78a4ba48","Build": "2024-06-15 12:00:00","Date": "2024-06-15 12:00:00","Mode": "rhd","API": "1","Expander": true,"Capabilities": {}})"}));

TEST_F(Status, StampOfFewerThanEightDigitsFailsBeforeModeAndExpanderAreRead) {
    // This stamp has seven digits, so the call fails after the two reads of 0x3F, and 0x3E and
    // 0x35 are never read.
    frontpanel_sim::set_wire_out(board_serial, 0x3F, 2406151);
    EXPECT_EQ(device->get_status(), std::unexpected("Failed to read device status"));
    std::vector<long long> read;
    for (auto& call : frontpanel_sim::calls())
        if (call.function == "GetWireOutValue") read.push_back(call.args.at(0));
    EXPECT_EQ(read, (std::vector<long long>{0x3F, 0x3F}));
}

TEST_F(Status, UnreadableWireOutGivesTheErrorTexts) {
    frontpanel_sim::set_wire_out(board_serial, 0x3F, 2024061512);
    frontpanel_sim::inject("UpdateWireOuts", 4);
    EXPECT_EQ(device->get_status(), std::unexpected("Failed to read device status"));
    frontpanel_sim::inject("UpdateWireOuts", 4);
    EXPECT_EQ(device->get_info(), std::unexpected("Failed to read device info"));
}

struct InfoCase {
    std::uint32_t model_word;
    std::string text;
};

class InfoText : public Status, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoText, IsFilledFromTheWireOuts) {
    frontpanel_sim::set_wire_out(board_serial, 0x32, 0x1A2B);
    frontpanel_sim::set_wire_out(board_serial, 0x31, GetParam().model_word);
    EXPECT_EQ(device->get_info(), GetParam().text);
}

// Builds the expected get_info text, with the serial from wire-out 0x32 = 0x1A2B shown as eight
// hex digits. The space before the closing brace is part of the text that must match.
std::string info_text(const std::string& model, int rhd, int rhs) {
    return R"({"FPGA Vender": "Opal Kelly","Serial Number": "00001A2B","PLIO Model": ")" + model + R"(","RHD": )" +
           std::to_string(rhd) + R"(,"RHS": )" + std::to_string(rhs) + " }";
}

// Model, RHD and RHS come from wire-out 0x31 alone; two of these words give Unknown with zero
// counts.
INSTANTIATE_TEST_SUITE_P(Models, InfoText,
                         ::testing::Values(InfoCase{0x08040002, info_text("Vask", 128, 64)},
                                           InfoCase{0x0C000300, info_text("Eko", 384, 0)},
                                           InfoCase{0x04020104, info_text("Eko", 128, 32)},
                                           InfoCase{0x00000005, info_text("Unknown", 0, 0)},
                                           InfoCase{0x00000200, info_text("Unknown", 0, 0)},
                                           InfoCase{0xFF000100, info_text("Vask", 4080, 0)}));

}  // namespace
}  // namespace plio::testing
