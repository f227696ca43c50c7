/*
 * Test support for driving a handler's worker against the simulated board. BoardTest's constructor
 * clears the simulation and the fake clock before attaching the board, and its destructor releases
 * any stalled call. The helpers open a handler or a device, freeze the worker inside a stalled
 * command, and count or inspect the simulation's call record. StreamEvents turns each stream
 * callback event into a Record under a mutex and signals a condition variable, so the test thread
 * can wait for a number of events and then read them. A worker frozen by hold_worker stays frozen
 * until frontpanel_sim::release() is called.
 */
#include "tests/usb_frontpanel/support/board_fixture.hpp"

#include "tests/support/fake_clock.hpp"

#include <algorithm>
#include <thread>
#include <variant>

namespace plio::testing {

BoardTest::BoardTest() {
    // The reset comes before the attach, so the simulation holds only this test's board.
    frontpanel_sim::reset();
    fake_clock::reset();
    frontpanel_sim::attach(acquisition_board, board_serial);
}

// Frees a call that is still stalled, so a worker frozen by the test is not left waiting in it.
BoardTest::~BoardTest() { frontpanel_sim::release(); }

void BoardTest::wait_passes(std::size_t streams, std::size_t passes) {
    // Each pass refreshes the wire-outs once per stream. The pass after the next one began
    // after this call, and it has finished once the one after it begins.
    auto target = frontpanel_sim::count("UpdateWireOuts") + streams * (passes + 2);
    // For example, with two streams and the default two passes the target is eight refreshes
    // beyond the current count.
    ASSERT_TRUE(frontpanel_sim::wait_for_count("UpdateWireOuts", target, std::chrono::seconds(10)));
}

std::vector<unsigned char> BoardTest::pattern(std::size_t count, unsigned first) {
    std::vector<unsigned char> bytes(count);
    // Byte n of the pattern is n*7 + n/251, cut to 8 bits; byte 251 is 1757 + 1 = 1758, which is
    // 222. Because byte i is taken at first + i, pattern(1024, 1024) continues pattern(1024)
    // exactly.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((first + i) * 7 + (first + i) / 251);
    return bytes;
}

std::shared_ptr<OkDevice::handler> BoardTest::open_handler() {
    auto panel = std::make_unique<OpalKellyLegacy::okCFrontPanel>();
    // A failed open is reported as a test failure, but the handler is still built around the
    // panel.
    EXPECT_EQ(panel->OpenBySerial(board_serial), 0);
    return std::make_shared<OkDevice::handler>(std::move(panel));
}

std::unique_ptr<OkDevice> BoardTest::open_device() {
    auto device = std::make_unique<OkDevice>("rhd.bit", board_serial);
    // Clearing the record and the clock after construction means the bring-up's calls and sleeps
    // do not count in the test's checks.
    frontpanel_sim::clear_calls();
    fake_clock::reset();
    return device;
}

std::future<OpalKellyLegacy::okCFrontPanel::ErrorCode> BoardTest::hold_worker(OkDevice::handler& handler) {
    // The stall is set before the command is posted, so the worker stops inside this very call.
    frontpanel_sim::stall("SetWireInValue");
    auto held = handler.send_event(Cmd<&OpalKellyLegacy::okCFrontPanel::SetWireInValue>(0x1E, 0, 0));
    // The returned future becomes ready only after frontpanel_sim::release() lets the stalled call
    // finish.
    EXPECT_TRUE(frontpanel_sim::wait_stalled(std::chrono::seconds(10)));
    return held;
}

void BoardTest::wait_for_stop_request(OkDevice::handler& handler) {
    auto token = handler.thread.get_stop_token();
    // Spins on the handler thread's stop token with yields, and times out on real steady_clock
    // time, which the fake clock does not move.
    for (auto start = std::chrono::steady_clock::now(); !token.stop_requested();) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        std::this_thread::yield();
    }
}

std::size_t BoardTest::recorded(std::string_view function) {
    auto calls = frontpanel_sim::calls();
    return std::count_if(calls.begin(), calls.end(), [&](auto& call) { return call.function == function; });
}

// Takes the length from each read's third argument.
std::vector<long long> BoardTest::block_reads() {
    std::vector<long long> lengths;
    for (auto& call : frontpanel_sim::calls())
        if (call.function == "ReadFromBlockPipeOut") lengths.push_back(call.args.at(2));
    return lengths;
}

std::size_t BoardTest::lines(spdlog::level::level_enum level, const std::string& text) const {
    auto all = log.lines();
    // Counts only lines that match both the level and the full text.
    return std::count(all.begin(), all.end(), LogLine{level, text});
}

plio::DataStream::Callback StreamEvents::callback() {
    return [this](plio::DataStream::Event&& event) {
        Record record{};
        // Data is copied out of the event's buffer, so the record stays valid after the callback
        // returns.
        if (auto* data = std::get_if<plio::DataStream::Events::OwnedData>(&event)) {
            record.kind = Record::data;
            record.bytes.assign(data->data.get(), data->data.get() + data->length);
        } else if (auto* error = std::get_if<plio::DataStream::Events::Error>(&event)) {
            record.kind = Record::error;
            record.message = error->message;
        } else {
            // Any event that is neither data nor an error is recorded as a stop.
            record.kind = Record::stop;
        }
        // The record is built before the lock is taken, and notify_all wakes any wait_for that is
        // waiting on the count.
        std::lock_guard lock(mutex);
        received.push_back(std::move(record));
        changed.notify_all();
    };
}

std::vector<StreamEvents::Record> StreamEvents::records() const {
    std::lock_guard lock(mutex);
    return received;
}

std::vector<unsigned char> StreamEvents::bytes() const {
    std::lock_guard lock(mutex);
    std::vector<unsigned char> all;
    for (auto& record : received) all.insert(all.end(), record.bytes.begin(), record.bytes.end());
    return all;
}

std::size_t StreamEvents::stops() const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& record : received) n += record.kind == Record::stop;
    return n;
}

bool StreamEvents::wait_for(std::size_t events, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    // The predicate also counts events that arrived before this call, and false means fewer than
    // `events` had arrived when the limit ran out.
    return changed.wait_for(lock, limit, [&] { return received.size() >= events; });
}

}  // namespace plio::testing
