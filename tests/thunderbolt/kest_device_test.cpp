/*
 * Checks the operations of an open KestDevice against a card register model that logs every
 * access. It covers address translation and refusal for register writes, reads and triggers;
 * block-pipe writes; drains and flushes of the receive FIFO; flash access through an SPI flash
 * model; legacy firmware; and opening and closing the device. Most tests go through the Operations
 * fixture, which opens a device and clears both logs first, so each check sees only the accesses
 * and log lines of the call under test. Parameterised tables hold the address maps, the expected
 * accesses and status codes, where 0 means done and 1 means refused.
 */
#include "thunderbolt/kest_device.hpp"

#include "platform/card/spi_flash_model.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/thunderbolt/support/model_device.hpp"
#include "tests/thunderbolt/support/process_resources.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace plio {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogLine;
using ::testing::MatchesRegex;
using testing::ModelDeviceTest;
using Access = testing::RegisterModel::Access;
namespace fake_clock = testing::fake_clock;
using namespace testing::levels;

// A mask with every bit set, so the write replaces the whole register without reading it first.
constexpr unsigned full = 0xFFFFFFFF;
constexpr std::uint32_t fifo_level = 0x1498;
constexpr std::uint32_t exponent = 0x1404;

// A device on card 0 running the rhd firmware, opened without start-up; logs start empty.
class Operations : public ModelDeviceTest {
protected:
    // Returns early when the base setup skipped or failed, so no device is opened on a card that
    // is not there.
    void SetUp() override {
        ModelDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device = open_device();
        // Clears the model's access log and the captured lines left by opening.
        forget();
    }

    std::unique_ptr<KestDevice> device;
};

// Register writes.

struct SetCase {
    const char* name;
    unsigned address;
    unsigned value;
    unsigned mask;
    // The value preloaded into every register the case expects to touch, so a masked write has old
    // bits to merge with.
    std::uint32_t old;  // what the register holds before
    std::vector<Access> accesses;
    // 0 when the write is accepted; 1 when the address is refused and the card is not touched.
    BasicDeviceStatus status;
};

void PrintTo(const SetCase& c, std::ostream* out) { *out << c.name; }

class SetRegister : public Operations, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetRegister, TranslatesTheAddressAndWritesOnce) {
    const auto& c = GetParam();
    // Preloads only the offsets listed in the expected accesses; refused cases list none, so
    // nothing is preloaded.
    for (const auto& access : c.accesses) card->model.set(access.offset, c.old);
    EXPECT_EQ(device->set_register(c.address, c.value, c.mask), c.status);
    EXPECT_THAT(card->model.log(), ElementsAreArray(c.accesses));
}

// Wire-ins 0x00 to 0x1F map to 0x1418 plus four times the address, so 0x05 goes to 0x142C. The
// windows 0x1000 to 0x17FF, 0x2000 to 0x23FF and 0x2C00 to 0x2FFF are written at the address
// rounded down to a multiple of 4, so 0x17FF goes to 0x17FC. A partial mask reads the register
// first and keeps the old bits outside the mask: 0xAAAA5555 merged with 0x12345678 under 0xFFFF
// gives 0xAAAA5678.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SetRegister,
    ::testing::Values(
        SetCase{"WireIn05", 0x05, 0x12345678, full, 0, {Access::write(0x142C, 0x12345678)}, 0},
        SetCase{"FirstWireIn", 0x00, 1, full, 0, {Access::write(0x1418, 1)}, 0},
        SetCase{"LastWireIn", 0x1F, 2, full, 0, {Access::write(0x1494, 2)}, 0},
        SetCase{"StartupWordRaw", 0x1400, 0x55, full, 0, {Access::write(0x1400, 0x55)}, 0},
        SetCase{"RawWindowStart", 0x1000, 3, full, 0, {Access::write(0x1000, 3)}, 0},
        SetCase{"RawWindowEnd", 0x17FF, 4, full, 0, {Access::write(0x17FC, 4)}, 0},
        SetCase{"SecondWindow", 0x23FF, 5, full, 0, {Access::write(0x23FC, 5)}, 0},
        SetCase{"ThirdWindow", 0x2C00, 6, full, 0, {Access::write(0x2C00, 6)}, 0},
        SetCase{"ThirdWindowEnd", 0x2FFF, 7, full, 0, {Access::write(0x2FFC, 7)}, 0},
        SetCase{"LowHalfMask",
                0x02,
                0x12345678,
                0x0000FFFF,
                0xAAAA5555,
                {Access::read(0x1420, 0xAAAA5555), Access::write(0x1420, 0xAAAA5678)},
                0},
        SetCase{"ZeroMaskWritesTheOldValueBack",
                0x2000,
                0x12345678,
                0,
                0xCAFEF00D,
                {Access::read(0x2000, 0xCAFEF00D), Access::write(0x2000, 0xCAFEF00D)},
                0},
        SetCase{"WireOut", 0x20, 1, full, 0, {}, 1}, SetCase{"LastWireOut", 0x3F, 1, full, 0, {}, 1},
        SetCase{"Trigger", 0x40, 1, full, 0, {}, 1}, SetCase{"BelowFirstWindow", 0x0FFF, 1, full, 0, {}, 1},
        SetCase{"InformationBlock", 0x1800, 1, full, 0, {}, 1}, SetCase{"BetweenWindows", 0x2400, 1, full, 0, {}, 1},
        SetCase{"BelowThirdWindow", 0x2BFF, 1, full, 0, {}, 1}, SetCase{"AboveThirdWindow", 0x3000, 1, full, 0, {}, 1},
        SetCase{"OutsideTheWindow", 0x4000, 1, full, 0, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operations, RefusedWriteLogsItsAddressAsGiven) {
    // The logged address is the one given, in hex, not the translated offset; the error line
    // repeats the entry line and adds "out of range".
    EXPECT_EQ(device->set_register(0x20, 1, full), 1u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{debug, "KestDevice::set_register(20, 1, FFFFFFFF)"},
                                         LogLine{error, "KestDevice::set_register(20, 1, FFFFFFFF) out of range"}));
}

TEST_F(Operations, SyncWriteIsTheWriteItself) {
    // Accepted and refused exactly as set_register. send_registers and read_registers return 0 and
    // add no accesses, so the log holds the single write.
    EXPECT_EQ(device->set_register_sync(0x05, 9, full), 0u);
    EXPECT_EQ(device->set_register_sync(0x20, 9, full), 1u);
    EXPECT_EQ(device->send_registers(), 0u);
    EXPECT_EQ(device->read_registers(), 0u);
    EXPECT_THAT(card->model.log(), ElementsAre(Access::write(0x142C, 9)));
}

// Register reads.

struct GetCase {
    const char* name;
    unsigned address;
    // Empty for a refused address; a refused read touches nothing and returns 0.
    std::optional<std::uint32_t> offset;  // the register read; none when refused
    // The expected single log line: trace level on success, error level on refusal.
    std::string line;
};

void PrintTo(const GetCase& c, std::ostream* out) { *out << c.name; }

class GetRegister : public Operations, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetRegister, TranslatesTheAddressOrRefusesIt) {
    const auto& c = GetParam();
    // Stores 0xBEEF at the translated offset, so a correct translation is proven by the returned
    // value.
    if (c.offset) card->model.set(*c.offset, 0xBEEF);
    const unsigned value = device->get_register(c.address);
    if (c.offset) {
        EXPECT_EQ(value, 0xBEEFu);
        EXPECT_THAT(card->model.log(), ElementsAre(Access::read(*c.offset, 0xBEEF)));
        EXPECT_THAT(log.lines(), ElementsAre(LogLine{trace, c.line}));
    } else {
        EXPECT_EQ(value, 0u);
        EXPECT_THAT(card->model.log(), IsEmpty());
        EXPECT_THAT(log.lines(), ElementsAre(LogLine{error, c.line}));
    }
}

// Wire-outs 0x20 to 0x3F map to 0x1498 plus four times the distance from 0x20, so 0x3F reads
// 0x1514. Other addresses read at the address rounded down to a multiple of 4, so 0x1401 reads
// 0x1400. The exact address 0x1400 is refused, along with wire-ins, triggers, 0x1800 and 0x4000.
// Success lines show the translated offset for wire-outs but the given address for the other
// reads.
INSTANTIATE_TEST_SUITE_P(
    Addresses, GetRegister,
    ::testing::Values(GetCase{"FifoLevelWireOut", 0x20, 0x1498, "KestDevice::get_register(1498) = BEEF"},
                      GetCase{"LastWireOut", 0x3F, 0x1514, "KestDevice::get_register(1514) = BEEF"},
                      GetCase{"BelowStartupWord", 0x13FF, 0x13FC, "KestDevice::get_register(13ff) = BEEF"},
                      GetCase{"AboveStartupWord", 0x1401, 0x1400, "KestDevice::get_register(1401) = BEEF"},
                      GetCase{"SecondWindow", 0x2000, 0x2000, "KestDevice::get_register(2000) = BEEF"},
                      GetCase{"ThirdWindowEnd", 0x2FFF, 0x2FFC, "KestDevice::get_register(2fff) = BEEF"},
                      GetCase{"StartupWord", 0x1400, std::nullopt, "KestDevice::get_register(1400) out of range"},
                      GetCase{"WireIn", 0x1F, std::nullopt, "KestDevice::get_register(1f) out of range"},
                      GetCase{"FirstWireIn", 0x00, std::nullopt, "KestDevice::get_register(00) out of range"},
                      GetCase{"Trigger", 0x40, std::nullopt, "KestDevice::get_register(40) out of range"},
                      GetCase{"InformationBlock", 0x1800, std::nullopt, "KestDevice::get_register(1800) out of range"},
                      GetCase{"OutsideTheWindow", 0x4000, std::nullopt, "KestDevice::get_register(4000) out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operations, SyncReadOfARefusedAddressHoldsZero) {
    // A refused sync read still gives an engaged optional, holding 0, rather than an empty one.
    EXPECT_EQ(device->get_register_sync(0x1400), std::optional<unsigned>(0));
    EXPECT_EQ(device->get_register_sync(0x20), std::optional<unsigned>(0));
}

// Triggers.

struct TriggerCase {
    const char* name;
    unsigned address;
    int bit;
    // Value preloaded at 0x1494, the last wire-in, which the divider case reads.
    std::uint32_t wire_in_1f;
    std::vector<Access> writes;
    // 0 when the trigger was fired; 1 when refused.
    BasicDeviceStatus status;
};

void PrintTo(const TriggerCase& c, std::ostream* out) { *out << c.name; }

class Trigger : public Operations, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(Trigger, FiresOneBitOrDerivesTheDivider) {
    const auto& c = GetParam();
    card->model.set(0x1494, c.wire_in_1f);
    EXPECT_EQ(device->trigger(c.address, c.bit), c.status);
    // writes() leaves out the read of 0x1494, so only the trigger's effect is compared.
    EXPECT_THAT(writes(), ElementsAreArray(c.writes));
}

// Bit 11 of trigger 0x40 derives a divider from 0x1494 instead of firing: 10 writes 4 to 0x1408,
// and 3 writes 0. 2 and 0 are refused with no write. Any other trigger from 0x40 to 0x45 writes 1
// shifted by the bit to 0x1518 plus four per trigger step. Bits outside 0 to 31 and addresses
// outside 0x40 to 0x45 are refused.
INSTANTIATE_TEST_SUITE_P(
    Bits, Trigger,
    ::testing::Values(TriggerCase{"DividerFromZero", 0x40, 11, 0, {}, 1},
                      TriggerCase{"DividerFromTwo", 0x40, 11, 2, {}, 1},
                      TriggerCase{"DividerFromThree", 0x40, 11, 3, {Access::write(0x1408, 0)}, 0},
                      TriggerCase{"DividerFromTen", 0x40, 11, 10, {Access::write(0x1408, 4)}, 0},
                      TriggerCase{"FirstBit", 0x40, 0, 10, {Access::write(0x1518, 1)}, 0},
                      TriggerCase{"Bit11OfAnotherTrigger", 0x41, 11, 10, {Access::write(0x151C, 0x800)}, 0},
                      TriggerCase{"LastBitOfLastTrigger", 0x45, 31, 0, {Access::write(0x152C, 0x80000000)}, 0},
                      TriggerCase{"PastTheLastTrigger", 0x46, 0, 0, {}, 1}, TriggerCase{"WireOut", 0x3F, 0, 0, {}, 1},
                      TriggerCase{"Bit32", 0x41, 32, 0, {}, 1}, TriggerCase{"NegativeBit", 0x41, -1, 0, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operations, TriggerLinesShowAddressAndBit) {
    // With 2 at 0x1494 the divider is refused. Bit 11 is logged in upper-case hex as B and a
    // negative bit as -1; only the two out-of-range calls add an error line.
    card->model.set(0x1494, 2);
    EXPECT_EQ(device->trigger(0x40, 11), 1u);
    EXPECT_EQ(device->trigger(0x46, 0), 1u);
    EXPECT_EQ(device->trigger(0x41, -1), 1u);
    EXPECT_THAT(log.lines(),
                ElementsAre(LogLine{trace, "KestDevice::trigger(40, B)"}, LogLine{trace, "KestDevice::trigger(46, 0)"},
                            LogLine{error, "KestDevice::trigger(46, 0) out of range"},
                            LogLine{trace, "KestDevice::trigger(41, -1)"},
                            LogLine{error, "KestDevice::trigger(41, -1) out of range"}));
}

// Block-pipe writes.

constexpr std::array<unsigned char, 8> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

struct WriteCase {
    const char* name;
    unsigned pipe;
    unsigned long length;
    const unsigned char* data;
    std::vector<Access> writes;
    unsigned long result;
    std::vector<LogLine> lines;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class PipeWrite : public Operations, public ::testing::WithParamInterface<WriteCase> {};

// Each word goes to the pipe's data register, then its strobe bit is written to 0x1530. The
// returned count is the length sent, or 0 when refused.
TEST_P(PipeWrite, SendsLittleEndianWordsEachFollowedByItsStrobe) {
    const auto& c = GetParam();
    EXPECT_EQ(device->write(c.pipe, c.length, c.data), c.result);
    EXPECT_THAT(card->model.log(), ElementsAreArray(c.writes));
    EXPECT_THAT(log.lines(), ElementsAreArray(c.lines));
}

// Pipes 0x81, 0x83, 0x85 and 0x87 use data registers 0x1534, 0x1538, 0x153C and 0x1540, with
// strobe bits 0x2, 0x4, 0x8 and 0x10. A trailing partial word is zero-extended, so five bytes end
// in the word 0x05. A null buffer is accepted only with length 0. Pipe 0x82 has no registers and
// fails as not implemented.
INSTANTIATE_TEST_SUITE_P(
    Pipes, PipeWrite,
    ::testing::Values(
        WriteCase{"EightBytesToPipe83",
                  0x83,
                  8,
                  bytes.data(),
                  {Access::write(0x1538, 0x04030201), Access::write(0x1530, 0x4), Access::write(0x1538, 0x08070605),
                   Access::write(0x1530, 0x4)},
                  8,
                  {{debug, "KestDevice::write(83, 8)"}}},
        WriteCase{"FiveBytesEndInAPartialWord",
                  0x81,
                  5,
                  bytes.data(),
                  {Access::write(0x1534, 0x04030201), Access::write(0x1530, 0x2), Access::write(0x1534, 0x05),
                   Access::write(0x1530, 0x2)},
                  5,
                  {{debug, "KestDevice::write(81, 5)"}}},
        WriteCase{"Pipe85",
                  0x85,
                  4,
                  bytes.data(),
                  {Access::write(0x153C, 0x04030201), Access::write(0x1530, 0x8)},
                  4,
                  {{debug, "KestDevice::write(85, 4)"}}},
        WriteCase{"Pipe87",
                  0x87,
                  2,
                  bytes.data(),
                  {Access::write(0x1540, 0x0201), Access::write(0x1530, 0x10)},
                  2,
                  {{debug, "KestDevice::write(87, 2)"}}},
        WriteCase{"NothingToWrite", 0x81, 0, bytes.data(), {}, 0, {{debug, "KestDevice::write(81, 0)"}}},
        WriteCase{"NoDataAndNoLength", 0x81, 0, nullptr, {}, 0, {{debug, "KestDevice::write(81, 0)"}}},
        WriteCase{"NoDataForFourBytes",
                  0x81,
                  4,
                  nullptr,
                  {},
                  0,
                  {{debug, "KestDevice::write(81, 4)"}, {error, "KestDevice::write(81, 4) null input buffer"}}},
        WriteCase{"PipeWithoutRegisters",
                  0x82,
                  4,
                  bytes.data(),
                  {},
                  0,
                  {{debug, "KestDevice::write(82, 4)"}, {error, "KestDevice::write(82, 4) failed: Not implemented"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads of pipe 0xA0: a drain only.

TEST_F(Operations, ReadWithALengthLeavesTheBufferAlone) {
    // Filled with 0xEE, so any byte written by the read would show up in the comparison.
    std::vector<unsigned char> buffer(1024, 0xEE);
    card->feed(4096);
    card->model.set(fifo_level, 2048);
    // Data is fed and the level is set, yet a read with a nonzero length returns 0 and makes no
    // accesses; only a zero-length read drains.
    EXPECT_EQ(device->read(0xA0, buffer.size(), buffer.data()), 0u);
    EXPECT_EQ(buffer, std::vector<unsigned char>(1024, 0xEE));
    EXPECT_THAT(card->model.log(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{debug, "KestDevice::read(A0, 400)"}));
}

TEST_F(Operations, ReadOfAnotherPipeIsRefused) {
    unsigned char buffer[4] = {};
    // Only pipe 0xA0 is read. A null buffer with a nonzero length is turned away with a warning,
    // and its length is logged in hex, so 16 shows as 10.
    EXPECT_EQ(device->read(0xA1, 0, buffer), 0u);
    EXPECT_EQ(device->read(0xA0, 16, nullptr), 0u);
    EXPECT_THAT(card->model.log(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{debug, "KestDevice::read(A1, 0)"},
                                         LogLine{error, "Unknown ReadFromBlockPipeOut A1 0\n"},
                                         LogLine{warn, "KestDevice::read(A0, 10) null output buffer"}));
}

// A level whose only set bit is bit 31 doubles to 0 in 32 bits: the FIFO is empty.
TEST_F(Operations, DrainOfAnEmptyFifoTakesOneReceive) {
    for (std::uint32_t level : {0u, 0x80000000u}) {
        card->model.set(fifo_level, level);
        card->model.clear_log();
        log.clear();
        EXPECT_EQ(device->read(0xA0, 0, nullptr), 0u);
        // An empty drain reads the level twice and does nothing else.
        EXPECT_THAT(card->model.log(), ElementsAre(Access::read(fifo_level, level), Access::read(fifo_level, level)));
        EXPECT_THAT(log.lines(), ElementsAre(LogLine{debug, "KestDevice::read(A0, 0)"}));
    }
}

TEST_F(Operations, DrainReturnsEveryByteThrownAway) {
    // 10000 bytes fed; the level of 5000 doubles to exactly that amount. Two receives write the
    // exponent register with 13 and then 12, and the drain returns all 10000 bytes it discarded.
    card->feed(10000);
    card->model.script_reads(fifo_level, {5000, 904, 0, 0});
    EXPECT_EQ(device->read(0xA0, 0, nullptr), 10000u);
    EXPECT_THAT(writes(), ElementsAre(Access::write(exponent, 13), Access::write(exponent, 12)));
}

// Each look at the level takes 1 ms; the level never drops but no bytes come.
TEST_F(Operations, DrainEndsTwoMillisecondsAfterTheLastBytes) {
    // Each level read costs 1 ms and reports 1 while no bytes arrive. Two receives make 2 ms
    // without bytes, and the drain ends there.
    card->model.on_read(fifo_level, [] {
        fake_clock::advance(1ms);
        return 1u;
    });
    EXPECT_EQ(device->read(0xA0, 0, nullptr), 0u);
    EXPECT_EQ(writes().size(), 2u) << "two receives: after the second, 2 ms have passed without bytes";
}

// A card that never stops sending: the drain gives up after a second.
TEST_F(Operations, DrainOfACardThatKeepsSendingIsBounded) {
    // Every level read feeds 4096 more bytes and reports 2048, which doubles to 4096. So each
    // receive finds a full 4096 bytes and the drain can only stop on its time limit.
    card->model.on_read(fifo_level, [this] {
        fake_clock::advance(1ms);
        card->feed(4096);
        return 2048u;
    });
    const unsigned long drained = device->read(0xA0, 0, nullptr);
    // Every receive discards 4096 bytes. With 1 ms per level read, the one-second limit keeps the
    // count at or below 1002 receives.
    EXPECT_EQ(drained, 4096u * writes().size());
    EXPECT_EQ(fake_clock::sleeps().size(), 0u) << "the drain never sleeps";
    EXPECT_TRUE(
        log.contains(error, "KestDevice::read(A0, 0) drain timeout after " + std::to_string(drained) + " bytes"));
    EXPECT_LE(drained, 4096u * 1002);
}

TEST_F(Operations, StreamWithoutACallbackIsRefused) {
    // An empty callback is refused before the card is touched; the size is logged in hex, so 4096
    // shows as 1000.
    EXPECT_EQ(device->start_read_stream(0xA0, DataStream::Callback{}, 4096), nullptr);
    EXPECT_THAT(card->model.log(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{error, "KestDevice::start_read_stream(A0, 1000) without a callback"}));
}

TEST_F(Operations, FlushReadsUntilTheFifoIsEmpty) {
    // The level of 3000 doubles to the 6000 bytes fed. They come out in two receives, each writing
    // 12 to the exponent register, and the total is logged in decimal.
    card->feed(6000);
    card->model.script_reads(fifo_level, {3000, 952, 0});
    device->flush(123);
    EXPECT_THAT(writes(), ElementsAre(Access::write(exponent, 12), Access::write(exponent, 12)));
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{trace, "Flushed Total 6000"}));
}

TEST_F(Operations, FlushStopsAtAnEmptyRead) {
    // A level of 1 counts bytes, but none were fed. The first receive comes back empty and the
    // flush stops after one receive.
    card->model.set(fifo_level, 1);
    device->flush(0);
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{trace, "Flushed Total 0"}));
}

TEST_F(Operations, FlushOfACardThatKeepsSendingIsBounded) {
    // The same endless feed as the drain test. The flush logs a timeout error with its byte count
    // and still logs its total afterwards.
    card->model.on_read(fifo_level, [this] {
        fake_clock::advance(1ms);
        card->feed(4096);
        return 2048u;
    });
    device->flush(0);
    const auto total = std::to_string(4096 * writes().size());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{error, "Flush timeout after " + total + " bytes"},
                                         LogLine{trace, "Flushed Total " + total}));
}

// The configuration flash, played on the card's SPI master.

TEST_F(Operations, FlashMembersReachTheCardsFlash) {
    // The SPI flash model sits on the card's register model and records each transaction and any
    // command it rejects.
    testing::SpiFlashModel flash(card->model);
    std::vector<unsigned char> data(300);
    // A pattern of i * 5 + 3, wrapping at 256, so misplaced or repeated bytes would show in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 5 + 3);
    device->write_flash(0x10000, data);
    EXPECT_EQ(flash.contents(0x10000, data.size()), data);
    EXPECT_THAT(flash.rejected(), IsEmpty());
    EXPECT_EQ(device->read_flash(0x10000, 300), data);
    // The last transaction is 304 bytes, four more than the 300 read, so the whole range came in
    // one transaction.
    EXPECT_EQ(flash.transactions().back().size(), 304u) << "one read command for the whole range";
}

// The legacy Neuropixels firmware.

class LegacyFirmware : public ModelDeviceTest {
protected:
    // show_legacy makes the card report the legacy identity. The device is then opened without
    // skipping, and start-up still does not run.
    void SetUp() override {
        ModelDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        card->show_legacy();
        device = open_device(false);
        forget();
    }

    std::unique_ptr<KestDevice> device;
};

TEST_F(LegacyFirmware, StartsWithoutStartUp) {
    // A second open reads only these three registers and writes nothing.
    auto other = open_device(false);
    EXPECT_THAT(card->model.log(),
                ElementsAre(Access::read(0x208, 0x4E500A51), Access::read(0x008, card->model.get(0x008)),
                            Access::read(0x1600, 0xABCD)))
        << "only the identity, read for the status";
}

TEST_F(LegacyFirmware, RegistersAreRawOffsetsInsideTheWindow) {
    // Legacy addresses are raw offsets rounded down to a multiple of 4, so 0x05 writes 0x004.
    // 0x4000 is outside the window and refused both ways, returning 0 on the read.
    EXPECT_EQ(device->set_register(0x05, 7, full), 0u);
    EXPECT_EQ(device->get_register(0x208), 0x4E500A51u);
    EXPECT_EQ(device->set_register(0x4000, 1, full), 1u);
    EXPECT_EQ(device->get_register(0x4000), 0u);
    EXPECT_THAT(card->model.log(), ElementsAre(Access::write(0x004, 7), Access::read(0x208, 0x4E500A51)));
    EXPECT_TRUE(log.contains(error, "KestDevice::set_register(4000, 1, FFFFFFFF) out of range"));
    EXPECT_TRUE(log.contains(error, "KestDevice::get_register(4000) out of range"));
}

TEST_F(LegacyFirmware, TriggersPipesAndFlashAreRefusedWithoutTouchingTheCard) {
    EXPECT_EQ(device->trigger(0x40, 1), 1u);
    EXPECT_EQ(device->write(0x81, 4, bytes.data()), 0u);
    EXPECT_EQ(device->read(0xA0, 0, nullptr), 0u);
    // The trigger and the pipe write leave only their entry lines and no errors, and the pipe read
    // leaves no line at all.
    EXPECT_THAT(log.lines(),
                ElementsAre(LogLine{trace, "KestDevice::trigger(40, 1)"}, LogLine{debug, "KestDevice::write(81, 4)"}));
    // Both flash calls must throw "Not implemented" before reaching the card.
    const std::function<void()> flash_calls[] = {[&] { device->read_flash(0, 4); },
                                                 [&] { device->write_flash(0, bytes); }};
    for (const auto& call : flash_calls) {
        try {
            call();
            ADD_FAILURE() << "a flash operation in np_mode";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not implemented");
        }
    }
    EXPECT_THAT(card->model.log(), IsEmpty());
}

TEST_F(LegacyFirmware, StreamsWithTheLegacyReader) {
    card->feed(300000);
    // Atomic because the callback may run on the stream's own thread while this thread polls the
    // value.
    std::atomic<unsigned long> first_length{0};
    auto stream = device->start_read_stream(
        0x1234,
        [&](DataStream::Event&& event) {
            // Records only the first OwnedData event's length and ignores every other event kind.
            if (auto* data = std::get_if<DataStream::Events::OwnedData>(&event); data && first_length == 0)
                first_length = data->length;
        },
        4096);
    // Waits on the real clock for up to 10 s, yielding until the first chunk arrives.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (first_length == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // Stops the stream before the checks, so the model log cannot change while it is compared.
    stream.reset();
    // The first chunk is 262144 bytes, 256 KiB, with no register access: neither the transfer size
    // nor the level is set.
    EXPECT_EQ(first_length, 262144u) << "the legacy reader reads 256 KiB at a time";
    EXPECT_THAT(card->model.log(), IsEmpty()) << "neither the transfer size nor the level is touched";
}

// Construction.

TEST_F(ModelDeviceTest, ConstructionAndDestructionLogTheObject) {
    auto device = open_device();
    // The object's address is formatted the way the log prints it, so the first and last lines can
    // be matched exactly.
    const auto address = fmt::format("{}", fmt::ptr(device.get()));
    device.reset();
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), (LogLine{debug, "KestDevice::KestDevice " + address + " 0"}));
    EXPECT_EQ(lines.back(), (LogLine{debug, "KestDevice::~KestDevice() " + address}));
    EXPECT_THAT(address, MatchesRegex("0x[0-9a-f]+"));
}

TEST_F(ModelDeviceTest, SkippedStartUpOnlyReadsTheStatus) {
    auto device = open_device(true);
    EXPECT_THAT(writes(), IsEmpty());
    // Skipping start-up leaves only the status read: 257 reads and no writes.
    EXPECT_EQ(card->model.log().size(), 257u) << "the identity register, then the 256 status characters";
}

struct OpenFailure {
    const char* name;
    // Whether the user node is present during the open.
    bool user;
    // Whether the DMA node is present during the open.
    bool c2h;
    std::string text;
};

void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.name; }

class FailedOpen : public ModelDeviceTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(FailedOpen, ThrowsTheOpenErrorAndLeavesNothingOpen) {
    const auto& c = GetParam();
    // Removes the card's device nodes; the DevEntry values below bring back only the nodes the
    // case asks for, for the rest of the test.
    card->vanish();
    std::optional<plio::card::DevEntry> user, c2h;
    if (c.user) user.emplace("plio0_user");
    if (c.c2h) c2h.emplace("plio0_c2h_0");
    try {
        open_device(false);
        ADD_FAILURE() << "the device opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
    }
    // Whatever node opened before the failure must be closed and unmapped again, so a failed open
    // leaves no descriptor or mapping behind.
    EXPECT_EQ(testing::descriptors_of("/dev/plio0_user"), 0u);
    EXPECT_EQ(testing::mappings_of("/dev/plio0_user"), 0u);
    EXPECT_EQ(testing::descriptors_of("/dev/plio0_c2h_0"), 0u);
}

// With neither node, the user node fails first. With only the user node, the open fails at the DMA
// node.
INSTANTIATE_TEST_SUITE_P(
    Nodes, FailedOpen,
    ::testing::Values(OpenFailure{"NoCard", false, false, "Failed to open device: No such file or directory"},
                      OpenFailure{"NoDmaNode", true, false, "Failed to open c2h device: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelDeviceTest, UnreadableStatusEndsTheConstructionAndClosesTheCard) {
    // The status text has neither a mode nor a target line, so start-up cannot read the status and
    // the constructor throws after closing both nodes.
    card->show_status("Build: 2025-08-01 10:00:00\nAPI: 2\n");
    try {
        open_device(false);
        ADD_FAILURE() << "the device opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot Get Status");
    }
    EXPECT_EQ(testing::descriptors_of("/dev/plio0_user"), 0u);
    EXPECT_EQ(testing::descriptors_of("/dev/plio0_c2h_0"), 0u);

    // Skipping start-up still opens. The trigger is accepted with 0, unlike the legacy case where
    // it is refused.
    auto skipping = open_device(true);
    EXPECT_EQ(skipping->trigger(0x40, 0), 0u) << "without a status the card is not in np_mode";
}

}  // namespace
}  // namespace plio
