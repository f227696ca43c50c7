/*
 * Exercises XDMA_DataStream across threads: streams of two simulated cards created on async tasks
 * and ended on other threads, stop called from many threads at once, and many short-lived streams
 * created and destroyed in parallel on one card. Afterwards the StreamRecorder logs must each end
 * with a single Stop and show all of a stream's callbacks running on one thread.
 */
#include "platform/card/card.hpp"
#include "platform/card/private_dev_gtest.hpp"
#include "tests/thunderbolt/support/opened_card.hpp"
#include "tests/thunderbolt/support/stream_recorder.hpp"
#include "thunderbolt/xdma_linux.hpp"

#include <gmock/gmock.h>

#include <array>
#include <future>
#include <thread>
#include <vector>

namespace plio::xdma {
namespace {

using card::Card;
using plio::testing::StreamLog;
using plio::testing::StreamRecorder;

auto data_events(std::size_t count) {
    return [count](const StreamLog& log) { return log.data_count() >= count; };
}

using StreamThreads = testing::OpenedCard;

// Streams of two cards, two per card, each started on a thread of its own and stopped and
// destroyed on another.
TEST_F(StreamThreads, StreamsStartedStoppedAndDestroyedOnDifferentThreads) {
    // A second simulated card, with id 1, opened next to the fixture's card.
    Card second_card(1);
    auto second = open(second_card.id());
    ASSERT_TRUE(second) << second.error();
    card->produce_continuously(true);
    second_card.produce_continuously(true);
    // Each card serves two of the four streams.
    const std::array<handler*, 4> devices{device.get(), device.get(), second->get(), second->get()};
    std::array<StreamRecorder, 4> recorders;

    std::vector<std::future<std::unique_ptr<XDMA_DataStream>>> started;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        started.push_back(std::async(std::launch::async, [&, i] {
            // Each stream gets its own hint, 4096 << i: 4096, 8192, 16384 and 32768.
            return get_stream(recorders[i].callback(), devices[i], 4096 << i, false, nullptr);
        }));
    }
    std::vector<std::thread> enders;
    for (std::size_t i = 0; i < started.size(); ++i) {
        // get() blocks until the task has built the stream, then moves it out for an ender thread
        // to own.
        auto stream = started[i].get();
        ASSERT_TRUE(recorders[i].wait_until(data_events(3)));
        enders.emplace_back([stream = std::move(stream), i]() mutable {
            // Even-indexed streams are stopped and then destroyed, odd-indexed ones only
            // destroyed.
            if (i % 2 == 0) stream->stop();  // the others end by destruction alone
            stream.reset();
        });
    }
    for (auto& ender : enders) ender.join();

    for (const auto& recorder : recorders) {
        const auto log = recorder.log();
        EXPECT_TRUE(log.ends_with_single_stop()) << log.kinds;
        EXPECT_TRUE(log.one_thread);
    }
}

// Eight threads call stop while another waits in wait_stop; the log must still hold exactly one
// Stop at its end.
TEST_F(StreamThreads, StopFromManyThreadsAtOnceEndsTheStreamOnce) {
    StreamRecorder recorder(card.get());
    card->produce_continuously(true);
    auto stream = get_stream(recorder.callback(), device.get(), 8192, false, nullptr);
    ASSERT_TRUE(recorder.wait_until(data_events(2)));

    std::vector<std::thread> stoppers;
    for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { stream->stop(); });
    std::thread waiter([&] { stream->wait_stop(); });
    for (auto& stopper : stoppers) stopper.join();
    waiter.join();
    stream.reset();

    EXPECT_TRUE(recorder.log().ends_with_single_stop());
}

TEST_F(StreamThreads, ManyShortLivedStreamsOnOneCard) {
    card->produce_continuously(true);
    std::vector<std::thread> hosts;
    std::array<StreamRecorder, 6> recorders;
    for (std::size_t i = 0; i < recorders.size(); ++i) {
        hosts.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                // Streams 0 and 3 are legacy; each stream is destroyed at the end of its round, so
                // every round is a full start and end.
                auto stream = get_stream(recorders[i].callback(), device.get(), 4096, i % 3 == 0, nullptr);
                std::this_thread::yield();
            }
        });
    }
    for (auto& host : hosts) host.join();

    for (std::size_t i = 0; i < recorders.size(); ++i) {
        // Five level-gated streams give five Stops; legacy streams give none.
        EXPECT_EQ(recorders[i].log().stop_count, i % 3 == 0 ? 0u : 5u);
    }
}

}  // namespace
}  // namespace plio::xdma
