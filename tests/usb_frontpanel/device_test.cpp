/*
 * Drives OkDevice directly against the simulated FrontPanel library and checks the library calls
 * it makes, in order, from bring-up through register access to tear-down. Each test acts on the
 * device, then reads the simulator's call record, wire values and handle count, so what is checked
 * is the sequence of calls and what is left open, not timing. Re-configuration is tested both when
 * it succeeds, where the old worker and its streams end before the new bring-up starts, and when
 * it fails, where the device then refuses every operation with an error log.
 */
#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace plio::testing {
namespace {

using frontpanel_sim::Call;
using ::testing::ElementsAre;

// Takes the board serial, open_device and the log capture from BoardTest and adds nothing of its
// own.
class Device : public BoardTest {};

// Everything that runs before the worker exists, in order, and the worker serving commands.
TEST_F(Device, BringsTheBoardUpThenHandsItToTheWorker) {
    // Set before construction, so the value is already on the board when bring-up runs.
    frontpanel_sim::set_wire_out(board_serial, 0x3E, 700);
    auto device = std::make_unique<OkDevice>("/bitfiles/rhd.bit", board_serial);
    auto calls = frontpanel_sim::calls();
    // Guards the slice and back() below; the test stops here if bring-up made fewer calls.
    ASSERT_GE(calls.size(), 8u);
    EXPECT_THAT(std::vector<Call>(calls.begin(), calls.begin() + 5),
                ElementsAre(Call{"Construct"}, Call{"OpenBySerial", {}, board_serial}, Call{"ResetFPGA"},
                            Call{"ConfigureFPGA", {}, "/bitfiles/rhd.bit"}, Call{"IsFrontPanelEnabled"}));
    // Construction ends with the timeout call; the calls between the fifth and the last are not
    // pinned down.
    EXPECT_EQ(calls.back(), (Call{"SetTimeout", {50}}));
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x12), 4u);

    EXPECT_EQ(device->set_register_sync(0x05, 0x77, 0xFF), 0u);
    // Mask 0xFF lets every bit of 0x77 through.
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x05), 0x77u);

    // Cleared so the list below holds only what destruction does.
    frontpanel_sim::clear_calls();
    device.reset();
    EXPECT_THAT(frontpanel_sim::calls(), ElementsAre(Call{"ResetFPGA"}, Call{"Close"}, Call{"Destruct"}));
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
}

// The old worker ends, ending its streams, before the board is configured again, so no call
// of the old worker falls between the re-configuration's calls.
TEST_F(Device, ReconfigurationRetiresTheOldWorkerFirst) {
    auto device = open_device();
    StreamEvents events;
    auto stream = device->start_read_stream(0xA0, events.callback(), 1024);
    frontpanel_sim::set_wire_out(board_serial, 0x3E, 800);
    // Runs with the stream still held; the stream gets its one stop event from the old worker's
    // end, before the new bring-up begins.
    device->configure_device("/bitfiles/rhs.bit");
    EXPECT_EQ(events.stops(), 1u);

    auto calls = frontpanel_sim::calls();
    auto reset = std::find(calls.begin(), calls.end(), Call{"ResetFPGA"});
    ASSERT_NE(reset, calls.end());
    // The calls from ResetFPGA up to SetTimeout(50) are the new bring-up; a GetWireOutValue(0x20)
    // inside that span would be a read by the old worker's stream.
    auto start_up_end = std::find(reset, calls.end(), Call{"SetTimeout", {50}});
    ASSERT_NE(start_up_end, calls.end());
    EXPECT_EQ(std::count(reset, start_up_end, Call{"GetWireOutValue", {0x20}}), 0) << "no stream pass in between";
    EXPECT_EQ(*std::next(reset), (Call{"ConfigureFPGA", {}, "/bitfiles/rhs.bit"}));
    // Re-configuration neither closes the board nor lets two library calls overlap.
    EXPECT_EQ(frontpanel_sim::count("Close"), 0u);
    EXPECT_EQ(frontpanel_sim::overlapping_calls(), 0u);

    EXPECT_EQ(device->set_register_sync(0x0B, 0, 0), 0u) << "the new worker serves the device";
    // With mask 0 no bit of the value is written, so the 4 seen is the wire's earlier content, not
    // this call's.
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x0B), 4u);
    stream.reset();
    EXPECT_EQ(frontpanel_sim::count("Close"), 0u) << "the old handler has no board to close";
    device.reset();
    // Only destroying the device closes the board, and only once.
    EXPECT_EQ(frontpanel_sim::count("Close"), 1u);
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
}

// One operation tried on a device whose re-configuration failed; fails returns true when the call
// gave its refusal value.
struct UnusableOperation {
    std::string name;
    std::function<bool(OkDevice&)> fails;
};

TEST_F(Device, FailedReconfigurationLeavesADeviceWhoseOperationsFailCleanly) {
    auto device = open_device();
    // The next ConfigureFPGA on this board returns 5.
    frontpanel_sim::configure_results(board_serial, {5});
    try {
        device->configure_device("/bitfiles/rhs.bit");
        FAIL() << "re-configuration succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "FPGA configuration failed with error : 5");
    }
    // The failed attempt destroys the library handle without calling Close.
    EXPECT_EQ(frontpanel_sim::count("Destruct"), 1u);
    EXPECT_EQ(frontpanel_sim::count("Close"), 0u);
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);

    // Even a second configure_device is refused; the inner catch checks the text and rethrows so
    // EXPECT_THROW still sees the type.
    EXPECT_THROW(
        try { device->configure_device("/bitfiles/rhs.bit"); } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "Device not initialized");
            throw;
        },
        std::runtime_error);
    unsigned char byte = 0;
    // Refusal values: 1 for set_register, send_registers, read_registers, trigger and
    // set_register_sync; 0 for get_register, write and read; a false result for get_register_sync,
    // status and info; and a null stream.
    std::vector<UnusableOperation> operations{
        {"set_register", [](OkDevice& d) { return d.set_register(0, 1, 1) == 1; }},
        {"send_registers", [](OkDevice& d) { return d.send_registers() == 1; }},
        {"read_registers", [](OkDevice& d) { return d.read_registers() == 1; }},
        {"trigger", [](OkDevice& d) { return d.trigger(0x40, 1) == 1; }},
        {"get_register", [](OkDevice& d) { return d.get_register(0x20) == 0; }},
        {"set_register_sync", [](OkDevice& d) { return d.set_register_sync(0, 1, 1) == 1; }},
        {"get_register_sync", [](OkDevice& d) { return !d.get_register_sync(0x20); }},
        {"write", [&](OkDevice& d) { return d.write(0x80, 1, &byte) == 0; }},
        {"read", [&](OkDevice& d) { return d.read(0xA0, 1, &byte) == 0; }},
        {"get_status", [](OkDevice& d) { return !d.get_status(); }},
        {"get_info", [](OkDevice& d) { return !d.get_info(); }},
        {"start_read_stream", [](OkDevice& d) {
             return d.start_read_stream(
                        0xA0, [](plio::DataStream::Event&&) {}, 1024) == nullptr;
         }}};
    for (auto& [name, fails] : operations) {
        // Cleared per operation so each one must log its own error.
        log.clear();
        EXPECT_TRUE(fails(*device)) << name;
        EXPECT_TRUE(log.contains(spdlog::level::err, "Device not initialized")) << name;
    }
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
}

}  // namespace
}  // namespace plio::testing
