// A USB device and its streams as the host holds them: through the plug-in file's wrappers,
// on the simulated library that the plug-in loads, with the real clock.
#include "tests/support/release_order.hpp"
#include "tests/usb_frontpanel/support/plugin_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace plio::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The one board every test here attaches and opens.
const std::string serial = "1A2B3C4D5E";

// Counts what a stream delivers; any thread may look.
struct Delivered {
    // Counters are atomics so waits can poll them without locking; data and messages change under
    // mutex.
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<int> errors{0};
    std::atomic<int> stops{0};
    std::atomic<bool> event_after_stop{false};
    std::mutex mutex;
    std::vector<unsigned char> data;
    std::vector<std::string> messages;

    plio::DataStream::Callback callback(bool keep_data = false) {
        return [this, keep_data](plio::DataStream::Event&& event) {
            // Set by any event that arrives once a stop has been counted; the tests expect it to
            // stay false.
            if (stops) event_after_stop = true;
            if (auto* owned = std::get_if<plio::DataStream::Events::OwnedData>(&event)) {
                if (keep_data) {
                    std::lock_guard lock(mutex);
                    // Copied only when keep_data is set; otherwise only the length is counted.
                    data.insert(data.end(), owned->data.get(), owned->data.get() + owned->length);
                }
                bytes += owned->length;
            } else if (auto* error = std::get_if<plio::DataStream::Events::Error>(&event)) {
                std::lock_guard lock(mutex);
                messages.push_back(error->message);
                ++errors;
            } else {
                // Any event that is neither data nor an error is counted as a stop.
                ++stops;
            }
        };
    }

    // Waits until more than `than` bytes have arrived.
    bool wait_beyond(std::uint64_t than, std::chrono::milliseconds limit = 10s) const {
        // Polls with yield rather than sleeping, and gives up with false once limit has passed, 10
        // s by default.
        for (auto start = std::chrono::steady_clock::now(); bytes <= than;) {
            if (std::chrono::steady_clock::now() - start > limit) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// "Read took {}ms" depends on how busy the machine is; every other line is part of the
// behaviour under test.
std::vector<LogLine> lines_but_slow_reads(const LogCapture& log) {
    auto lines = log.lines();
    std::erase_if(lines, [](const LogLine& line) { return line.text.starts_with("Read took "); });
    return lines;
}

class PluginDevice : public PluginTest {
protected:
    // Attached before each test body, so create_device finds the board.
    PluginDevice() { attach_board(serial); }

    // What is left once every device and stream is gone: the board reset and closed once,
    // no handle, no worker.
    void expect_board_released(std::size_t threads_before) const {
        // One Close, since every test here makes a single device.
        EXPECT_FALSE(frontpanel_sim::is_open(serial));
        EXPECT_EQ(frontpanel_sim::count("Close"), 1u);
        EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
        EXPECT_EQ(frontpanel_sim::overlapping_calls(), 0u);
        EXPECT_EQ(settled_thread_count(threads_before), threads_before);
    }
};

TEST_F(PluginDevice, ServesRegistersStatusAndAStream) {
    auto threads = thread_count();
    auto device = manager->create_device(options_for(serial));
    EXPECT_EQ(
        device->get_status(),
        R"({"Version": "78a4ba48","Build": "2024-06-15 12:00:00","Date": "2024-06-15 12:00:00","Mode": "rhd","API": "1","Expander": false,"Capabilities": {}})");
    EXPECT_EQ(
        device->get_info(),
        R"({"FPGA Vender": "Opal Kelly","Serial Number": "00001A2B","PLIO Model": "Vask","RHD": 128,"RHS": 64 })");

    // The wire is read only after send_registers.
    EXPECT_EQ(device->set_register(0x01, 0x1234, 0xFFFFFFFF), 0u);
    EXPECT_EQ(device->send_registers(), 0u);
    EXPECT_EQ(frontpanel_sim::wire_in(serial, 0x01), 0x1234u);
    EXPECT_EQ(device->set_register_sync(0x02, 0xAB, 0xF0), 0u);
    // Mask 0xF0 keeps the high nibble of 0xAB; bits outside the mask keep the wire's earlier 0,
    // giving 0xA0.
    EXPECT_EQ(frontpanel_sim::wire_in(serial, 0x02), 0xA0u);
    frontpanel_sim::set_wire_out(serial, 0x3E, 800);
    EXPECT_EQ(device->get_register_sync(0x3E), 800u);
    EXPECT_EQ(device->trigger(0x40, 3), 0u);

    Delivered delivered;
    std::vector<unsigned char> sent(3 * 65536);
    // Adding i / 256 makes each 256-byte block differ: byte 0 is 0 and byte 256 is 3329 mod 256 =
    // 1, so a repeated or misplaced block would not compare equal.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 13 + i / 256);
    auto stream = device->start_read_stream(0xA0, delivered.callback(true), 65536);
    frontpanel_sim::push_pipe_out(serial, 0xA0, sent);
    // More than size - 1 means all 196608 bytes, three chunks of the 65536 size given above.
    ASSERT_TRUE(delivered.wait_beyond(sent.size() - 1));
    stream->stop();
    // Waited for before data is read without the mutex, so no callback is still writing it.
    stream->wait_stop();
    EXPECT_EQ(delivered.data, sent);
    EXPECT_EQ(delivered.stops, 1);

    stream.reset();
    device.reset();
    expect_board_released(threads);
    EXPECT_THAT(lines_but_slow_reads(log), IsEmpty());
}

TEST_F(PluginDevice, NegativeTransferResultsEndInTheirErrorsAndTheDeviceGoesOn) {
    auto threads = thread_count();
    auto device = manager->create_device(options_for(serial));
    Delivered delivered;
    // One block read returns -3; the stream reports it as an error event and keeps reading.
    frontpanel_sim::inject("ReadFromBlockPipeOut", -3);
    frontpanel_sim::push_pipe_out(serial, 0xA0, std::vector<unsigned char>(2048, 7));
    auto stream = device->start_read_stream(0xA0, delivered.callback(), 1024);
    ASSERT_TRUE(delivered.wait_beyond(2047)) << "the stream stays in service after the error";
    EXPECT_EQ(delivered.messages, std::vector<std::string>{"Read error -3"});

    unsigned char bytes[8] = {};
    frontpanel_sim::inject("WriteToPipeIn", -2);
    // Failed writes and reads return 0 bytes and log one line each; the write and read texts
    // differ in form.
    EXPECT_EQ(device->write(0x80, 8, bytes), 0u);
    frontpanel_sim::inject("WriteToBlockPipeIn", -6);
    EXPECT_EQ(device->write(0x81, 8, bytes), 0u);
    frontpanel_sim::inject("ReadFromPipeOut", -4);
    EXPECT_EQ(device->read(0xA1, 8, bytes), 0u);
    EXPECT_THAT(lines_but_slow_reads(log), ElementsAre(LogLine{spdlog::level::err, "Write error: -2\n"},
                                                       LogLine{spdlog::level::err, "Write error: -6\n"},
                                                       LogLine{spdlog::level::err, "Read error -4"}));
    // The injected results were used up, so the same write now moves all 8 bytes.
    EXPECT_EQ(device->write(0x80, 8, bytes), 8u);

    stream.reset();
    device.reset();
    EXPECT_EQ(delivered.stops, 1);
    expect_board_released(threads);
}

// A board that stops answering: the operation gives up after its second and reports the
// documented error; the late call then runs and the device shuts down cleanly.
TEST_F(PluginDevice, StalledBoardEndsTheOperationWithItsError) {
    auto threads = thread_count();
    auto device = manager->create_device(options_for(serial));
    // GetWireOutValue now blocks until release(); get_status is refused and the log names register
    // 3F.
    frontpanel_sim::stall("GetWireOutValue");
    EXPECT_EQ(device->get_status(), std::unexpected("Failed to read device status"));
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "get_register_sync timeout 3F"}));
    // Lets the stalled call finish, so destroying the device can go ahead.
    frontpanel_sim::release();
    device.reset();
    expect_board_released(threads);
}

// Each parameter is one order in which the manager, device and stream are released.
class Lifetimes : public PluginDevice, public ::testing::WithParamInterface<ReleaseOrder> {};

TEST_P(Lifetimes, BoardStaysServedUntilTheLastHolderGoes) {
    frontpanel_sim::produce(serial, 0xA0, 0);
    auto threads = thread_count();
    Delivered delivered;
    auto device = manager->create_device(options_for(serial));
    auto stream = device->start_read_stream(0xA0, delivered.callback(), 65536);
    std::weak_ptr<DeviceManager> watched = manager;
    // The fixture gives up its reference, so the manager's life rests on owner, device and stream
    // alone; watched only observes when it ends.
    auto owner = std::exchange(manager, nullptr);

    for (int which : GetParam()) {
        if (stream) {
            // Waits for bytes beyond the count at this moment, so the stream is still delivering
            // before each release.
            ASSERT_TRUE(delivered.wait_beyond(delivered.bytes)) << "data flows before release " << which;
        }
        // Each release runs on a thread of its own.
        release_on_own_thread(which, owner, device, stream);
        if (device || stream) {
            EXPECT_FALSE(watched.expired()) << "the manager is kept by what remains";
        }
    }
    // Exactly one stop, and nothing after it, whatever the order.
    EXPECT_EQ(delivered.stops, 1);
    EXPECT_FALSE(delivered.event_after_stop);
    EXPECT_TRUE(watched.expired());
    expect_board_released(threads);
}

INSTANTIATE_TEST_SUITE_P(Orders, Lifetimes, ::testing::ValuesIn(every_release_order), release_order_name);

TEST_F(PluginDevice, ManagerDeviceAndStreamsReleasedTogether) {
    frontpanel_sim::produce(serial, 0xA0, 0);
    auto threads = thread_count();
    Delivered first, second;
    auto device = manager->create_device(options_for(serial));
    std::vector<std::unique_ptr<Device::DataStream>> streams;
    // Two streams on one pipe with different sizes, both still running at the release.
    streams.push_back(device->start_read_stream(0xA0, first.callback(), 4096));
    streams.push_back(device->start_read_stream(0xA0, second.callback(), 65536));
    std::weak_ptr<DeviceManager> watched = manager;
    auto owner = std::exchange(manager, nullptr);
    ASSERT_TRUE(first.wait_beyond(0));
    ASSERT_TRUE(second.wait_beyond(0));

    // Manager, device and both streams are released together; each stream must still end with
    // exactly one stop.
    release_at_once(owner, device, streams);

    EXPECT_EQ(first.stops, 1);
    EXPECT_EQ(second.stops, 1);
    EXPECT_FALSE(first.event_after_stop || second.event_after_stop);
    EXPECT_TRUE(watched.expired());
    expect_board_released(threads);
}

}  // namespace
}  // namespace plio::testing
