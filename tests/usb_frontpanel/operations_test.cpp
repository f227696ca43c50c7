/*
 * Drives the single-command calls, pipe writes and pipe reads of an OkDevice against the simulated
 * board, and checks the library calls each one posts, the waits it takes on the fake clock, its
 * return value and its log lines. Each test opens a device through the Operations fixture, and
 * buffer_bytes leaves a known tail of pipe 0xA0's pattern in the host buffer so block reads can be
 * traced byte by byte. Time-outs are forced by holding a call with stall and letting the fake
 * clock's waits expire. After release the held command runs late, and a later get_register_sync,
 * which runs after it, shows that it ran. A block-pipe read of 0xA0 first counts the FIFO through
 * wire-out 0x20, then reads whole blocks straight into the caller's buffer, and refills the host
 * buffer for the tail.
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
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class Operations : public BoardTest {
protected:
    // A held call would keep the device's worker from ending.
    ~Operations() override { frontpanel_sim::release(); }

    // This member is opened before each test body runs. The destructor's release runs before this
    // member is destroyed, so a held call cannot block the device's teardown.
    std::unique_ptr<OkDevice> device = open_device();

    // Leaves `count` unread bytes of the pattern's first 1024 in the host buffer of pipe
    // 0xA0 (a read of the rest through a refill), with the calls so far cleared.
    void buffer_bytes(unsigned long count) {
        frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(1024));
        // With count 100, 924 bytes are asked. That is less than the 1024 pushed, so the read goes
        // through a refill of the whole block, and bytes 924..1023 stay buffered. This is why
        // later tests expect pattern(100, 924).
        std::vector<unsigned char> taken(1024 - count);
        ASSERT_EQ(device->read(0xA0, taken.size(), taken.data()), taken.size());
        // Clearing the calls and the clock's recorded waits lets each test match only what its own
        // operation posts.
        frontpanel_sim::clear_calls();
        fake_clock::reset();
    }
};

// One command that posts a single library call, with the call it must record and the error text it
// logs when its wait gives up.
struct SingleCommandCase {
    std::string name;
    std::function<BasicDeviceStatus(OkDevice&)> operation;
    Call call;
    std::string timeout_message;
};

class SingleCommand : public Operations, public ::testing::WithParamInterface<SingleCommandCase> {};

TEST_P(SingleCommand, PostsItsCallAndMapsTheCode) {
    auto& c = GetParam();
    // Status 0 means success: the one call is posted and waited on for one second.
    EXPECT_EQ(c.operation(*device), 0u);
    EXPECT_THAT(frontpanel_sim::calls(), ElementsAre(c.call));
    EXPECT_THAT(fake_clock::waits(), ElementsAre(1s));

    // A nonzero library code, here 3, maps to status 1 and writes no log line.
    frontpanel_sim::inject(c.call.function, 3);
    EXPECT_EQ(c.operation(*device), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_P(SingleCommand, TimesOutAfterASecondAndTheLateCommandStillRuns) {
    auto& c = GetParam();
    frontpanel_sim::stall(c.call.function);
    fake_clock::expire_waits(true);
    // The held call's wait expires, so the operation returns 1 and logs its time-out text.
    EXPECT_EQ(c.operation(*device), 1u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, c.timeout_message}));
    frontpanel_sim::release();
    fake_clock::expire_waits(false);
    EXPECT_EQ(c.operation(*device), 0u);
    // A success on the second call, with two calls recorded, shows that the held command still
    // reached the library after release.
    EXPECT_EQ(recorded(c.call.function), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SingleCommand,
    ::testing::Values(SingleCommandCase{"set_register", [](OkDevice& d) { return d.set_register(5, 0xAB, 0xFF); },
                                        Call{"SetWireInValue", {5, 0xAB, 0xFF}}, "set_register timeout"},
                      SingleCommandCase{"send_registers", [](OkDevice& d) { return d.send_registers(); },
                                        Call{"UpdateWireIns"}, "send_registers timeout"},
                      SingleCommandCase{"read_registers", [](OkDevice& d) { return d.read_registers(); },
                                        Call{"UpdateWireOuts"}, "read_registers timeout"},
                      SingleCommandCase{"trigger", [](OkDevice& d) { return d.trigger(0x40, 9); },
                                        Call{"ActivateTriggerIn", {0x40, 9}}, "trigger timeout"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Operations, GetRegisterGivesTheLatchedValue) {
    frontpanel_sim::set_wire_out(board_serial, 0x3F, 0x12345678);
    ASSERT_EQ(device->read_registers(), 0u);
    EXPECT_EQ(device->get_register(0x3F), 0x12345678u);
    EXPECT_EQ(device->get_register_sync(0x3F), 0x12345678u);

    frontpanel_sim::stall("GetWireOutValue");
    fake_clock::expire_waits(true);
    // When the wait gives up, get_register returns 0, so a 0 alone cannot tell a time-out from a
    // latched zero.
    EXPECT_EQ(device->get_register(0x3F), 0u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "get_register timeout"}));
}

// An odd byte left in the host buffer does not make a word.
TEST_F(Operations, FifoCountIncludesTheHostBufferedWords) {
    buffer_bytes(3);
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(20));
    ASSERT_EQ(device->read_registers(), 0u);
    // Three bytes stay buffered and 20 wait in the FIFO: (20 + 3) / 2 = 11 words.
    EXPECT_EQ(device->get_register(0x20), 11u);
    EXPECT_EQ(device->get_register_sync(0x20), 11u);
}

TEST_F(Operations, SetRegisterSyncLatchesAndCommits) {
    EXPECT_EQ(device->set_register_sync(7, 0x55, 0xF0), 0u);
    EXPECT_THAT(frontpanel_sim::calls(), ElementsAre(Call{"SetWireInValue", {7, 0x55, 0xF0}}, Call{"UpdateWireIns"}));
    EXPECT_THAT(fake_clock::waits(), ElementsAre(10s, 0s));
    // Only the masked bits land: 0x55 & 0xF0 = 0x50.
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 7), 0x50u);

    // A failure code in either the latch or the commit gives 1, and unlike a time-out it leaves no
    // log line.
    for (auto failing : {"SetWireInValue", "UpdateWireIns"}) {
        frontpanel_sim::inject(failing, 2);
        EXPECT_EQ(device->set_register_sync(7, 0, 0xF0), 1u) << failing;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Operations, SetRegisterSyncCommitThatNeverCompletesTimesOut) {
    frontpanel_sim::stall("UpdateWireIns");
    fake_clock::expire_waits(true);
    EXPECT_EQ(device->set_register_sync(0, 0x20000, 0x20000), 1u);
    // The log shows the address and value in bare hex and the mask with a 0X prefix.
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "set_register sync timeout 0 20000 0X20000"}));
}

TEST_F(Operations, GetRegisterSyncRefreshesThenReads) {
    frontpanel_sim::set_wire_out(board_serial, 0x3E, 800);
    EXPECT_EQ(device->get_register_sync(0x3E), 800u);
    EXPECT_THAT(frontpanel_sim::calls(), ElementsAre(Call{"UpdateWireOuts"}, Call{"GetWireOutValue", {0x3E}}));
    // The refresh gets a one-second wait, and the read that follows gets a zero wait.
    EXPECT_THAT(fake_clock::waits(), ElementsAre(1s, 0s));

    frontpanel_sim::inject("UpdateWireOuts", 4);
    // A failed refresh and a time-out both give nullopt; only their log lines, which name the
    // register in hex, tell them apart.
    EXPECT_EQ(device->get_register_sync(0x3E), std::nullopt);
    frontpanel_sim::stall("GetWireOutValue");
    fake_clock::expire_waits(true);
    EXPECT_EQ(device->get_register_sync(0x3E), std::nullopt);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "get_register_sync sync error 3E"},
                                         LogLine{spdlog::level::err, "get_register_sync timeout 3E"}));
}

TEST_F(Operations, BlockPipeWriteMovesTheFirstWordBehindTheRestAndPadsTo16) {
    std::vector<unsigned char> eight{0, 1, 2, 3, 4, 5, 6, 7};
    // On block pipes the first four bytes go after the rest, and the whole is zero-padded to a
    // multiple of 16, which write returns: 8 bytes become 16 and 20 become 32. The posted call
    // carries the pipe, 16 and the padded length.
    EXPECT_EQ(device->write(0x81, 8, eight.data()), 16u);
    std::vector<unsigned char> twenty = pattern(20);
    EXPECT_EQ(device->write(0x83, 20, twenty.data()), 32u);

    EXPECT_THAT(frontpanel_sim::calls(),
                ElementsAre(Call{"WriteToBlockPipeIn", {0x81, 16, 16}}, Call{"WriteToBlockPipeIn", {0x83, 16, 32}}));
    EXPECT_THAT(frontpanel_sim::pipe_in(board_serial, 0x81),
                ElementsAre(std::vector<unsigned char>{4, 5, 6, 7, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<unsigned char> rotated(twenty.begin() + 4, twenty.end());
    rotated.insert(rotated.end(), twenty.begin(), twenty.begin() + 4);
    rotated.resize(32, 0);
    EXPECT_THAT(frontpanel_sim::pipe_in(board_serial, 0x83), ElementsAre(rotated));
}

TEST_F(Operations, OtherPipeWriteSendsACopy) {
    std::vector<unsigned char> five{9, 8, 7, 6, 5};
    // A plain pipe sends the length as given, with no padding or rotation.
    EXPECT_EQ(device->write(0x80, 5, five.data()), 5u);
    EXPECT_THAT(frontpanel_sim::calls(), ElementsAre(Call{"WriteToPipeIn", {0x80, 5}}));
    EXPECT_THAT(frontpanel_sim::pipe_in(board_serial, 0x80), ElementsAre(five));
}

TEST_F(Operations, WriteRefusesWhatItCannotSendAndReportsFailures) {
    std::vector<unsigned char> three{1, 2, 3};
    // Three bytes on a block pipe and null data on a plain pipe are both refused before anything
    // is posted. The first logs an error and the second a warning.
    EXPECT_EQ(device->write(0x81, 3, three.data()), 0u);
    EXPECT_EQ(device->write(0x80, 4, nullptr), 0u);
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty());

    // A negative library result gives 0 bytes, and its code is logged.
    frontpanel_sim::inject("WriteToPipeIn", -3);
    EXPECT_EQ(device->write(0x80, 3, three.data()), 0u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "write(81,3) too short for a block pipe"},
                                         LogLine{spdlog::level::warn, "write(80,4) null data"},
                                         LogLine{spdlog::level::err, "Write error: -3\n"}));
}

TEST_F(Operations, LengthsBeyondWhatTheLibraryTakesThrowBeforeAnythingIsPosted) {
    unsigned char byte = 0;
    // A length of ~0ul makes write and read throw std::length_error for plain and block pipes
    // alike, with no call posted.
    for (unsigned address : {0x80u, 0x81u}) EXPECT_THROW(device->write(address, ~0ul, &byte), std::length_error);
    for (unsigned address : {0xA0u, 0xA1u}) EXPECT_THROW(device->read(address, ~0ul, &byte), std::length_error);
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty());
}

// The command owns its copy: the caller's data may go as soon as write returns, even when
// the command runs only after the wait gave up.
TEST_F(Operations, WriteThatTimedOutStillSendsItsOwnCopy) {
    frontpanel_sim::stall("WriteToPipeIn");
    fake_clock::expire_waits(true);
    auto data = std::make_unique<std::vector<unsigned char>>(pattern(64));
    EXPECT_EQ(device->write(0x80, 64, data->data()), 0u);
    data.reset();
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "write timeout"}));
    frontpanel_sim::release();
    fake_clock::expire_waits(false);
    // This call runs after the late write, so its return shows that the write has run.
    ASSERT_TRUE(device->get_register_sync(0x20).has_value());
    // All 64 bytes arrive even though the caller's vector is already gone.
    EXPECT_THAT(frontpanel_sim::pipe_in(board_serial, 0x80), ElementsAre(pattern(64)));
}

TEST_F(Operations, PlainPipeReadCopiesWhatArrived) {
    frontpanel_sim::push_pipe_out(board_serial, 0xA1, pattern(48));
    std::vector<unsigned char> buffer(64, 0xEE);
    // 48 bytes arrived of the 64 asked, so read returns 48 and leaves the rest of the buffer at
    // 0xEE.
    EXPECT_EQ(device->read(0xA1, 64, buffer.data()), 48u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 48, pattern(48).begin()));
    EXPECT_EQ(buffer[48], 0xEE);

    // A zero-length plain read with a null buffer still posts its call, with length 0, and returns
    // 0.
    EXPECT_EQ(device->read(0xA1, 0, nullptr), 0u);
    EXPECT_THAT(frontpanel_sim::calls(),
                ElementsAre(Call{"ReadFromPipeOut", {0xA1, 64}}, Call{"ReadFromPipeOut", {0xA1, 0}}));

    frontpanel_sim::inject("ReadFromPipeOut", -2);
    EXPECT_EQ(device->read(0xA1, 64, buffer.data()), 0u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "Read error -2"}));
}

// A read whose wait gave up never writes into the caller's buffer, even when its command
// runs afterwards with data to deliver.
TEST_F(Operations, ReadThatTimedOutLeavesTheCallersBufferAlone) {
    frontpanel_sim::push_pipe_out(board_serial, 0xA1, pattern(64));
    frontpanel_sim::stall("ReadFromPipeOut");
    fake_clock::expire_waits(true);
    std::vector<unsigned char> buffer(64, 0xEE);
    EXPECT_EQ(device->read(0xA1, 64, buffer.data()), 0u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "read timeout"}));
    frontpanel_sim::release();
    fake_clock::expire_waits(false);
    ASSERT_TRUE(device->get_register_sync(0x20).has_value()) << "runs after the late read";
    EXPECT_EQ(frontpanel_sim::pipe_out_level(board_serial, 0xA1), 0u) << "the late read ran";
    // The late read emptied the pipe, yet the caller's buffer still holds only 0xEE.
    EXPECT_EQ(buffer, std::vector<unsigned char>(64, 0xEE));
}

// One read whose library call is held past its wait, with what read must return and how many
// host-buffer bytes of 0xA0 must remain afterwards.
struct LateReadCase {
    std::string name;
    unsigned address;
    unsigned long length;
    // Waits that complete before the held read's own: the FIFO count's two, and for a
    // refill the raising of bit 16.
    std::size_t waits_before;
    // For pipe 0xA0 this is the 100 buffered bytes served before the held call; the plain pipe
    // returns nothing.
    unsigned long returned;
    // This is 100 when the read used another pipe, and 0 when the read served 0xA0's buffered
    // bytes.
    unsigned long still_buffered;
};

class LateRead : public Operations, public ::testing::WithParamInterface<LateReadCase> {};

// A read whose wait gave up returns, and its caller frees the buffer; the read's command
// runs afterwards and touches none of the freed memory (AddressSanitizer watches), nor the
// host buffer: a served host buffer stays empty, an untouched one keeps its bytes.
TEST_P(LateRead, TouchesOnlyMemoryOfItsOwn) {
    auto& c = GetParam();
    buffer_bytes(100);
    frontpanel_sim::push_pipe_out(board_serial, c.address, pattern(4096));
    // Pipe 0xA0 gets its 4096 bytes in every case, so the final count has FIFO bytes to add to
    // what stays buffered.
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(4096));
    frontpanel_sim::stall(c.address == 0xA0 ? "ReadFromBlockPipeOut" : "ReadFromPipeOut");
    // The first waits_before waits complete and the rest expire, so only the held read's own wait
    // gives up.
    fake_clock::expire_waits_after(c.waits_before);
    auto buffer = std::make_unique<unsigned char[]>(c.length);
    EXPECT_EQ(device->read(c.address, c.length, buffer.get()), c.returned);
    buffer.reset();

    // The level is taken before release, so a later drop proves that the late read ran.
    auto level = frontpanel_sim::pipe_out_level(board_serial, c.address);
    frontpanel_sim::release();
    fake_clock::expire_waits(false);
    ASSERT_TRUE(device->get_register_sync(0x20).has_value()) << "runs after the late read";
    EXPECT_LT(frontpanel_sim::pipe_out_level(board_serial, c.address), level) << "the late read ran";
    // For PlainPipe, 0xA0 keeps 4096 FIFO bytes and 100 buffered bytes, so the count is (4096 +
    // 100) / 2 = 2098.
    EXPECT_EQ(device->get_register_sync(0x20),
              (frontpanel_sim::pipe_out_level(board_serial, 0xA0) + c.still_buffered) / 2);
}

// DirectBlocks asks 3000 with 100 buffered, which leaves 2900, more than a block, so the held call
// is the direct block read. Refill asks 600, which leaves 500, less than a block, so the held call
// is the refill after bit 16 is raised.
INSTANTIATE_TEST_SUITE_P(Paths, LateRead,
                         ::testing::Values(LateReadCase{"PlainPipe", 0xA1, 3000, 0, 0, 100},
                                           LateReadCase{"DirectBlocks", 0xA0, 3000, 2, 100, 0},
                                           LateReadCase{"Refill", 0xA0, 600, 4, 100, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Operations, NullBufferIsRefused) {
    // A null buffer with a nonzero length is refused with a warning before the FIFO count, unlike
    // read(0xA0, 0, nullptr), which flushes.
    EXPECT_EQ(device->read(0xA0, 100, nullptr), 0u);
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::warn, "read(A0,100) null buffer"}));
}

TEST_F(Operations, BlockPipeReadTakesWholeBlocksDirectAndTheTailThroughTheHostBuffer) {
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(4096));
    std::vector<unsigned char> buffer(3000);
    // 3000 = 2 × 1024 + 952. The FIFO count comes first, then 2048 bytes go straight to the
    // caller. Bit 16 of wire-in 0 is then raised, one 1024-byte block refills the host buffer, and
    // bit 16 is lowered; 952 bytes of that block go to the caller.
    EXPECT_EQ(device->read(0xA0, 3000, buffer.data()), 3000u);
    EXPECT_EQ(buffer, pattern(3000));
    EXPECT_THAT(
        frontpanel_sim::calls(),
        ElementsAre(Call{"UpdateWireOuts"}, Call{"GetWireOutValue", {0x20}},
                    Call{"ReadFromBlockPipeOut", {0xA0, 1024, 2048}}, Call{"SetWireInValue", {0, 0x10000, 0x10000}},
                    Call{"UpdateWireIns"}, Call{"ReadFromBlockPipeOut", {0xA0, 1024, 1024}},
                    Call{"SetWireInValue", {0, 0, 0x10000}}, Call{"UpdateWireIns"}));

    frontpanel_sim::clear_calls();
    std::vector<unsigned char> tail(72);
    // The refill's other 72 bytes, 3000..3071 of the pattern, are served without posting a call.
    EXPECT_EQ(device->read(0xA0, 72, tail.data()), 72u);
    EXPECT_EQ(tail, pattern(72, 3000));
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty()) << "served from the host buffer";
}

TEST_F(Operations, BlockPipeReadServesTheOldestBufferedBytesFirst) {
    buffer_bytes(300);
    std::vector<unsigned char> buffer(100);
    // 300 bytes stay buffered (724..1023), and the first 100 of them are served.
    EXPECT_EQ(device->read(0xA0, 100, buffer.data()), 100u);
    EXPECT_EQ(buffer, pattern(100, 724));
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty());

    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(1024, 1024));
    std::vector<unsigned char> more(1224);
    // 1224 is the 200 bytes still buffered (824..1023) plus one 1024-byte block from the FIFO.
    EXPECT_EQ(device->read(0xA0, 1224, more.data()), 1224u);
    EXPECT_EQ(more, pattern(1224, 824));
}

TEST_F(Operations, BlockPipeReadWithTooLittleDataReturnsWhatWasBuffered) {
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(2000));
    std::vector<unsigned char> buffer(3000);
    // 2000 bytes fall short of 3000, and with nothing buffered 0 is returned, no block read is
    // posted, and only a debug line is logged.
    EXPECT_EQ(device->read(0xA0, 3000, buffer.data()), 0u);
    EXPECT_THAT(log.lines(),
                ElementsAre(LogLine{spdlog::level::debug, "Not enough data (have 2000 bytes, need 3000)"}));
    EXPECT_EQ(block_reads(), std::vector<long long>{});
}

// Twenty bytes waiting round up to a block as a hundred do, so the refill is asked; it
// brings only what arrived, and only that is served.
TEST_F(Operations, ShortRefillServesOnlyWhatArrived) {
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(20));
    std::vector<unsigned char> buffer(100, 0xEE);
    EXPECT_EQ(device->read(0xA0, 100, buffer.data()), 20u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 20, pattern(20).begin()));
    EXPECT_EQ(buffer[20], 0xEE);
    // The refill still asks for a whole 1024-byte block.
    EXPECT_EQ(block_reads(), std::vector<long long>{1024});
    EXPECT_EQ(device->get_register_sync(0x20), 0u) << "nothing left buffered";
}

TEST_F(Operations, FlushDiscardsTheHostBufferAndCountsTheFifo) {
    buffer_bytes(100);
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(100));
    // A flush is a zero-length read with a null buffer on 0xA0. It returns the 100 buffered bytes
    // plus the 100 FIFO bytes, 200 in all, pulses bit 17 of wire-in 0 high then low, and drops the
    // host buffer.
    EXPECT_EQ(device->read(0xA0, 0, nullptr), 200u);
    EXPECT_THAT(frontpanel_sim::calls(),
                ElementsAre(Call{"UpdateWireOuts"}, Call{"GetWireOutValue", {0x20}},
                            Call{"SetWireInValue", {0, 0x20000, 0x20000}}, Call{"UpdateWireIns"},
                            Call{"SetWireInValue", {0, 0, 0x20000}}, Call{"UpdateWireIns"}));
    EXPECT_EQ(frontpanel_sim::wire_in(board_serial, 0x00) & 0x20000, 0u) << "the pulse ends low";
    // Only the FIFO's 100 bytes remain: 100 / 2 = 50 words.
    EXPECT_EQ(device->get_register_sync(0x20), 50u) << "nothing left in the host buffer";
}

TEST_F(Operations, FlushWithoutAFifoCountReturnsTheBufferedBytesOnly) {
    buffer_bytes(300);
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(100));
    frontpanel_sim::inject("UpdateWireOuts", 4);
    // The failed FIFO count leaves only the 300 buffered bytes to report.
    EXPECT_EQ(device->read(0xA0, 0, nullptr), 300u);
    EXPECT_EQ(recorded("SetWireInValue"), 2u) << "the pulse is still sent";
}

TEST_F(Operations, BlockPipeReadWithoutAFifoCountReturnsWhatWasServed) {
    buffer_bytes(100);
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(4096));
    frontpanel_sim::inject("UpdateWireOuts", 4);
    std::vector<unsigned char> buffer(600);
    // Without a FIFO count, only the 100 buffered bytes are served and no block read is tried,
    // although 4096 bytes wait in the FIFO.
    EXPECT_EQ(device->read(0xA0, 600, buffer.data()), 100u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, pattern(100, 924).begin()));
    EXPECT_EQ(block_reads(), std::vector<long long>{});
}

// One failing block read of pipe 0xA0, with the log lines it must leave.
struct ReadFailureCase {
    std::string name;
    unsigned long length;
    // A negative result injected into the failing read, or 0 to hold it past its wait.
    long result;
    // Waits that complete before the failing one: the FIFO count's two, and for a refill the
    // raising of bit 16.
    std::size_t waits_before;
    std::vector<LogLine> lines;
};

class BlockPipeReadFailure : public Operations, public ::testing::WithParamInterface<ReadFailureCase> {};

// With 100 bytes buffered, a read of 1500 bytes reads a block straight into the caller's
// buffer, and a read of 600 bytes refills the host buffer; a failure of either returns the
// buffered bytes served before it.
TEST_P(BlockPipeReadFailure, ReturnsTheBytesServedBeforeIt) {
    auto& c = GetParam();
    buffer_bytes(100);
    // The pattern starts at 1024 so that it follows on from the 1024 bytes that buffer_bytes
    // pushed.
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(8192, 1024));
    if (c.result < 0) {
        frontpanel_sim::inject("ReadFromBlockPipeOut", c.result);
    } else {
        frontpanel_sim::stall("ReadFromBlockPipeOut");
        fake_clock::expire_waits_after(c.waits_before);
    }
    std::vector<unsigned char> buffer(c.length);
    EXPECT_EQ(device->read(0xA0, c.length, buffer.data()), 100u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, pattern(100, 924).begin()));
    EXPECT_EQ(log.lines(), c.lines);
    frontpanel_sim::release();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BlockPipeReadFailure,
    ::testing::Values(ReadFailureCase{"DirectReadError", 1500, -4, 0, {{spdlog::level::err, "Read error -4"}}},
                      ReadFailureCase{"DirectReadTimeout", 1500, 0, 2, {{spdlog::level::err, "block read timeout"}}},
                      ReadFailureCase{"RefillError", 600, -4, 0, {{spdlog::level::err, "Read error -4"}}},
                      // The lowering of bit 16 waits behind the held refill and times out first.
                      ReadFailureCase{"RefillTimeout",
                                      600,
                                      0,
                                      4,
                                      {{spdlog::level::err, "set_register sync timeout 0 0 0X10000"},
                                       {spdlog::level::err, "buffer refill timeout"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace plio::testing
