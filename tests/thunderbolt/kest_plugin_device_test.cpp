// A Thunderbolt device and its streams as the host holds them: through the plug-in file's
// wrappers, on a simulated card in the private /dev, with the real clock.
#include "tests/support/release_order.hpp"
#include "tests/thunderbolt/support/plugin_fixture.hpp"
#include "tests/thunderbolt/support/stream_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace plio::testing {
namespace {

using card::Card;

// A mask with all 32 bits set, so the whole value is written.
constexpr unsigned full = 0xFFFFFFFF;
// The chunk argument given to start_read_stream; the first test produces exactly four of these and
// waits until 4 * 65536 bytes have been delivered.
constexpr unsigned long chunk = 65536;

// Builds a predicate that is true once the log holds more than `events` data events; it is called
// with the current count to wait for fresh data.
auto more_data_than(std::size_t events) {
    return [events](const StreamLog& log) { return log.data_count() > events; };
}

// Card 0 running the rhd firmware; the device is created by each test.
class PluginDevice : public KestPluginTest {
protected:
    // `card` is declared before `recorder`, so the reference is bound before recorder{&card} is
    // initialised; swapping the two members would hand the recorder an unbound reference.
    PluginDevice() : card(add_card()) {}

    Card& card;
    StreamRecorder recorder{&card};
};

TEST_F(PluginDevice, ServesRegistersStatusInformationAndAStream) {
    // The thread count before the device exists; it is compared again after release to show that
    // the device's threads have ended.
    const auto threads = thread_count();
    auto device = manager->create_device(R"({"id": 0})");
    const auto registers = card.registers();

    // Register 0x05 appears in the card's window at offset 0x142C, and a return of 0 means the
    // write was done.
    EXPECT_EQ(device->set_register(0x05, 0x12345678, full), 0u);
    EXPECT_EQ(registers.read(0x142C), 0x12345678u);
    registers.write(0x1430, 0xFFFF0000);
    // With mask 0xF0 only bits 4 to 7 change: (0xFFFF0000 & ~0xF0) | (0xAB & 0xF0) = 0xFFFF00A0.
    EXPECT_EQ(device->set_register_sync(0x06, 0xAB, 0xF0), 0u);
    EXPECT_EQ(registers.read(0x1430), 0xFFFF00A0u) << "bits outside the mask kept";
    registers.write(0x1514, 0xCAFE);
    EXPECT_EQ(device->get_register_sync(0x3F), 0xCAFEu);
    // Triggering bit 3 of 0x41 leaves 1 << 3 = 8 in its register.
    EXPECT_EQ(device->trigger(0x41, 3), 0u);
    EXPECT_EQ(registers.read(0x151C), 8u);
    const std::array<unsigned char, 6> bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(device->write(0x83, bytes.size(), bytes.data()), bytes.size());
    // Six bytes leave 0x55 and 0x66 at the tail, packed with the later byte in the higher
    // position.
    EXPECT_EQ(registers.read(0x1538), 0x6655u) << "the last, partial word";
    EXPECT_EQ(registers.read(0x1530), 0x4u) << "pipe 0x83's strobe";
    EXPECT_EQ(device->set_register(0x20, 1, full), 1u) << "a wire-out is not written";

    EXPECT_EQ(device->get_status(),
              R"({"Version": "4f2c9e1","Build": "2025-08-01 10:00:00","Date": "2025-08-01 10:00:00","Mode": "rhd",)"
              R"("API": "2","Expander": false,"Capabilities": {"Device Timestamp": ["Internal", "SyncLink"] }})");
    EXPECT_EQ(
        device->get_info(),
        R"({"FPGA Vender": "Xilinx","Flash Memory": "Q128","PLIO Model": "Vask","Serial Number": "0000002A","RHD": 256,)"
        R"("RHS": 32,"NP": 0,"ID": "000000010000002A" })");

    recorder.expect_samples_from(0);
    // Started only after expect_samples_from(0), so samples_in_order checks every sample counting
    // from 0.
    auto stream = device->start_read_stream(0xA0, recorder.callback(), chunk);
    ASSERT_NE(stream, nullptr);
    card.produce(4 * chunk);
    ASSERT_TRUE(recorder.wait_until([](const StreamLog& log) { return log.bytes == 4 * chunk; }));
    // wait_stop follows stop so that the stream's final stop event is in the log before the log is
    // copied.
    stream->stop();
    stream->wait_stop();
    const auto delivered = recorder.log();
    EXPECT_TRUE(delivered.samples_in_order);
    EXPECT_TRUE(delivered.ends_with_single_stop());
    EXPECT_EQ(delivered.error_count, 0u);

    stream.reset();
    device.reset();
    EXPECT_EQ(plugin_nodes(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
    // A use count of 1 means the fixture's pointer is the only holder left once the device and the
    // stream are gone.
    EXPECT_EQ(manager.use_count(), 1);
}

class Lifetimes : public PluginDevice, public ::testing::WithParamInterface<ReleaseOrder> {};

TEST_P(Lifetimes, CardStaysOpenUntilTheLastHolderGoes) {
    const auto threads = thread_count();
    auto device = manager->create_device(R"({"id": 0})");
    card.produce_continuously(true);
    auto stream = device->start_read_stream(0xA0, recorder.callback(), chunk);
    // The weak pointer observes the manager without keeping it alive; the exchange then moves the
    // fixture's reference into `owner`, so only owner, device and stream still hold it.
    std::weak_ptr<DeviceManager> watched = manager;
    auto owner = std::exchange(manager, nullptr);

    // The parameter is one order of releasing owner, device and stream. Before each release the
    // test waits for fresh data while the stream lives, then drops one holder on a thread of its
    // own.
    for (int which : GetParam()) {
        if (stream) {
            const auto seen = recorder.log().data_count();
            ASSERT_TRUE(recorder.wait_until(more_data_than(seen))) << "data flows before release " << which;
        }
        release_on_own_thread(which, owner, device, stream);
        // While any holder remains, the manager must live on and the card keep both nodes and the
        // mapping, that is three.
        if (device || stream) {
            EXPECT_FALSE(watched.expired()) << "the manager is kept by what remains";
            EXPECT_EQ(plugin_nodes(), 3u) << "the card is kept open by what remains";
        }
    }
    card.produce_continuously(false);
    const auto delivered = recorder.log();
    EXPECT_TRUE(delivered.ends_with_single_stop());
    EXPECT_TRUE(delivered.samples_in_order);
    EXPECT_EQ(delivered.error_count, 0u);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(plugin_nodes(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
}

// One instance for each order in every_release_order, each named by release_order_name.
INSTANTIATE_TEST_SUITE_P(Orders, Lifetimes, ::testing::ValuesIn(every_release_order), release_order_name);

TEST_F(PluginDevice, ManagerDeviceAndStreamsReleasedAtOnce) {
    const auto threads = thread_count();
    // A second recorder on the same pipe, with a 4096 and a 65536 chunk, checks that two streams
    // of one device each end with their own single stop.
    StreamRecorder second(&card);
    auto device = manager->create_device(R"({"id": 0})");
    card.produce_continuously(true);
    std::vector<std::unique_ptr<Device::DataStream>> streams;
    streams.push_back(device->start_read_stream(0xA0, recorder.callback(), 4096));
    streams.push_back(device->start_read_stream(0xA0, second.callback(), chunk));
    std::weak_ptr<DeviceManager> watched = manager;
    auto owner = std::exchange(manager, nullptr);
    ASSERT_TRUE(recorder.wait_until(more_data_than(0)));
    ASSERT_TRUE(second.wait_until(more_data_than(0)));

    // Owner, device and both streams are released together, so their destructors may overlap.
    release_at_once(owner, device, streams);
    card.produce_continuously(false);

    EXPECT_TRUE(recorder.log().ends_with_single_stop());
    EXPECT_TRUE(second.log().ends_with_single_stop());
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(plugin_nodes(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
}

}  // namespace
}  // namespace plio::testing
