/*
 * Drives read_flash and write_flash through a RegisterModel whose SPI master registers connect to
 * a SpiFlashModel, then checks the exact register accesses, flash transactions, log lines and
 * flash contents. The Flash fixture resets the fake clock, so time-outs depend only on what a test
 * advances. pause_after_status_reads makes each status read cost test-clock time. Parameterised
 * suites cover write layouts, stalls of the master and of the flash, threads held up past a
 * deadline, and range checks that must reject a call before any register access.
 */
#include "thunderbolt/xdma_flash.hpp"

#include "platform/card/register_model.hpp"
#include "platform/card/spi_flash_model.hpp"
#include "plugin_api/wait_clock.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace plio::xdma {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogLine;
using testing::RegisterModel;
using testing::SpiFlashModel;
using Access = RegisterModel::Access;
using Bytes = std::vector<unsigned char>;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fake_clock = testing::fake_clock;

// Writing 1 to select_register selects the flash and writing 0 releases it; bytes go out and come
// back through data_register.
constexpr std::uint32_t select_register = 0x804;
constexpr std::uint32_t data_register = 0x80C;
constexpr std::uint32_t status_register = 0x810;
// Status bits of the master: bit 0 means a byte may be written to the data register, and bit 1
// means a received byte waits there. Status 3 means both.
constexpr std::uint32_t ready_to_send = 1;
constexpr std::uint32_t byte_received = 2;

// Byte i is (i × 7 + seed) mod 256, so seed 1 gives 1, 8, 15, …, and byte 37 gives 260 mod 256 =
// 4.
Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    return bytes;
}

// Command header: the opcode, then the 24-bit address high byte first. For example,
// addressed(0x03, 0x300000) is {03, 30, 00, 00}.
Bytes addressed(unsigned char opcode, std::uint32_t address) {
    return {opcode, static_cast<unsigned char>(address >> 16), static_cast<unsigned char>(address >> 8),
            static_cast<unsigned char>(address)};
}

class Flash : public ::testing::Test {
protected:
    // Each test's sleeps and clock readings start afresh from fake_clock::start().
    Flash() { fake_clock::reset(); }

    // Every later read of the master's status is followed by `pause` on the test clock, as on a
    // host that holds the thread up right after the read. The time-outs run on the test clock,
    // which moves only when something moves it.
    void pause_after_status_reads(std::chrono::nanoseconds pause) {
        // The current hook is wrapped, not replaced. A hook installed earlier, such as a script of
        // status values, still supplies the value, and a second call adds a second pause.
        auto status = model.read_hook(status_register);
        model.on_read(status_register, [status, pause] {
            const auto value = status();
            fake_clock::advance(pause);
            return value;
        });
    }

    // Expects `call` to throw std::runtime_error with `text`.
    static void expect_failure(const std::function<void()>& call, const std::string& text) {
        // Only std::runtime_error is caught; any other exception escapes and errors the test.
        try {
            call();
            ADD_FAILURE() << "no exception, expected: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
    // The chip counts as released when select_register holds 0.
    bool chip_deselected() const { return model.get(select_register) == 0; }
    // Keeps, in the order sent, the flash transactions whose first byte is one of opcodes.
    std::vector<Bytes> commands_of(std::initializer_list<unsigned char> opcodes) const {
        std::vector<Bytes> result;
        for (auto& t : flash.transactions())
            if (std::find(opcodes.begin(), opcodes.end(), t[0]) != opcodes.end()) result.push_back(t);
        return result;
    }

    RegisterModel model;
    SpiFlashModel flash{model};
    handler& device = model.device();
    LogCapture log;
};

// The accesses of one byte exchange when the master answers at once.
void append_exchange(std::vector<Access>& accesses, unsigned char sent, unsigned char received) {
    // Status 1 (free to send), the byte written, status 3 once the reply is in, then the reply
    // read.
    accesses.push_back(Access::read(status_register, 1));
    accesses.push_back(Access::write(data_register, sent));
    accesses.push_back(Access::read(status_register, 3));
    accesses.push_back(Access::read(data_register, received));
}

TEST_F(Flash, ReadSendsCommandAddressAndFillerInOneSelect) {
    flash.fill(0x300000, Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_THAT(read_flash(device, 0x300000, 4), ElementsAre(0xDE, 0xAD, 0xBE, 0xEF));
    EXPECT_THAT(flash.transactions(), ElementsAre(Bytes{0x03, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // Two setup writes come first. The status read of 1 shows no stale byte, so the chip is
    // selected at once.
    std::vector<Access> expected{Access::write(0xC00, 1), Access::write(0x808, 0x10108),
                                 Access::read(status_register, 1), Access::write(select_register, 1)};
    // Four header bytes, then one zero filler byte per byte wanted. The replies to the header are
    // 0xFF, and the rest is the data.
    const unsigned char sent[] = {0x03, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const unsigned char received[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF};
    for (int i = 0; i < 8; ++i) append_exchange(expected, sent[i], received[i]);
    expected.push_back(Access::write(select_register, 0));
    EXPECT_THAT(model.log(), ElementsAreArray(expected));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Flash, ReadOfNothingSendsOnlyTheHeader) {
    // A zero length still selects the chip and sends the opcode and address, with no filler.
    EXPECT_THAT(read_flash(device, 0xABCDEF, 0), IsEmpty());
    EXPECT_THAT(flash.transactions(), ElementsAre(Bytes{0x03, 0xAB, 0xCD, 0xEF}));
}

TEST_F(Flash, ReadDrainsStaleBytesBeforeSelecting) {
    flash.queue_received({0x11, 0x22});
    flash.fill(0x40, Bytes{0x5A});
    EXPECT_THAT(read_flash(device, 0x40, 1), ElementsAre(0x5A));
    auto accesses = model.log();
    ASSERT_GT(accesses.size(), 7u);
    // Past the two setup writes, each status of 3 means a leftover byte, which is read and
    // dropped. Status 1 then lets the chip be selected.
    EXPECT_THAT(std::vector<Access>(accesses.begin() + 2, accesses.begin() + 8),
                ElementsAre(Access::read(status_register, 3), Access::read(data_register, 0x11),
                            Access::read(status_register, 3), Access::read(data_register, 0x22),
                            Access::read(status_register, 1), Access::write(select_register, 1)));
}

TEST_F(Flash, ReadWaitsForEachReply) {
    // The data must still come back in order when replies from the flash are delayed.
    flash.set_receive_delay(5);
    flash.fill(0x1234, Bytes{1, 2, 3});
    EXPECT_THAT(read_flash(device, 0x1234, 3), ElementsAre(1, 2, 3));
}

TEST_F(Flash, ErasedBytesReadAsOnes) {
    // Unwritten flash reads as 0xFF. These are the last four bytes, ending exactly at the 16 MiB
    // limit, which a read may touch.
    EXPECT_THAT(read_flash(device, 0xFFFFFC, 4), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF));
}

struct WriteCase {
    const char* name;
    std::uint32_t start;
    std::size_t size;
    unsigned char opcode;
    // Size in bytes of one erase unit; opcode is the command sent with each unit's address.
    std::uint32_t unit;
    std::vector<std::uint32_t> units;  // erased, in order
};

// Gives each case its name in test output.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class FlashWrite : public Flash, public ::testing::WithParamInterface<WriteCase> {};

// The whole conversation with the flash: reset, each unit erased and polled with status and
// flag status until idle, each page programmed and polled with status until idle.
TEST_P(FlashWrite, ErasesTheUnitsThenProgramsThePages) {
    auto& c = GetParam();
    // Each erase stays busy for two status polls and each page program for one. This is why each
    // unit expects three status/flag-status pairs and each page expects two status polls.
    flash.set_busy_reads(2, 1);
    auto end = c.start + c.units.size() * c.unit;
    // Zeros from start to 16 bytes past the last unit, cut at the flash end, make erasing visible
    // as 0xFF. They also show whether the byte after the last unit is left alone. With no units,
    // end equals start, so that byte is the start itself.
    flash.fill(c.start, Bytes(std::min<std::size_t>(end + 16, SpiFlashModel::size) - c.start, 0x00));
    auto data = pattern(c.size);

    write_flash(device, static_cast<int>(c.start), data);

    // The reset opens the conversation even for a write of zero bytes.
    std::vector<Bytes> expected{{0x99}};
    std::vector<LogLine> lines{
        {spdlog::level::debug, fmt::format("Erasing {} bytes to flash at address {:X}", c.size, c.start)}};
    for (auto unit : c.units) {
        lines.push_back({spdlog::level::trace, fmt::format("Erasing sector at address {:X}", unit)});
        expected.push_back({0x06});
        expected.push_back(addressed(c.opcode, unit));
        for (int poll = 0; poll < 3; ++poll) {
            // Each poll sends its opcode followed by three zero bytes, and the flash answers in
            // them.
            expected.push_back({0x05, 0x00, 0x00, 0x00});
            expected.push_back({0x70, 0x00, 0x00, 0x00});
        }
    }
    lines.push_back({spdlog::level::debug, fmt::format("Writing {} bytes to flash at address {:X}", c.size, c.start)});
    // Pages are 256 bytes counted from start, and the last one may be shorter. For example, 0x2001
    // bytes at 0x1000 end with a page of one byte at 0x3000.
    for (std::size_t offset = 0; offset < c.size; offset += 256) {
        auto page = static_cast<std::uint32_t>(c.start + offset);
        lines.push_back({spdlog::level::trace, fmt::format("Writing page at address {:X}", page)});
        expected.push_back({0x06});
        auto program = addressed(0x02, page);
        program.insert(program.end(), data.begin() + offset, data.begin() + std::min(offset + 256, c.size));
        expected.push_back(program);
        expected.push_back({0x05, 0x00, 0x00, 0x00});
        expected.push_back({0x05, 0x00, 0x00, 0x00});
    }
    lines.push_back(
        {spdlog::level::debug, fmt::format("Finished writing {} bytes to flash at address {:X}", c.size, c.start)});

    EXPECT_THAT(flash.transactions(), ElementsAreArray(expected));
    EXPECT_THAT(flash.rejected(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAreArray(lines));
    auto accesses = model.log();
    // A write begins with the same two setup writes as a read, and register 0xC00 still holds 1
    // afterwards.
    EXPECT_EQ(accesses.at(0), Access::write(0xC00, 1));
    EXPECT_EQ(accesses.at(1), Access::write(0x808, 0x10108));
    EXPECT_EQ(model.get(0xC00), 1u);

    // The data reads back; the rest of the last unit is erased; the byte after it is untouched.
    EXPECT_EQ(read_flash(device, c.start, static_cast<int>(c.size)), data);
    // The remainder of the last unit after the data. For Block64At10000 that is 0x10000 − 300
    // bytes starting at 0x1012C.
    auto tail = flash.contents(c.start + c.size, end - c.start - c.size);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), 0xFF), static_cast<long>(tail.size()));
    // LastSectorOfTheFlash ends exactly at the flash size, so there is no byte after it to check.
    if (end < SpiFlashModel::size) {
        EXPECT_THAT(flash.contents(static_cast<std::uint32_t>(end), 1), ElementsAre(0x00));
    }
}

// Block32KeptAcross64Boundary starts off the 64 KiB grid, so it uses 32 KiB units that carry on
// past 0x10000 to an end of 0x18000. Sector4WithOneByteLastPage ends at 0x3001, one byte into a
// third 4 KiB sector. NothingAt20000 sends only the reset and writes only the log lines.
// LastSectorOfTheFlash erases the final 4 KiB.
INSTANTIATE_TEST_SUITE_P(
    Flash, FlashWrite,
    ::testing::Values(WriteCase{"Block64At10000", 0x10000, 300, 0xD8, 0x10000, {0x10000}},
                      WriteCase{"Block32KeptAcross64Boundary", 0x8000, 0x10000, 0x52, 0x8000, {0x8000, 0x10000}},
                      WriteCase{"Sector4WithOneByteLastPage", 0x1000, 0x2001, 0x20, 0x1000, {0x1000, 0x2000, 0x3000}},
                      WriteCase{"NothingAt20000", 0x20000, 0, 0xD8, 0x10000, {}},
                      WriteCase{"LastSectorOfTheFlash", 0xFFF000, 0x1000, 0x20, 0x1000, {0xFFF000}}),
    [](auto& info) { return info.param.name; });

TEST_F(Flash, WriteRefusesAStartOffTheSectorGridAfterTheReset) {
    flash.fill(0x1000, Bytes(0x1000, 0x00));
    // 0x1800 lies halfway into a 4 KiB sector. The refusal comes after the reset and the first log
    // line, and the byte there keeps its 0x00.
    expect_failure([&] { write_flash(device, 0x1800, pattern(300)); }, "Invalid address for erase");
    EXPECT_THAT(flash.transactions(), ElementsAre(Bytes{0x99}));
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::debug, "Erasing 300 bytes to flash at address 1800"}));
    EXPECT_EQ(flash.contents(0x1800, 1), Bytes{0x00});
}

TEST_F(Flash, EraseThatNeverFinishesTimesOut) {
    flash.stall(SpiFlashModel::Stall::erase_never_finishes);
    // Each status read moves the test clock 1 ms, so the erase wait reaches its deadline. The
    // sleeps recorded between polls are a separate measure.
    pause_after_status_reads(1ms);
    expect_failure([&] { write_flash(device, 0x10000, pattern(300)); }, "Timeout waiting for erase");
    EXPECT_THAT(fake_clock::sleeps(), Not(IsEmpty()));
    EXPECT_THAT(fake_clock::sleeps(), Each(1us)) << "the pause between polls";
    EXPECT_TRUE(log.contains(spdlog::level::err, "Timeout waiting for erase"));
    // Exactly one erase was sent, and no page was programmed.
    EXPECT_THAT(commands_of({0x02, 0xD8}), ElementsAre(addressed(0xD8, 0x10000)));
    EXPECT_TRUE(chip_deselected());
}

TEST_F(Flash, PageProgramThatNeverFinishesTimesOut) {
    flash.stall(SpiFlashModel::Stall::program_never_finishes);
    pause_after_status_reads(1ms);
    auto data = pattern(600);
    // The thrown text says write, while the logged text says page program.
    expect_failure([&] { write_flash(device, 0x10000, data); }, "Timeout waiting for write");
    EXPECT_TRUE(log.contains(spdlog::level::err, "Timeout waiting for page program"));
    auto programs = commands_of({0x02});
    // 600 bytes would take three programs, but the first one stalls, so only one is sent: 4 header
    // bytes plus 256 data bytes makes 260. Its data still lands in the flash.
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].size(), 260u);
    EXPECT_TRUE(chip_deselected());
    EXPECT_EQ(flash.contents(0x10000, 256), Bytes(data.begin(), data.begin() + 256));
}

struct StallCase {
    const char* name;
    SpiFlashModel::Stall stall;
    const char* text;
    // Whether the chip was selected before the stall ended the read.
    bool selects;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class SpiStall : public Flash, public ::testing::WithParamInterface<StallCase> {
protected:
    // Installed in the constructor, before each test sets its stall.
    SpiStall() { pause_after_status_reads(1ms); }
};

TEST_P(SpiStall, EndsTheReadWithAnErrorAndReleasesTheChip) {
    auto& c = GetParam();
    flash.stall(c.stall);
    expect_failure([&] { read_flash(device, 0, 4); }, c.text);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, c.text}));
    EXPECT_TRUE(chip_deselected());
    // True if any access selected the chip. The drain stall fails before selecting, the other two
    // after.
    bool selected = false;
    for (auto& a : model.log()) selected |= a == Access::write(select_register, 1);
    EXPECT_EQ(selected, c.selects);
    // Silent from the first exchanges on, 1 ms a status read: the failure comes just past 100 ms.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(wait_clock::now() - fake_clock::start());
    // The 10 ms window leaves room for a few reads past the deadline.
    EXPECT_GE(waited.count(), 100);
    EXPECT_LE(waited.count(), 110);
}

INSTANTIATE_TEST_SUITE_P(Flash, SpiStall,
                         ::testing::Values(StallCase{"NeverReadyToSend", SpiFlashModel::Stall::never_ready_to_send,
                                                     "Timeout waiting for the SPI master to accept a byte", true},
                                           StallCase{"NeverReceives", SpiFlashModel::Stall::never_received,
                                                     "Timeout waiting for a byte from the SPI master", true},
                                           StallCase{"EndlessReceive", SpiFlashModel::Stall::endless_receive,
                                                     "Timeout draining stale bytes from the SPI master", false}),
                         [](auto& info) { return info.param.name; });

struct HeldUpCase {
    const char* name;
    std::vector<std::uint32_t> status;  // the first reads of the master's status
};

void PrintTo(const HeldUpCase& c, std::ostream* out) { *out << c.name; }

class SpiHeldUp : public Flash, public ::testing::WithParamInterface<HeldUpCase> {};

// Each status read is followed by a hold-up of 1 s, longer than any bound, and the wait of each
// case finds the master done only on its third read, made after its deadline had passed: the
// wait sees that the master answered instead of calling it stopped.
TEST_P(SpiHeldUp, ReadSucceedsWhenTheMasterAnswersOnTheReadAfterTheDeadline) {
    // Shared, so the copied lambda and the final check see one queue. Once the queue is empty,
    // status reads return 3.
    auto script = std::make_shared<std::deque<std::uint32_t>>(GetParam().status.begin(), GetParam().status.end());
    model.on_read(status_register, [script] {
        if (script->empty()) return ready_to_send | byte_received;
        const auto status = script->front();
        script->pop_front();
        return status;
    });
    // This must follow on_read. on_read replaces the hook, while this call wraps the hook in
    // place, so the other order would lose the pause.
    pause_after_status_reads(1s);
    flash.fill(0x40, Bytes{0x5A});
    EXPECT_THAT(read_flash(device, 0x40, 1), ElementsAre(0x5A));
    EXPECT_THAT(log.lines(), IsEmpty());
    // Every scripted status was used, so each case's wait really ran past its deadline.
    EXPECT_THAT(*script, IsEmpty());
}

// AcceptWait: the drain check reads 1, then the first byte's accept wait sees 0, 0 and finally 3.
// ReceiveWait: the drain check and the accept wait read 1, then the receive wait sees 1, 1 and
// finally 3. Drain: two leftover bytes (3, 3), then 1 ends the drain on its third read.
INSTANTIATE_TEST_SUITE_P(
    Flash, SpiHeldUp,
    ::testing::Values(HeldUpCase{"AcceptWait", {ready_to_send, 0, 0}},
                      HeldUpCase{"ReceiveWait", {ready_to_send, ready_to_send, ready_to_send, ready_to_send}},
                      HeldUpCase{"Drain",
                                 {ready_to_send | byte_received, ready_to_send | byte_received, ready_to_send}}),
    [](auto& info) { return info.param.name; });

struct FlashHeldUpCase {
    const char* name;
    unsigned erase_busy_reads;
    unsigned program_busy_reads;
    std::chrono::nanoseconds pause;  // after each read of the master's status
};

void PrintTo(const FlashHeldUpCase& c, std::ostream* out) { *out << c.name; }

class FlashHeldUp : public Flash, public ::testing::WithParamInterface<FlashHeldUpCase> {};

// The flash is busy for a single status read, and the thread is held up within that read for
// longer than the wait's limit (8 master status reads a status transaction, 16 a poll of the
// erase). The next read shows the flash done: the write goes on instead of calling it stuck.
TEST_P(FlashHeldUp, WriteSucceedsWhenTheFlashIsDoneOnTheReadAfterTheDeadline) {
    auto& c = GetParam();
    // Only the case's own busy count is non-zero; the other operation finishes on its first poll.
    flash.set_busy_reads(c.erase_busy_reads, c.program_busy_reads);
    // One status transaction costs 8 × 20 ms = 160 ms of test clock, and one erase poll costs 16 ×
    // 70 ms = 1120 ms.
    pause_after_status_reads(c.pause);
    const auto data = pattern(600);

    write_flash(device, 0x10000, data);

    EXPECT_EQ(flash.contents(0x10000, 600), data);
    for (const auto& line : log.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.text;
    EXPECT_THAT(flash.rejected(), IsEmpty());
    // The unit is polled 1 + erase_busy_reads times. Each of the three pages (256 + 256 + 88
    // bytes) is polled 1 + program_busy_reads times. Erase gives 1 + 1 + 3 = 5, and PageProgram
    // gives 1 + 0 + 3 × 2 = 7.
    const auto polls = commands_of({0x05}).size();
    EXPECT_EQ(polls, 1 + c.erase_busy_reads + 3 * (1 + c.program_busy_reads)) << "one unit, three pages";
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashHeldUp,
                         ::testing::Values(FlashHeldUpCase{"Erase", 1, 0, 70ms},
                                           FlashHeldUpCase{"PageProgram", 0, 1, 20ms}),
                         [](auto& info) { return info.param.name; });

TEST_F(Flash, SpiStallEndsTheWriteBeforeErasingAnything) {
    flash.fill(0x10000, Bytes{0x00});
    pause_after_status_reads(1ms);
    // Each stall makes the write fail in an SPI exchange before any erase, so the byte at 0x10000
    // keeps its 0x00.
    for (auto [stall, text] :
         {std::pair{SpiFlashModel::Stall::never_ready_to_send, "Timeout waiting for the SPI master to accept a byte"},
          std::pair{SpiFlashModel::Stall::never_received, "Timeout waiting for a byte from the SPI master"}}) {
        flash.stall(stall);
        expect_failure([&] { write_flash(device, 0x10000, pattern(16)); }, text);
        EXPECT_TRUE(chip_deselected());
        EXPECT_EQ(flash.contents(0x10000, 1), Bytes{0x00});
    }
}

struct RangeCase {
    const char* name;
    std::function<void(handler&)> call;
    const char* text;
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

class FlashRange : public Flash, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(FlashRange, IsRefusedBeforeAnyRegisterAccess) {
    auto& c = GetParam();
    expect_failure([&] { c.call(device); }, c.text);
    // An empty access log shows the check runs before even the two setup writes.
    EXPECT_THAT(model.log(), IsEmpty());
}

// The limit is 0x1000000 bytes. A start at the limit fails even for zero bytes, and 0xFFFFFF + 2
// crosses it. 0xFFFFFFFF is reported as given, not as a negative value. Lengths print in decimal
// and addresses in hex.
INSTANTIATE_TEST_SUITE_P(
    Flash, FlashRange,
    ::testing::Values(RangeCase{"NegativeLength", [](handler& d) { read_flash(d, 0, -1); },
                                "Flash length must not be negative: -1"},
                      RangeCase{"ReadStartBeyondTheEnd", [](handler& d) { read_flash(d, 0x1000000, 0); },
                                "Flash range of 0 bytes at address 1000000 reaches beyond the 16 MiB flash"},
                      RangeCase{"ReadCrossingTheEnd", [](handler& d) { read_flash(d, 0xFFFFFF, 2); },
                                "Flash range of 2 bytes at address FFFFFF reaches beyond the 16 MiB flash"},
                      RangeCase{"ReadAtLargestAddress", [](handler& d) { read_flash(d, 0xFFFFFFFF, 1); },
                                "Flash range of 1 bytes at address FFFFFFFF reaches beyond the 16 MiB flash"},
                      RangeCase{"NegativeStart", [](handler& d) { write_flash(d, -4096, {}); },
                                "Flash address must not be negative: -4096"},
                      RangeCase{"WriteStartBeyondTheEnd", [](handler& d) { write_flash(d, 0x1000000, {}); },
                                "Flash range of 0 bytes at address 1000000 reaches beyond the 16 MiB flash"},
                      RangeCase{"WriteCrossingTheEnd",
                                [](handler& d) {
                                    // 0x1001 = 4097 bytes, one more than fits from 0xFFF000 to the
                                    // end.
                                    Bytes data(0x1001);
                                    write_flash(d, 0xFFF000, data);
                                },
                                "Flash range of 4097 bytes at address FFF000 reaches beyond the 16 MiB flash"}),
    [](auto& info) { return info.param.name; });

}  // namespace
}  // namespace plio::xdma
