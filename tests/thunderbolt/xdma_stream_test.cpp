/*
 * Drives XDMA_DataStream against a simulated card opened by the OpenedCard fixture and records
 * every delivered event with StreamRecorder. The tests cover how the chunk size follows from the
 * hint or from the card's exponent register, how the level-gated reader waits for a whole chunk,
 * and how a stream ends by stop, wait_stop or destruction with one Stop as its last event. They
 * also check that a stream keeps its device record's nodes open, how the legacy reader differs,
 * and how read and allocation failures become error events while the stream reads on.
 */
#include "tests/support/failing_allocation.hpp"
#include "tests/thunderbolt/support/opened_card.hpp"
#include "tests/thunderbolt/support/process_resources.hpp"
#include "tests/thunderbolt/support/stream_recorder.hpp"
#include "thunderbolt/xdma_linux.hpp"

#include <fcntl.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace plio::xdma {
namespace {

using card::Card;
using card::DevEntry;
using plio::testing::StreamLog;
using plio::testing::StreamRecorder;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;

// The legacy reader delivers at most this many bytes per event and reads into buffers of at least
// 1 MiB.
constexpr unsigned long legacy_read_size = 262144;
constexpr std::size_t legacy_buffer_size = 1 << 20;

// Predicates for StreamRecorder::wait_until, true once the log holds at least `count` data or
// error events.
auto data_events(std::size_t count) {
    return [count](const StreamLog& log) { return log.data_count() >= count; };
}
auto error_events(std::size_t count) {
    return [count](const StreamLog& log) { return log.error_count >= count; };
}

class Streams : public testing::OpenedCard {
protected:
    // Starts a stream on the fixture's device with no device record to keep alive.
    std::unique_ptr<XDMA_DataStream> start(StreamRecorder& recorder, unsigned long hint, bool np_mode = false) {
        return get_stream(recorder.callback(), device.get(), hint, np_mode, nullptr);
    }
};

// ---- Chunk size ----

struct HintCase {
    unsigned long hint;
    std::uint32_t exponent;
    // Prints only the hint, which keeps test failure output short.
    friend void PrintTo(const HintCase& c, std::ostream* out) { *out << c.hint; }
};

class ChunkFromHint : public Streams, public ::testing::WithParamInterface<HintCase> {};

// Two chunks' worth of data must arrive as exactly two events of one chunk each, in sample order,
// in aligned buffers no smaller than the chunk, with a single Stop at the end.
TEST_P(ChunkFromHint, WritesTheClampedExponentAndReadsWholeChunks) {
    const unsigned long chunk = 1ul << GetParam().exponent;
    StreamRecorder recorder(card.get());
    recorder.expect_samples_from(0);
    card->produce(2 * chunk);

    auto stream = start(recorder, GetParam().hint);
    EXPECT_EQ(exponent_register(), GetParam().exponent);
    ASSERT_TRUE(recorder.wait_until(data_events(2)));
    stream->stop();
    stream->wait_stop();

    const auto log = recorder.log();
    EXPECT_THAT(log.lengths, ElementsAre(chunk, chunk));
    EXPECT_TRUE(log.samples_in_order);
    EXPECT_TRUE(log.aligned);
    EXPECT_GE(log.smallest_buffer, chunk);
    EXPECT_TRUE(log.ends_with_single_stop());
}

// The cases show the exponent as the floor of log2 of the hint, clamped to 12..20: 5000 and 8191
// give 12, 8192 gives 13, 3000000 (past 2^21) gives 20, and 1 is raised to 12.
INSTANTIATE_TEST_SUITE_P(Hints, ChunkFromHint,
                         ::testing::Values(HintCase{1, 12}, HintCase{4096, 12}, HintCase{5000, 12}, HintCase{8191, 12},
                                           HintCase{8192, 13}, HintCase{65536, 16}, HintCase{1048576, 20},
                                           HintCase{3000000, 20}),
                         [](const auto& info) { return "Hint" + std::to_string(info.param.hint); });

class ChunkFromCard : public Streams, public ::testing::WithParamInterface<std::uint32_t> {};

// With a zero hint the stream leaves the card's exponent unchanged, even 11 (2048-byte chunks)
// below the clamp floor.
TEST_P(ChunkFromCard, ZeroHintTakesTheCardsExponentAsItIs) {
    const unsigned long chunk = 1ul << GetParam();
    card->registers().write(transfer_exponent_register, GetParam());
    StreamRecorder recorder(card.get());
    card->produce(2 * chunk);

    auto stream = start(recorder, 0);
    ASSERT_TRUE(recorder.wait_until(data_events(2)));
    // Destruction alone ends the stream before its log is read.
    stream.reset();

    EXPECT_EQ(exponent_register(), GetParam());
    EXPECT_THAT(recorder.log().lengths, ElementsAre(chunk, chunk));
}

// 14 lies inside the range a hint is clamped to, 11 below it.
INSTANTIATE_TEST_SUITE_P(Exponents, ChunkFromCard, ::testing::Values(14u, 11u));

// ---- Level gate ----

TEST_F(Streams, ReadsOnlyOnceTheFifoHoldsAWholeChunk) {
    StreamRecorder recorder(card.get());
    // One word short of a 4096-byte chunk, so the level gate keeps the reader from reading
    // anything.
    card->produce(4094);  // 2047 words: one short
    ASSERT_TRUE(card->settle());

    auto stream = start(recorder, 4096);
    // Room for the reader to look at the level a good many times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder.log().data_count(), 0u);
    // The two missing bytes complete the chunk, and exactly one 4096-byte event follows.
    card->produce(2);
    ASSERT_TRUE(recorder.wait_until(data_events(1)));
    stream.reset();

    EXPECT_THAT(recorder.log().lengths, ElementsAre(4096ul));
}

// The FIFO holds 8192 bytes but its level reads only bit 31, so nothing is read until the real
// level is released, and then both chunks arrive.
TEST_F(Streams, ALevelWithOnlyBit31SetIsAnEmptyFifo) {
    StreamRecorder recorder(card.get());
    fill_fifo(8192, 0x80000000u);

    auto stream = start(recorder, 4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder.log().data_count(), 0u);
    card->release_fifo_level();
    ASSERT_TRUE(recorder.wait_until(data_events(2)));
    stream.reset();

    EXPECT_THAT(recorder.log().lengths, ElementsAre(4096ul, 4096ul));
}

// ---- Ending ----

TEST_F(Streams, StopEndsTheStreamWithOneStopAsTheLastEvent) {
    StreamRecorder recorder(card.get());
    recorder.expect_samples_from(0);
    card->produce_continuously(true);

    auto stream = start(recorder, 16384);
    ASSERT_TRUE(recorder.wait_until(data_events(8)));
    stream->stop();
    stream->wait_stop();
    const auto log = recorder.log();
    stream->wait_stop();  // returns at once: the reader is joined already
    stream.reset();

    EXPECT_TRUE(log.ends_with_single_stop());
    EXPECT_TRUE(log.samples_in_order);
    EXPECT_TRUE(log.one_thread);
    EXPECT_NE(log.thread, std::this_thread::get_id());
    // The log taken after destruction matches the one taken before, so destruction delivers
    // nothing after Stop.
    EXPECT_EQ(recorder.log().kinds, log.kinds);  // nothing after Stop
}

// Without any stop call, the Stop event is already in the log once reset returns.
TEST_F(Streams, DestructionAloneEndsTheStreamAndDeliversStopBeforeItReturns) {
    StreamRecorder recorder(card.get());
    card->produce_continuously(true);

    auto stream = start(recorder, 4096);
    ASSERT_TRUE(recorder.wait_until(data_events(3)));
    stream.reset();

    EXPECT_TRUE(recorder.log().ends_with_single_stop());
}

TEST_F(Streams, AStreamThatNeverReadEndsWithStopAlone) {
    StreamRecorder recorder(card.get());
    auto stream = start(recorder, 4096);
    stream->stop();
    stream->wait_stop();
    // "S" is the kinds string of a log that holds one Stop and nothing else.
    EXPECT_EQ(recorder.log().kinds, "S");
}

// The stream pointer is published only after start returns, so the first event seen after that is
// the one that makes the callback stop its own stream.
TEST_F(Streams, TheCallbackMayStopItsOwnStream) {
    StreamRecorder recorder(card.get());
    std::atomic<XDMA_DataStream*> self{nullptr};
    recorder.on_event([&](const plio::DataStream::Event&) {
        if (auto* stream = self.load()) stream->stop();
    });
    auto stream = start(recorder, 4096);
    self = stream.get();
    card->produce_continuously(true);

    stream->wait_stop();  // ends without anyone else calling stop

    const auto log = recorder.log();
    EXPECT_GE(log.data_count(), 1u);
    EXPECT_TRUE(log.ends_with_single_stop());
}

// The callback's capture holds the only other reference to Watch, so the callback's destruction
// shows where the reader let go of it: on the thread that ran the callback, not the test's.
TEST_F(Streams, TheCallbackIsDestroyedOnTheReaderThreadWhenTheReaderEnds) {
    struct Watch {
        std::atomic<bool>* gone;
        std::thread::id* where;
        ~Watch() {
            if (gone == nullptr) return;
            *where = std::this_thread::get_id();
            *gone = true;
        }
    };
    std::atomic<bool> gone{false};
    std::thread::id where;
    std::thread::id reader;
    auto watch = std::make_shared<Watch>(Watch{&gone, &where});
    auto stream = get_stream(
        [watch = std::move(watch), &reader](plio::DataStream::Event&&) { reader = std::this_thread::get_id(); },
        device.get(), 4096, false, nullptr);

    stream->stop();
    stream->wait_stop();

    EXPECT_TRUE(gone);
    EXPECT_EQ(where, reader);
    EXPECT_NE(where, std::this_thread::get_id());
}

// ---- The device record ----

TEST_F(Streams, TheCardStaysOpenWhileAStreamOutlivesItsDeviceRecord) {
    const auto user = card->node(Card::Node::user);
    const auto c2h = card->node(Card::Node::c2h);
    StreamRecorder recorder(card.get());
    auto record = std::make_shared<handle_ptr>(std::move(device));
    auto stream = get_stream(recorder.callback(), record->get(), 4096, false, record);
    record.reset();

    // While the stream lives, user has one descriptor and two mappings and c2h has two
    // descriptors, and reading still works.
    EXPECT_EQ(plio::testing::descriptors_of(user), 1u);
    EXPECT_EQ(plio::testing::descriptors_of(c2h), 2u);
    EXPECT_EQ(plio::testing::mappings_of(user), 2u);
    card->produce(4096);
    ASSERT_TRUE(recorder.wait_until(data_events(1)));

    stream.reset();
    // Destroying the stream releases the record, closing its user descriptor and mapping and its
    // c2h descriptor.
    EXPECT_EQ(plio::testing::descriptors_of(user), 0u);
    EXPECT_EQ(plio::testing::descriptors_of(c2h), 1u);  // the card's own end
    EXPECT_EQ(plio::testing::mappings_of(user), 1u);
    EXPECT_TRUE(recorder.log().ends_with_single_stop());
}

// ---- Legacy reader ----

TEST_F(Streams, LegacyReaderReadsBlindlyIntoMiBBuffersAndEndsWithoutStop) {
    card->registers().write(transfer_exponent_register, 7);
    StreamRecorder recorder(card.get());
    recorder.expect_samples_from(0);
    card->produce(1000);

    auto stream = start(recorder, 4096, true);
    ASSERT_TRUE(recorder.wait_until(data_events(1)));
    card->produce_continuously(true);
    ASSERT_TRUE(recorder.wait_until(data_events(12)));
    stream->stop();
    stream->wait_stop();

    const auto log = recorder.log();
    EXPECT_EQ(log.lengths.front(), 1000u);  // what the FIFO held
    EXPECT_THAT(log.lengths, Each(Le(legacy_read_size)));
    EXPECT_GE(log.smallest_buffer, legacy_buffer_size);
    EXPECT_TRUE(log.aligned);
    EXPECT_TRUE(log.samples_in_order);
    EXPECT_EQ(log.stop_count, 0u);
    EXPECT_EQ(exponent_register(), 7u);
}

// Destruction also ends a legacy stream, again without a Stop event.
TEST_F(Streams, LegacyStreamEndsOnDestruction) {
    StreamRecorder recorder(card.get());
    card->produce_continuously(true);
    auto stream = start(recorder, 0, true);
    ASSERT_TRUE(recorder.wait_until(data_events(2)));
    stream.reset();
    EXPECT_EQ(recorder.log().stop_count, 0u);
}

// ---- Faults ----

class ReaderFaults : public Streams, public ::testing::WithParamInterface<bool> {};

// What a read of the DMA node returns when the node is replaced by another file.
struct ReadOutcome {
    // Shows in the test name, as below.
    const char* name;
    int flags;          // the replacement opened so
    const char* error;  // the text of every event before the end, or null for no event at all
    friend void PrintTo(const ReadOutcome& outcome, std::ostream* out) { *out << outcome.name; }
};

class ReadOutcomes : public Streams, public ::testing::WithParamInterface<std::tuple<ReadOutcome, bool>> {};

// The DMA node is redirected to a replacement file while the level claims 4096 bytes, so the
// level-gated reader also attempts reads: a write-only file fails each read with EBADF, and an
// empty read-only file returns nothing.
TEST_P(ReadOutcomes, FailuresAreErrorEventsEmptyReadsDeliverNothingAndTheStreamReadsOn) {
    const auto& [outcome, legacy] = GetParam();
    DevEntry replacement("replacement");
    redirect_c2h(replacement, outcome.flags);
    fill_fifo(0, 4096);
    StreamRecorder recorder(card.get());

    auto stream = start(recorder, 4096, legacy);
    if (outcome.error != nullptr) {
        // Three errors show the reader passing again after each failure instead of ending.
        ASSERT_TRUE(recorder.wait_until(error_events(3)));  // one per pass: the stream goes on
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stream->stop();
    stream->wait_stop();

    const auto log = recorder.log();
    EXPECT_EQ(log.data_count(), 0u);
    if (outcome.error != nullptr) {
        EXPECT_THAT(log.errors, Each(std::string(outcome.error)));
    } else {
        EXPECT_EQ(log.error_count, 0u);
    }
    // Only the level-gated reader ends with a Stop.
    EXPECT_EQ(log.stop_count, legacy ? 0u : 1u);
}

// Four runs: each outcome with each reader.
INSTANTIATE_TEST_SUITE_P(
    Readers, ReadOutcomes,
    ::testing::Combine(::testing::Values(ReadOutcome{"Failing", O_WRONLY,
                                                     "Kest datastream error: Bad file descriptor\n"},
                                         ReadOutcome{"Empty", O_RDONLY, nullptr}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Legacy" : "LevelGated");
    });

// The next two buffer allocations of the reader's size fail, 1 MiB for the legacy reader and 4096
// bytes otherwise, so the log must begin with two error events and then data.
TEST_P(ReaderFaults, ABufferThatCannotBeHadIsAnErrorEventAndTheNextPassTriesAgain) {
    card->produce(4096);
    ASSERT_TRUE(card->settle());
    StreamRecorder recorder(card.get());
    recorder.expect_samples_from(0);
    plio::testing::fail_array_allocations(GetParam() ? legacy_buffer_size : 4096, 2);

    auto stream = start(recorder, 4096, GetParam());
    ASSERT_TRUE(recorder.wait_until(data_events(1)));
    stream->stop();
    if (GetParam()) card->produce(2);  // the legacy reader may be waiting in its read
    stream->wait_stop();

    const auto log = recorder.log();
    EXPECT_EQ(log.kinds.substr(0, 3), "EED");
    EXPECT_THAT(log.errors, ElementsAre("Kest datastream error: Cannot allocate memory\n",
                                        "Kest datastream error: Cannot allocate memory\n"));
    // The first delivered chunk is still the whole 4096 bytes from sample 0, so the failed passes
    // lost no data.
    EXPECT_EQ(log.lengths.front(), 4096u);
    EXPECT_TRUE(log.samples_in_order);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderFaults, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Legacy" : "LevelGated"; });

// While memory is out, neither a buffer nor an error event can be had: the reader lives on
// without events, and once memory returns it reads on from where the data stopped.
TEST_P(ReaderFaults, TheReaderOutlivesAnOutageOfAllItsMemory) {
    StreamRecorder recorder(card.get());
    recorder.expect_samples_from(0);
    card->produce_continuously(true);
    // The whole callback is wrapped by plio::testing::enlisting before it reaches the stream.
    auto stream = get_stream(plio::testing::enlisting(recorder.callback()), device.get(), 4096, GetParam(), nullptr);
    ASSERT_TRUE(recorder.wait_until(data_events(2)));

    plio::testing::MemoryOutage outage;
    // The outage must have refused at least 200 allocations before it ends.
    ASSERT_TRUE(outage.wait_for_refusals(200));
    const auto before = recorder.log().data_count();
    outage.end();
    // Two more data events after the outage, still in sample order, show the reader resumed where
    // the data stopped.
    ASSERT_TRUE(recorder.wait_until(data_events(before + 2)));
    stream->stop();
    stream->wait_stop();

    const auto log = recorder.log();
    // An allocation refused just before memory returns may leave one error behind.
    EXPECT_LE(log.error_count, 1u);
    EXPECT_THAT(log.errors, Each(std::string("Kest datastream error: Cannot allocate memory\n")));
    EXPECT_TRUE(log.samples_in_order);
}

}  // namespace
}  // namespace plio::xdma
