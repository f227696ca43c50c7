/*
 * Checks a handler's worker against the simulated board, using the call record, the fake clock and
 * the events that stream callbacks receive. The tests cover how posted commands are interleaved
 * with read passes, when and how much each stream reads, how slow reads and clock jumps are
 * treated, and how releasing the board or destroying the handler ends the worker. Many tests
 * freeze the worker with a stalled simulated call, queue work, and then release it, so what
 * follows is deterministic. The last test checks post on its own, with an allocator that runs out.
 */
#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"
#include "usb_frontpanel/ok_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <map>
#include <numeric>
#include <thread>

namespace plio::testing {
namespace {

using frontpanel_sim::Call;
using OpalKellyLegacy::okCFrontPanel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

using SetWireIn = Cmd<&okCFrontPanel::SetWireInValue>;

// Gives the tests their own suite name over the BoardTest setup.
class Worker : public BoardTest {};

class CommandsPerCycle : public Worker, public ::testing::WithParamInterface<unsigned> {};

// Runs of commands between the read passes of a handler with one stream.
std::vector<unsigned> command_runs(const std::vector<Call>& calls) {
    std::vector<unsigned> runs;
    unsigned run = 0;
    for (auto& call : calls) {
        if (call.function == "SetWireInValue") ++run;
        // For example, the calls S, S, U, S, U give the runs {2, 1}; a refresh with no commands
        // before it adds nothing.
        if (call.function == "UpdateWireOuts" && run) runs.push_back(std::exchange(run, 0));
    }
    // A run with no refresh after it still counts.
    if (run) runs.push_back(run);
    return runs;
}

TEST_P(CommandsPerCycle, RunsAtMost64ACycleAndWarnsOnceAt64) {
    // The number of commands queued while the worker is held: one below, at and above 64.
    unsigned waiting = GetParam();
    auto handler = open_handler();
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), 1024, handler);

    // Hold the worker in a read pass while the commands arrive.
    frontpanel_sim::stall("UpdateWireOuts");
    ASSERT_TRUE(frontpanel_sim::wait_stalled(10s));
    // Cleared so that command_runs sees only calls from the held pass on.
    frontpanel_sim::clear_calls();
    std::vector<std::future<okCFrontPanel::ErrorCode>> results;
    for (unsigned i = 0; i < waiting; ++i) results.push_back(handler->send_event(SetWireIn(0x01, i, 0xFFFF)));
    frontpanel_sim::release();
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
    wait_passes(1);

    // For example, 100 waiting commands give the runs {64, 36}, and 63 give {63}.
    std::vector<unsigned> expected_runs{std::min(waiting, 64u)};
    if (waiting > 64) expected_runs.push_back(waiting - 64);
    auto calls = frontpanel_sim::calls();
    EXPECT_EQ(command_runs(calls), expected_runs);
    std::vector<long long> values;
    for (auto& call : calls)
        if (call.function == "SetWireInValue") values.push_back(call.args.at(1));
    std::vector<long long> in_order(waiting);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(values, in_order);
    // A single warning is expected whenever a run reaches 64, so 64 and 100 each give one warning
    // and 63 gives none.
    EXPECT_EQ(lines(spdlog::level::warn, "Unable to keep up with events"), waiting >= 64 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Waiting, CommandsPerCycle, ::testing::Values(63u, 64u, 100u));

TEST_F(Worker, CommandsOfEachThreadRunInTheOrderPosted) {
    constexpr int threads = 8;
    constexpr unsigned per_thread = 300;
    auto handler = open_handler();
    // All eight posters start together, so their commands interleave in the queue.
    std::latch start(threads);
    std::vector<std::jthread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            std::vector<std::future<okCFrontPanel::ErrorCode>> results;
            start.arrive_and_wait();
            // The first argument tags each poster, so the recorded calls can be grouped by thread.
            for (unsigned i = 0; i < per_thread; ++i) results.push_back(handler->send_event(SetWireIn(t, i, ~0u)));
            for (auto& result : results) EXPECT_EQ(result.get(), 0);
        });
    }
    // Destroying a jthread joins it, so every poster's results are checked before the record is
    // read.
    posters.clear();

    std::map<long long, std::vector<long long>> values_by_thread;
    for (auto& call : frontpanel_sim::calls())
        if (call.function == "SetWireInValue") values_by_thread[call.args.at(0)].push_back(call.args.at(1));
    std::vector<long long> in_order(per_thread);
    std::iota(in_order.begin(), in_order.end(), 0);
    ASSERT_EQ(values_by_thread.size(), std::size_t(threads));
    // Only the order within each thread is checked; any interleaving across threads passes.
    for (auto& [thread, values] : values_by_thread) EXPECT_EQ(values, in_order) << "thread " << thread;
}

TEST_F(Worker, CommandResultReachesItsCallerUnchanged) {
    auto handler = open_handler();
    frontpanel_sim::set_wire_out(board_serial, 0x3F, 0xDEADBEEF);
    // The injected result, including a negative one, is expected to reach the caller unchanged.
    frontpanel_sim::inject("SetWireInValue", -7);
    EXPECT_EQ(handler->send_event(SetWireIn(0, 0, 0)).get(), -7);
    EXPECT_EQ(handler->send_event(Cmd<&okCFrontPanel::UpdateWireOuts>()).get(), 0);
    // The result here is the wire's value, so a command's result can carry data and not only a
    // status.
    EXPECT_EQ(handler->send_event(Cmd<&okCFrontPanel::GetWireOutValue>(0x3F)).get(), 0xDEADBEEFul);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Worker, PipeCommandsMoveTheBytesTheyOwn) {
    auto handler = open_handler();
    Cmd<&okCFrontPanel::WriteToPipeIn> write{0x80, 5};
    // The command owns its buffer, and the test fills it before posting.
    std::copy_n("hello", 5, write.memory.get());
    EXPECT_EQ(handler->send_event(std::move(write)).get(), 5);
    EXPECT_THAT(frontpanel_sim::pipe_in(board_serial, 0x80),
                ElementsAre(std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'}));

    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(2048));
    Cmd<&okCFrontPanel::ReadFromBlockPipeOut> read{0xA0, 1024, 2048};
    // A second handle to the read buffer, kept because the command itself is moved into the queue.
    auto bytes = read.memory;
    EXPECT_EQ(handler->send_event(std::move(read)).get(), 2048);
    EXPECT_TRUE(std::equal(bytes.get(), bytes.get() + 2048, pattern(2048).begin()));
}

struct ReadRuleCase {
    std::string name;
    unsigned long size_hint;
    std::size_t fifo_bytes;
    std::chrono::nanoseconds since_start;
    long long first_read;  // 0: none
};

class ReadRule : public Worker, public ::testing::WithParamInterface<ReadRuleCase> {};

// A stream reads when a whole block waits, or when at least 1024 bytes wait and 10 ms have
// passed since its last read; it reads whole 1024-byte blocks, at most its block size.
TEST_P(ReadRule, ReadsWhatTheFifoLevelAndTheTimeAllow) {
    auto& c = GetParam();
    auto handler = open_handler();
    // The FIFO is filled before the stream exists. One pass runs at the start time, then the clock
    // moves and another whole pass is waited for.
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(c.fifo_bytes));
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), c.size_hint, handler);
    wait_passes(1);
    fake_clock::advance(c.since_start);
    wait_passes(1);

    auto reads = block_reads();
    // A zero first_read expects neither a read nor an event.
    if (c.first_read == 0) {
        EXPECT_TRUE(reads.empty());
        EXPECT_TRUE(events.records().empty());
        return;
    }
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), c.first_read);
    auto records = events.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().kind, StreamEvents::Record::data);
    auto expected = pattern(std::size_t(c.first_read));
    EXPECT_EQ(records.front().bytes, expected);
}

// Worked cases: 1022 bytes never reach 1024, even after an hour. 5000 bytes against a 262144-byte
// block, after 10 ms, are cut down to whole 1024-byte blocks, which gives 4096.
INSTANTIATE_TEST_SUITE_P(Levels, ReadRule,
                         ::testing::Values(ReadRuleCase{"Fifo1022NeverReads", 4096, 1022, 1h, 0},
                                           ReadRuleCase{"PartialBlockWaitsUnder10ms", 4096, 3072, 9'999'999ns, 0},
                                           ReadRuleCase{"PartialBlockReadAt10ms", 4096, 3072, 10ms, 3072},
                                           ReadRuleCase{"WholeBlockAtOnce", 4096, 10000, 0ns, 4096},
                                           ReadRuleCase{"SmallestBlockAtOnce", 1024, 1024, 0ns, 1024},
                                           ReadRuleCase{"LargeBlockReadsWhole1024Blocks", 262144, 5000, 10ms, 4096}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Worker, DeliversTheFifoInOrderAcrossReads) {
    auto handler = open_handler();
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), 4096, handler);
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(10000));
    // With a 4096-byte block, 10000 bytes give two whole-block reads at once. The 1808 bytes left
    // are a partial block, and the clock never moves, so there is no third read.
    ASSERT_TRUE(events.wait_for(2));
    wait_passes(1);
    EXPECT_EQ(block_reads(), (std::vector<long long>{4096, 4096}));
    EXPECT_EQ(events.bytes(), pattern(8192));
    EXPECT_EQ(frontpanel_sim::pipe_out_level(board_serial, 0xA0), 10000u - 8192);
}

TEST_F(Worker, ReadOfNothingSendsNoEventButCountsAsARead) {
    auto handler = open_handler();
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(3072));
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), 4096, handler);
    // The first read returns 0 bytes; the 10 ms advance makes the partial 3072-byte read due.
    frontpanel_sim::inject("ReadFromBlockPipeOut", 0);
    fake_clock::advance(10ms);
    wait_passes(1, 3);
    EXPECT_EQ(block_reads().size(), 1u) << "the next partial read waits 10 ms from the empty one";
    EXPECT_TRUE(events.records().empty());

    // Another 10 ms after the empty read makes the retry due, and the whole of pattern(3072)
    // arrives, so the empty read took nothing from the FIFO.
    fake_clock::advance(10ms);
    ASSERT_TRUE(events.wait_for(1));
    EXPECT_EQ(block_reads(), (std::vector<long long>{3072, 3072}));
    EXPECT_EQ(events.bytes(), pattern(3072));
}

TEST_F(Worker, FailedReadBecomesAnErrorEventAndTheStreamGoesOn) {
    auto handler = open_handler();
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(2048));
    frontpanel_sim::inject("ReadFromBlockPipeOut", -5);
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), 1024, handler);
    // The events expected are one error followed by two 1024-byte data events; all 2048 bytes
    // still arrive after the failed read.
    ASSERT_TRUE(events.wait_for(3));
    auto records = events.records();
    EXPECT_EQ(records[0].kind, StreamEvents::Record::error);
    EXPECT_EQ(records[0].message, "Read error -5");
    EXPECT_EQ(events.bytes(), pattern(2048));
    EXPECT_TRUE(log.lines().empty()) << "read errors go to the stream only";
}

struct SlowReadCase {
    std::chrono::nanoseconds took;
    std::vector<LogLine> lines;
};

class SlowRead : public Worker, public ::testing::WithParamInterface<SlowReadCase> {};

TEST_P(SlowRead, ReadsOfMoreThan10msAreReported) {
    auto handler = open_handler();
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(1024));
    // The read is stalled so the fake clock can be moved while it runs, and that move is the
    // read's measured duration.
    frontpanel_sim::stall("ReadFromBlockPipeOut");
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), 1024, handler);
    ASSERT_TRUE(frontpanel_sim::wait_stalled(10s));
    fake_clock::advance(GetParam().took);
    frontpanel_sim::release();
    ASSERT_TRUE(events.wait_for(1));
    wait_passes(1);
    EXPECT_EQ(log.lines(), GetParam().lines);
}

// Exactly 10 ms logs nothing and one nanosecond more logs a warning, so only reads of more than 10
// ms are reported.
INSTANTIATE_TEST_SUITE_P(Durations, SlowRead,
                         ::testing::Values(SlowReadCase{10ms, {}},
                                           SlowReadCase{10ms + 1ns, {{spdlog::level::warn, "Read took 10ms"}}},
                                           // whole milliseconds, cut off, not rounded
                                           SlowReadCase{15900us, {{spdlog::level::warn, "Read took 15ms"}}}));

TEST_F(Worker, ClockSetBackHoldsPartialReadsButNotWholeBlocks) {
    auto start = fake_clock::start();
    auto handler = open_handler();
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(3072));
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), 4096, handler);
    // The partial read falls due at start + 10 ms and counts as the stream's last read.
    fake_clock::set(start + 10ms);
    ASSERT_TRUE(events.wait_for(1));

    // Setting the clock back to before the last read does not make the next partial read due
    // sooner.
    fake_clock::set(start);
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(3072, 3072));
    // This is one nanosecond short of 10 ms after the read at start + 10 ms, so the second partial
    // read still waits.
    fake_clock::set(start + 19'999'999ns);
    wait_passes(1);
    EXPECT_EQ(block_reads(), (std::vector<long long>{3072}));
    fake_clock::set(start + 20ms);
    ASSERT_TRUE(events.wait_for(2));

    fake_clock::set(start);
    // The clock is now behind the read at start + 20 ms, yet a whole 4096-byte block is read at
    // once.
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(4096, 6144));
    ASSERT_TRUE(events.wait_for(3));
    EXPECT_EQ(block_reads(), (std::vector<long long>{3072, 3072, 4096}));
    // 3072 + 3072 + 4096 = 10240 bytes, in order.
    EXPECT_EQ(events.bytes(), pattern(10240));
}

TEST_F(Worker, StreamsAreServedInOrderEachPollingTheFifoLevel) {
    auto handler = open_handler();
    StreamEvents first, second;
    auto first_stream = handler->new_stream(0xA0, first.callback(), 1024, handler);
    auto second_stream = handler->new_stream(0xA0, second.callback(), 1024, handler);
    // Holding the worker in a command lets the FIFO be filled and the record cleared before any
    // pass sees the bytes.
    auto held = hold_worker(*handler);
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(2048));
    frontpanel_sim::clear_calls();
    frontpanel_sim::release();
    ASSERT_TRUE(first.wait_for(1));
    ASSERT_TRUE(second.wait_for(1));
    wait_passes(2);

    EXPECT_EQ(first.bytes(), pattern(1024));
    EXPECT_EQ(second.bytes(), pattern(1024, 1024));
    auto calls = frontpanel_sim::calls();
    ASSERT_GE(calls.size(), 6u);
    // In each pass a stream refreshes the wire-outs, reads one wire and then one block, so the
    // first stream gets bytes 0 to 1023 and the second gets bytes 1024 to 2047.
    EXPECT_THAT(std::vector<Call>(calls.begin(), calls.begin() + 6),
                ElementsAre(Call{"UpdateWireOuts"}, Call{"GetWireOutValue", {0x20}},
                            Call{"ReadFromBlockPipeOut", {0xA0, 1024, 1024}}, Call{"UpdateWireOuts"},
                            Call{"GetWireOutValue", {0x20}}, Call{"ReadFromBlockPipeOut", {0xA0, 1024, 1024}}));
    // With the FIFO empty, the passes only alternate a refresh and a wire read, with the refreshes
    // at even indices.
    for (std::size_t i = 6; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], (i % 2 == 0 ? Call{"UpdateWireOuts"} : Call{"GetWireOutValue", {0x20}}));
}

TEST_F(Worker, StoppedStreamGetsStopBeforeItsWaitEndsAndNothingAfter) {
    auto handler = open_handler();
    // 64 KiB keeps data flowing, so any data event after Stop would show up.
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(64 * 1024));
    std::promise<void> in_stop, leave_stop;
    std::atomic<int> data_after_stop{0};
    std::atomic<bool> stopped{false};
    StreamEvents events;
    auto record = events.callback();
    auto stream = handler->new_stream(
        0xA0,
        [&](plio::DataStream::Event&& event) {
            // The Stop callback blocks until leave_stop, which keeps the worker inside it.
            bool is_stop = std::holds_alternative<plio::DataStream::Events::Stop>(event);
            if (stopped && !is_stop) ++data_after_stop;
            record(std::move(event));
            if (is_stop) {
                stopped = true;
                in_stop.set_value();
                leave_stop.get_future().wait();
            }
        },
        1024, handler);
    ASSERT_TRUE(events.wait_for(1));
    stream->stop();
    // wait_stop is run on another thread because it has to stay blocked while the Stop callback is
    // held.
    auto waited = std::async(std::launch::async, [&] { stream->wait_stop(); });
    in_stop.get_future().wait();
    // 50 ms of real time, in which wait_stop must not return.
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "done only after Stop returned";
    leave_stop.set_value();
    waited.get();

    EXPECT_EQ(events.stops(), 1u);
    EXPECT_EQ(events.records().back().kind, StreamEvents::Record::stop);
    EXPECT_EQ(data_after_stop, 0);
    // No stop time-out is logged.
    EXPECT_FALSE(log.contains(spdlog::level::err, "Stream stop timeout"));
}

// Handing the board out ends the worker: the waiting commands run without the limit of a
// cycle, every stream gets Stop, and the board is neither reset nor closed.
TEST_F(Worker, ExitSequenceRunsEveryWaitingCommandAndStopsEveryStream) {
    auto handler = open_handler();
    StreamEvents first, second;
    auto first_stream = handler->new_stream(0xA0, first.callback(), 1024, handler);
    auto second_stream = handler->new_stream(0xA0, second.callback(), 1024, handler);
    // The worker is held inside a pass's refresh, so all 100 commands queue behind it.
    frontpanel_sim::stall("UpdateWireOuts");
    ASSERT_TRUE(frontpanel_sim::wait_stalled(10s));
    std::vector<std::future<okCFrontPanel::ErrorCode>> results;
    for (unsigned i = 0; i < 100; ++i) results.push_back(handler->send_event(SetWireIn(0x02, i, ~0u)));

    // release_panel blocks until the worker ends, so it runs on another thread; waiting for the
    // stop request makes sure the release has begun before the stall is freed.
    auto released = std::async(std::launch::async, [&] { return handler->release_panel(); });
    wait_for_stop_request(*handler);
    frontpanel_sim::release();
    auto panel = released.get();
    ASSERT_TRUE(panel);

    for (auto& result : results) {
        // A zero wait: each result is ready as soon as release_panel returns, and 100 commands,
        // more than 64, show there is no per-cycle limit on exit.
        ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
    EXPECT_EQ(first.stops(), 1u);
    EXPECT_EQ(second.stops(), 1u);
    first_stream->wait_stop();
    // The streams and the handler are dropped here; the board must still be open afterwards.
    second_stream.reset();
    first_stream.reset();
    handler.reset();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(frontpanel_sim::count("ResetFPGA"), 0u);
    EXPECT_EQ(frontpanel_sim::count("Close"), 0u);
    EXPECT_TRUE(frontpanel_sim::is_open(board_serial));
    EXPECT_EQ(panel->UpdateWireOuts(), 0) << "the board stays usable";
    // No two simulated calls ran at the same time.
    EXPECT_EQ(frontpanel_sim::overlapping_calls(), 0u);
}

// The handler's last owner ends the worker, which first runs every waiting command; only
// then are the board reset, closed and destroyed, on the releasing thread.
TEST_F(Worker, TeardownEndsTheWorkerBeforeResettingAndClosingTheBoard) {
    auto handler = open_handler();
    // The raw pointer lets the test watch the stop token while the last shared_ptr is released on
    // another thread.
    auto* raw = handler.get();
    auto held = hold_worker(*handler);
    std::vector<std::future<okCFrontPanel::ErrorCode>> results;
    for (unsigned i = 0; i < 100; ++i) results.push_back(handler->send_event(SetWireIn(0x03, i, ~0u)));
    // Cleared after the held call, so the record starts with the queued commands.
    frontpanel_sim::clear_calls();

    // The reset blocks until the worker ends, so it runs on its own thread.
    auto destroyed = std::async(std::launch::async, [&] { handler.reset(); });
    wait_for_stop_request(*raw);
    frontpanel_sim::release();
    destroyed.get();

    for (auto& result : results) EXPECT_EQ(result.get(), 0);
    auto calls = frontpanel_sim::calls();
    // 100 commands, then the three teardown calls, with no read pass in between.
    ASSERT_EQ(calls.size(), 100u + 3);
    // The mask posted as ~0u is recorded as 0xFFFFFFFF.
    for (unsigned i = 0; i < 100; ++i) EXPECT_EQ(calls[i], (Call{"SetWireInValue", {0x03, i, 0xFFFFFFFF}}));
    EXPECT_THAT(std::vector<Call>(calls.end() - 3, calls.end()),
                ElementsAre(Call{"ResetFPGA"}, Call{"Close"}, Call{"Destruct"}));
    EXPECT_EQ(frontpanel_sim::overlapping_calls(), 0u);
    // No simulated handle is left.
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
    EXPECT_FALSE(frontpanel_sim::is_open(board_serial));
    EXPECT_TRUE(log.lines().empty());
}

// A queue allocator that gives out a fixed number of allocations.
std::atomic<int> allocations_left{0};

struct RationedTraits : moodycamel::ConcurrentQueueDefaultTraits {
    // fetch_sub returns the old value, so a budget of 2 lets exactly two allocations succeed, and
    // every later one returns null.
    static void* malloc(std::size_t size) { return allocations_left.fetch_sub(1) > 0 ? std::malloc(size) : nullptr; }
    static void free(void* memory) { std::free(memory); }
};

TEST(CommandQueue, CommandTheQueueCannotTakeHasItsPromiseBrokenAtOnce) {
    // Each budget gets a fresh queue, from no allocations up to eight.
    for (int budget : {0, 1, 2, 4, 8}) {
        allocations_left = budget;
        moodycamel::ConcurrentQueue<Command, RationedTraits> queue;
        std::vector<std::future<okCFrontPanel::ErrorCode>> taken;
        std::optional<std::future<okCFrontPanel::ErrorCode>> dropped;
        // The loop stops at the first refusal, and 100000 posts bound it.
        for (int i = 0; i < 100000 && !dropped; ++i) {
            auto future = post(queue, SetWireIn(0, i, 0));
            // Nothing consumes this queue, so a future that is ready right after post belongs to a
            // command the queue refused.
            if (future.wait_for(0s) == std::future_status::ready)
                dropped = std::move(future);
            else
                taken.push_back(std::move(future));
        }
        ASSERT_TRUE(dropped) << "budget " << budget;
        try {
            dropped->get();
            ADD_FAILURE() << "the dropped command's future holds a value";
        } catch (const std::future_error& error) {
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        }
        // Every accepted command is still in the queue, and the refused one is not.
        EXPECT_EQ(queue.size_approx(), taken.size());
    }
}

}  // namespace
}  // namespace plio::testing
