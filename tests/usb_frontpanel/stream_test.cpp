/*
 * Checks how read streams of an OkDevice handler start, deliver data and end on the simulated
 * board. It covers the block size picked from a hint, and Stop delivered once across stop,
 * wait_stop and destruction. It also covers a callback that stops its own stream, a stop whose
 * one-second wait expires, two streams sharing a pipe, and a stream that keeps the board open
 * after its device is destroyed. hold_worker keeps the handler's worker busy so a test can finish
 * its setup before any event runs, and release lets the worker go.
 */
#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"
#include "usb_frontpanel/ok_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace plio::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(StreamBlockSize, IsAPowerOfTwoFrom1024To262144NotAboveTheHint) {
    struct Case {
        unsigned long hint;
        std::size_t block;
    };
    // The block is the largest power of two not above the hint, kept within 1024..262144. For
    // example, 5000 gives 4096, 1000 rises to 1024, and ~0ul is capped at 262144.
    for (auto [hint, block] : {Case{0, 1024}, Case{1, 1024}, Case{1000, 1024}, Case{1023, 1024}, Case{1024, 1024},
                               Case{1500, 1024}, Case{2047, 1024}, Case{2048, 2048}, Case{4096, 4096}, Case{5000, 4096},
                               Case{8191, 4096}, Case{131072, 131072}, Case{262143, 131072}, Case{262144, 262144},
                               Case{1'000'000, 262144}, Case{~0ul, 262144}})
        EXPECT_EQ(stream_block_size(hint), block) << hint;
}

class Stream : public BoardTest {
protected:
    // A held call would keep the handler's worker from ending.
    ~Stream() override { frontpanel_sim::release(); }

    // One handler per test, also passed to each stream as the last argument of new_stream.
    std::shared_ptr<OkDevice::handler> handler = open_handler();
    StreamEvents events;
};

TEST_F(Stream, StoppingTwiceThenWaitingEndsOnceAndReleasesTheCallback) {
    // The callback captures this shared_ptr, so its use count drops back to 1 only once the stream
    // has released the callback.
    auto owned_by_callback = std::make_shared<int>(0);
    auto record = events.callback();
    auto stream = handler->new_stream(
        0xA0, [&, owned_by_callback](plio::DataStream::Event&& event) { record(std::move(event)); }, 1024, handler);
    stream->stop();
    stream->stop();
    stream->wait_stop();
    EXPECT_EQ(events.stops(), 1u);
    EXPECT_EQ(owned_by_callback.use_count(), 1) << "the callback is released once Stop is delivered";

    stream.reset();
    // The one one-second wait is the one wait_stop took.
    EXPECT_THAT(fake_clock::waits(), ElementsAre(1s)) << "the destructor does not wait again";
    EXPECT_EQ(events.stops(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Stream, DestructionWithoutStopDeliversStopBeforeItReturns) {
    auto stream = handler->new_stream(0xA0, events.callback(), 1024, handler);
    stream.reset();
    EXPECT_EQ(events.stops(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Stream, CallbackMayStopItsOwnStream) {
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(8192));
    auto record = events.callback();
    std::atomic<Device::DataStream*> self{nullptr};
    // While the worker is held, no event can be delivered before self is set.
    auto held = hold_worker(*handler);
    auto stream = handler->new_stream(
        0xA0,
        [&](plio::DataStream::Event&& event) {
            self.load()->stop();
            record(std::move(event));
        },
        1024, handler);
    self = stream.get();
    frontpanel_sim::release();
    stream->wait_stop();
    auto records = events.records();
    // 8192 bytes wait, but stopping inside the first callback ends the stream after that one
    // 1024-byte event, so only Stop follows.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, pattern(1024));
    EXPECT_EQ(records[1].kind, StreamEvents::Record::stop);
}

TEST_F(Stream, StopThatTakesOverASecondIsReportedAndWaitedFor) {
    auto stream = handler->new_stream(0xA0, events.callback(), 1024, handler);
    auto held = hold_worker(*handler);
    // The stop's wait expires at once, while the held worker keeps the stream from ending.
    fake_clock::expire_waits(true);
    stream->stop();
    auto waited = std::async(std::launch::async, [&] { stream->wait_stop(); });
    // Polls in real time, for up to ten seconds, for the time-out's log line.
    for (auto start = std::chrono::steady_clock::now(); !log.contains(spdlog::level::err, "Stream stop timeout");) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, 10s);
        std::this_thread::yield();
    }
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout) << "the wait goes on after the time-out";
    frontpanel_sim::release();
    waited.get();
    EXPECT_EQ(events.stops(), 1u);
    EXPECT_THAT(fake_clock::waits(), ElementsAre(1s));
}

TEST_F(Stream, StoppingTheFirstOfTwoStreamsLeavesTheSecondRunning) {
    StreamEvents second;
    auto first_stream = handler->new_stream(0xA0, events.callback(), 1024, handler);
    auto second_stream = handler->new_stream(0xA0, second.callback(), 1024, handler);
    first_stream->stop();
    first_stream->wait_stop();
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(2048));
    // The second stream gets all 2048 bytes as two 1024-byte events.
    ASSERT_TRUE(second.wait_for(2));
    EXPECT_EQ(second.bytes(), pattern(2048));
    // The first stream got nothing but its Stop, although both streams read pipe 0xA0.
    EXPECT_EQ(events.records().size(), 1u);
    EXPECT_EQ(events.stops(), 1u);
}

// A stream keeps the board open and served after its device is gone; the board is reset and
// closed when the stream goes.
TEST_F(BoardTest, StreamOutlivesItsDevice) {
    auto device = open_device();
    StreamEvents events;
    auto stream = device->start_read_stream(0xA0, events.callback(), 1024);
    device.reset();
    EXPECT_TRUE(frontpanel_sim::is_open(board_serial));
    EXPECT_EQ(frontpanel_sim::count("Close"), 0u);

    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(1024));
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_EQ(events.bytes(), pattern(1024));

    frontpanel_sim::clear_calls();
    stream.reset();
    EXPECT_EQ(events.stops(), 1u);
    auto calls = frontpanel_sim::calls();
    ASSERT_GE(calls.size(), 3u);
    // Closing ends with ResetFPGA, Close and Destruct in that order. No handle stays live, and no
    // two library calls overlapped.
    EXPECT_THAT(std::vector<frontpanel_sim::Call>(calls.end() - 3, calls.end()),
                ElementsAre(frontpanel_sim::Call{"ResetFPGA"}, frontpanel_sim::Call{"Close"},
                            frontpanel_sim::Call{"Destruct"}));
    EXPECT_FALSE(frontpanel_sim::is_open(board_serial));
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
    EXPECT_EQ(frontpanel_sim::overlapping_calls(), 0u);
}

}  // namespace
}  // namespace plio::testing

namespace plio::testing {
namespace {

// stop() may come from any thread while the owner waits for the end.
TEST_F(Stream, StopFromAnotherThreadWhileTheOwnerWaits) {
    auto stream = handler->new_stream(0xA0, events.callback(), 1024, handler);
    std::atomic<bool> waited{false};
    // Calls stop repeatedly from a second thread until wait_stop has returned. Stop must still be
    // delivered once, and a stop after the end adds nothing.
    std::thread stopper([&] {
        while (!waited) stream->stop();
    });
    stream->stop();
    stream->wait_stop();
    waited = true;
    stopper.join();
    stream->stop();
    EXPECT_EQ(events.stops(), 1u);
}

TEST_F(BoardTest, StreamWithoutACallbackIsRefused) {
    auto device = open_device();
    // An empty callback is refused: the call returns nullptr and logs an error naming the pipe and
    // the 1024.
    EXPECT_EQ(device->start_read_stream(0xA0, plio::DataStream::Callback{}, 1024), nullptr);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "start_read_stream(A0,1024) without a callback"}));
}

}  // namespace
}  // namespace plio::testing
