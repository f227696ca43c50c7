/*
 * Checks the start-up sequence that KestDevice runs when it is opened without skipping start-up.
 * The card is a register model that logs every access. Each test first shapes the model with
 * stored values, scripted reads, write hooks or boot images, and then calls open_device. It then
 * compares the exact accesses, the fake clock's sleeps, any recovery reboots and the log lines.
 * The StartUp fixture drops the two status reads that come before the sequence and filters out
 * writes or log lines. Two parameterised suites check which startup word each model name and mode
 * produces, and which firmware statuses make start-up touch nothing but the status.
 */
#include "thunderbolt/kest_device.hpp"

#include "tests/support/fake_clock.hpp"
#include "tests/thunderbolt/support/model_device.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace plio {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogLine;
using testing::ModelCard;
using testing::ModelDeviceTest;
using ::testing::Not;
using Access = testing::RegisterModel::Access;
namespace fake_clock = testing::fake_clock;
using namespace testing::levels;

// Register offsets that the start-up checks refer to, named for the role the assertions give them.
constexpr std::uint32_t startup_word = 0x1400;
constexpr std::uint32_t overflow_clear = 0x140C;
constexpr std::uint32_t pipeline_status = 0x1410;
constexpr std::uint32_t fifo_level = 0x1498;
constexpr std::uint32_t running = 0x14A0;
constexpr std::uint32_t exponent = 0x1404;
// The status of the current firmware: the legacy identity register, then 256 characters.
constexpr std::size_t status_reads = 257;

// Fixture that adds views over the model's access log and the captured log lines; open_device and
// the log come from ModelDeviceTest.
class StartUp : public ModelDeviceTest {
protected:
    // The accesses of the start-up sequence: all after the handler record's status read and
    // the sequence's own.
    std::vector<Access> sequence() const {
        // Two status reads of 257 accesses each come first, so the sequence begins at access 514;
        // a shorter log yields an empty vector, which makes any ElementsAre check fail.
        const auto all = card->model.log();
        if (all.size() < 2 * status_reads) return {};
        return {all.begin() + 2 * status_reads, all.end()};
    }

    // Keeps only the writes to one offset, in the order they happened, so a test can assert a
    // series such as 0, 1, 0 on the overflow clear register.
    std::vector<std::uint32_t> written_to(std::uint32_t offset) const {
        std::vector<std::uint32_t> values;
        for (const auto& access : writes())
            if (access.offset == offset) values.push_back(access.value);
        return values;
    }

    // Filters the captured lines by level, so level-specific expectations ignore lines logged at
    // other levels.
    std::vector<LogLine> lines_at(spdlog::level::level_enum level) const {
        std::vector<LogLine> found;
        for (const auto& line : log.lines())
            if (line.level == level) found.push_back(line);
        return found;
    }
};

// The whole sequence on an idle, empty card without overflow.
TEST_F(StartUp, IdleCardGetsTheSequenceInItsExactOrder) {
    // false runs the full start-up; the SkippedStartUp cases pass true to skip it.
    auto device = open_device(false);

    // The sequence starts with 32 reads, at 0x1800 through 0x187C in steps of 4. Only 0x1810
    // returns a nonzero value in this model.
    std::vector<Access> expected;
    for (std::uint32_t offset = 0x1800; offset <= 0x187C; offset += 4)
        expected.push_back(Access::read(offset, offset == 0x1810 ? 0x6B736156 : 0));  // "Vask"
    expected.push_back(Access::write(startup_word, 0x55));
    // The running register is read once, right after the startup word and before any clearing. A
    // later test scripts 1 here to make start-up wait.
    expected.push_back(Access::read(running, 0));
    expected.push_back(Access::write(0x1414, 0));
    expected.push_back(Access::write(0x1408, 0));
    // Zeroes 32 registers, 0x1418 through 0x1494, before the single pulse of 1 then 0 on 0x1418
    // that follows.
    for (std::uint32_t offset = 0x1418; offset <= 0x1494; offset += 4) expected.push_back(Access::write(offset, 0));
    expected.push_back(Access::write(0x1544, 0));
    expected.push_back(Access::write(0x1418, 1));
    expected.push_back(Access::write(0x1418, 0));
    // Zeroes 22 registers, 0x2000 through 0x2054, before the overflow clear register is released
    // to 0.
    for (std::uint32_t offset = 0x2000; offset <= 0x2054; offset += 4) expected.push_back(Access::write(offset, 0));
    expected.push_back(Access::write(overflow_clear, 0));
    // Each status line reads level, running and pipeline status in that order, and logs them as
    // one "Pipeline status" debug line. Both status lines in this run therefore log the zeros
    // checked below.
    const std::vector<Access> status_line{Access::read(fifo_level, 0), Access::read(running, 0),
                                          Access::read(pipeline_status, 0)};
    expected.insert(expected.end(), status_line.begin(), status_line.end());
    expected.push_back(Access::read(pipeline_status, 0));  // overflow?
    expected.push_back(Access::read(fifo_level, 0));       // anything to clear?
    expected.insert(expected.end(), status_line.begin(), status_line.end());

    EXPECT_THAT(sequence(), ElementsAreArray(expected));
    EXPECT_THAT(lines_at(debug), Contains(LogLine{debug, "Pipeline status 0 running 0 buffer 0"}).Times(2));
    EXPECT_EQ(count("Pipeline Clearing"), 0u);
    // The exponent register is written only by a receive, so no write here means nothing was
    // received or flushed.
    EXPECT_THAT(written_to(exponent), IsEmpty()) << "no receive, no flush";
}

// Start-up looks at the raw level: a level of bit 31 alone is something to clear, although
// it counts no bytes; the receive then finds nothing and the flush ends at once.
TEST_F(StartUp, LevelOfBit31AloneIsCleared) {
    // 0x80000000 has only bit 31 set, so the level is nonzero although it counts no bytes.
    card->model.set(fifo_level, 0x80000000);
    auto device = open_device(false);
    EXPECT_EQ(count("Pipeline Clearing"), 1u);
    EXPECT_EQ(count("Flushed Total 0"), 1u);
    EXPECT_THAT(written_to(exponent), IsEmpty()) << "no data was read";
}

// One row of the startup-word table; an empty word means start-up writes nothing to the startup
// word register.
struct WordCase {
    const char* name;
    std::string model;
    std::string mode;
    std::optional<std::uint32_t> word;
};

// Prints only the row name, so gtest shows the case by name instead of dumping its fields.
void PrintTo(const WordCase& c, std::ostream* out) { *out << c.name; }

class StartupWord : public StartUp, public ::testing::WithParamInterface<WordCase> {};

TEST_P(StartupWord, FollowsModelAndMode) {
    const auto& c = GetParam();
    // Sets the status the card reports before opening, so start-up picks its startup word from
    // this mode and model.
    card->show_current(c.mode, "2", c.model);
    auto device = open_device(false);
    if (c.word) {
        EXPECT_THAT(written_to(startup_word), ElementsAre(*c.word));
    } else {
        EXPECT_THAT(written_to(startup_word), IsEmpty());
    }
}

// Read from the rows: Vask-prefixed models give 0x55 for rhd and 0xFF for rhs, and write nothing
// for any other mode. Eko- and Ryx-prefixed models give 0xFF even with mode xyz. Shorter,
// lower-case or empty names still write a 0.
INSTANTIATE_TEST_SUITE_P(
    Models, StartupWord,
    ::testing::Values(WordCase{"VaskRhd", "Vask", "rhd", 0x55}, WordCase{"VaskRhs", "Vask", "rhs", 0xFF},
                      WordCase{"VaskOtherMode", "Vask", "xyz", std::nullopt},
                      WordCase{"VaskLongerName", "VaskPro", "rhd", 0x55}, WordCase{"Eko", "Eko", "rhd", 0xFF},
                      WordCase{"EkoAnyFourth", "Eko2", "xyz", 0xFF}, WordCase{"Ryx", "Ryx9", "rhs", 0xFF},
                      WordCase{"ThreeOfVask", "Vas", "rhd", 0}, WordCase{"LowerCase", "vask", "rhd", 0},
                      WordCase{"TwoOfEko", "Ek", "rhs", 0}, WordCase{"NoModel", "", "rhd", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One firmware status text and the single log line that start-up must emit for it.
struct SkipCase {
    const char* name;
    std::string status;
    LogLine line;
};

void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

class SkippedStartUp : public StartUp, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkippedStartUp, TouchesNothingButTheStatus) {
    const auto& c = GetParam();
    card->show_status(c.status);
    // Opening with true skips start-up, and forget clears the logs, so fpga_init is checked on its
    // own.
    auto device = open_device(true);
    forget();
    device->fpga_init();
    // Every access must be a read, exactly 257 of them: one status read, with nothing done after
    // it.
    EXPECT_THAT(card->model.log(), Each(::testing::Field(&Access::kind, testing::RegisterModel::Kind::read)));
    EXPECT_EQ(card->model.log().size(), status_reads);
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
}

INSTANTIATE_TEST_SUITE_P(
    Firmware, SkippedStartUp,
    ::testing::Values(SkipCase{"Bootloader",
                               "Mode: bootloader\nAPI: 2\n",
                               {debug, "Device in bootloader mode, skipping FPGA initialization"}},
                      SkipCase{"NeuropixelsMode",
                               "Target: np\nAPI: 2\n",
                               {debug, "Neuropixels mode detected, skipping rhythm initialization"}},
                      SkipCase{"LegacyApi",
                               "Mode: rhd\nAPI: 0\n",
                               {error,
                                "Legacy firmware detected. Most features will not work. Please update the firmware."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartUp, FifoWithDataIsReadOnceThenFlushed) {
    // Feeds 200 bytes to the model FIFO. The level reads 100, which doubles to the 200 bytes shown
    // as buffer 200. The final scripted 0 lets the later status line report an empty buffer.
    card->feed(200);
    card->model.script_reads(fifo_level, {100, 100, 100, 0});
    auto device = open_device(false);
    EXPECT_THAT(written_to(exponent), ElementsAre(12)) << "a single receive finds data";
    EXPECT_THAT(log.lines(), ::testing::IsSupersetOf({LogLine{debug, "Pipeline status 0 running 0 buffer 200"},
                                                      LogLine{debug, "Pipeline Clearing"},
                                                      LogLine{spdlog::level::trace, "Flushed Total 0"},
                                                      LogLine{debug, "Pipeline status 0 running 0 buffer 0"}}));
}

TEST_F(StartUp, RunningPipelineIsAwaitedThenCleared) {
    // The first scripted 1 is consumed by the running read after the startup word. That is how the
    // log gets "pipeline was running".
    card->model.script_reads(running, {1, 1, 1, 0});
    auto device = open_device(false);

    const auto accesses = sequence();
    // pulse_end points at the 0 write that ends the pulse, so the polling reads start one access
    // later.
    const auto pulse_end = std::find(accesses.begin(), accesses.end(), Access::write(0x1418, 1)) + 1;
    // Checked before the slice below is built from pulse_end.
    ASSERT_NE(pulse_end, accesses.end());
    EXPECT_THAT(std::vector<Access>(pulse_end + 1, pulse_end + 5),
                ElementsAre(Access::read(running, 1), Access::read(running, 1), Access::read(running, 0),
                            Access::write(0x2000, 0)));
    // One 1 ms sleep follows each of the two polls that still read running as 1; the third read of
    // 0 ends the wait without a sleep.
    EXPECT_THAT(fake_clock::sleeps(), ElementsAre(1ms, 1ms));
    EXPECT_EQ(count("pipeline was running"), 1u);
    EXPECT_EQ(count("Pipeline Clearing"), 1u) << "even with the FIFO empty";
    EXPECT_EQ(count("Flushed Total 0"), 1u);
}

TEST_F(StartUp, PipelineThatNeverStopsIsGivenUpOnAfterASecond) {
    // Running always reads 1, so the wait runs into its limit: 1001 sleeps of 1 ms. Start-up then
    // goes on, and both status lines still appear, showing running as 1.
    card->model.set(running, 1);
    auto device = open_device(false);
    const auto sleeps = fake_clock::sleeps();
    EXPECT_THAT(sleeps, Each(1ms));
    EXPECT_EQ(sleeps.size(), 1001u);
    EXPECT_THAT(log.lines(), Contains(LogLine{error, "Timeout waiting for the pipeline to stop"}));
    EXPECT_THAT(written_to(0x2054), ElementsAre(0)) << "start-up goes on";
    EXPECT_EQ(count("Pipeline status 0 running 1 buffer 0"), 2u);
}

TEST_F(StartUp, OverflowClearedAtOnce) {
    // Pipeline status reads 1 in the first status line and 1 in the overflow check. It then reads
    // 0 on the first poll after the clear request, so no 10 ms sleep is taken.
    card->model.script_reads(pipeline_status, {1, 1, 0});
    auto device = open_device(false);
    EXPECT_THAT(written_to(overflow_clear), ElementsAre(0, 1, 0));
    EXPECT_THAT(lines_at(warn), ElementsAre(LogLine{warn, "Overflow detected, clearing..."}));
    EXPECT_EQ(count("Pipeline status 1 running 0 buffer 0"), 1u);
    EXPECT_EQ(count("Pipeline status 0 running 0 buffer 0"), 1u);
    EXPECT_THAT(fake_clock::sleeps(), IsEmpty()) << "no overflow wait";
    // The single receive finds the FIFO empty: it reads the level and nothing else.
    const auto accesses = sequence();
    // The first 0 write to the clear register comes from the fixed sequence; the next 0 write
    // releases the clear request.
    const auto released = std::find(accesses.begin(), accesses.end(), Access::write(overflow_clear, 0));
    const auto last_clear = std::find(released + 1, accesses.end(), Access::write(overflow_clear, 0));
    ASSERT_NE(last_clear, accesses.end());
    // The access right after the release is the receive's level read. It finds 0, so the receive
    // reads nothing else.
    EXPECT_EQ(*(last_clear + 1), Access::read(fifo_level, 0));
}

// The card clears the overflow 25 ms after the clear request.
TEST_F(StartUp, OverflowClearedAfterAFewPolls) {
    card->model.set(pipeline_status, 1);
    // The hook fires when 1 is written to the clear register and schedules the overflow to drop 25
    // ms into the fake clock's run. The 10 ms polls at 10 and 20 ms still see it, and the third
    // sleep carries the clock past 25 ms.
    card->model.on_write(overflow_clear, [this](std::uint32_t value) {
        if (value == 1) fake_clock::at(fake_clock::start() + 25ms, [this] { card->model.set(pipeline_status, 0); });
    });
    auto device = open_device(false);
    EXPECT_EQ(count("Overflow detected, clearing... wait ... 1 0 0"), 3u);
    EXPECT_THAT(fake_clock::sleeps(), ElementsAre(10ms, 10ms, 10ms));
    EXPECT_THAT(written_to(overflow_clear), ElementsAre(0, 1, 0));
    EXPECT_EQ(card->boots().size(), 0u);
}

// The first poll after the clear request finds the overflow, and the thread is held up past
// the limit right after that read; the overflow has cleared by the next poll, made after the
// deadline: no recovery reboot.
TEST_F(StartUp, OverflowClearedOnThePollAfterTheDeadlineNeedsNoReboot) {
    card->model.set(pipeline_status, 1);
    // The counter is shared so that every copy of the read hook advances the same poll count.
    auto polls = std::make_shared<int>(0);
    card->model.on_read(pipeline_status, [this, polls]() -> std::uint32_t {
        // Reads made before the clear request return the stored value, so the status line and
        // overflow check still see 1.
        if (card->model.get(overflow_clear) != 1) return card->model.get(pipeline_status);
        switch ((*polls)++) {
            case 0:
                // Moves the fake clock 600 ms forward inside the first poll, past the limit of a
                // little over 500 ms; the next poll therefore comes after the deadline.
                fake_clock::advance(600ms);
                return 1;
            case 1:
                return 1;  // the wait line's read of the same poll
            default:
                // Later reads also store 0 in the model, so the final status line reports a
                // cleared pipeline.
                card->model.set(pipeline_status, 0);
                return 0;
        }
    });
    auto device = open_device(false);
    EXPECT_EQ(count("Overflow detected, clearing... wait ... 1 0 0"), 1u);
    EXPECT_THAT(fake_clock::sleeps(), ElementsAre(10ms));
    EXPECT_THAT(written_to(overflow_clear), ElementsAre(0, 1, 0));
    EXPECT_THAT(log.texts(), Not(Contains("Overflow cannot be cleared, rebooting...")));
    EXPECT_THAT(card->boots(), IsEmpty());
    EXPECT_EQ(log.texts().back(), "Pipeline status 0 running 0 buffer 0");
}

TEST_F(StartUp, OverflowThatNeverClearsRebootsIntoTheRunningMode) {
    // rhs is the mode the recovery reboot must return to, which the status check at the end
    // confirms.
    card->show_current("rhs");
    card->model.set(pipeline_status, 1);
    auto device = open_device(false);

    // A single boot, and after it the device answers get_status with the rhs mode.
    EXPECT_THAT(card->boots(), ElementsAre(0x700000u));
    EXPECT_EQ(count("Overflow detected, clearing... wait ... 1 0 0"), 52u)
        << "every 10 ms for a little over 500 ms, the last poll made after the deadline";
    EXPECT_THAT(log.lines(), Contains(LogLine{warn, "Overflow cannot be cleared, rebooting..."}));
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Reboot finished\n"}));
    EXPECT_EQ(log.lines().back(), (LogLine{info, "Reboot result: Success"}));
    EXPECT_THAT(written_to(overflow_clear), ElementsAre(0, 1, 0))
        << "1 stays until the reboot, the new image starts at 0";
    // get_status returns an expected-like value whose error text is shown if the status cannot be
    // read.
    const auto status = device->get_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_THAT(*status, ::testing::HasSubstr(R"("Mode": "rhs")")) << "the device works on the new image";
}

TEST_F(StartUp, OverflowThatSurvivesEveryRebootEndsTheChain) {
    // The image booted at 0x300000 comes up in rhd with the overflow still set, so every recovery
    // reboot fails again. The chain stops after three reboots.
    card->image(0x300000, [](ModelCard& c) {
        c.show_current("rhd");
        c.model.set(pipeline_status, 1);
    });
    card->model.set(pipeline_status, 1);
    auto device = open_device(false);

    EXPECT_THAT(card->boots(), ElementsAre(0x300000u, 0x300000u, 0x300000u));
    EXPECT_EQ(count("Reboot result: Success"), 3u);
    EXPECT_THAT(log.lines(),
                Contains(LogLine{error, "Overflow cannot be cleared, giving up after 3 recovery reboots"}));
    EXPECT_EQ(count("Overflow cannot be cleared, rebooting..."), 3u);
}

TEST_F(StartUp, StatusUnreadableBeforeTheRecoveryReboot) {
    card->model.set(pipeline_status, 1);
    card->model.on_write(overflow_clear, [this](std::uint32_t value) {
        // Clearing offset 0 empties the status text once the clear request is written, so the
        // reboot cannot find its mode. Start-up then stops with the request still standing.
        if (value == 1) card->model.set(0, 0);  // the status text now reads empty
    });
    auto device = open_device(false);
    EXPECT_THAT(log.lines(), Contains(LogLine{error, "Cannot Get Status, cannot reboot"}));
    EXPECT_THAT(log.texts(), Not(Contains("Start reboot\n")));
    EXPECT_EQ(written_to(overflow_clear).back(), 1u) << "the clear request is left standing";
    EXPECT_THAT(card->boots(), IsEmpty());
}

TEST_F(StartUp, RecoveryRebootIntoAnUnknownModeThrows) {
    // Mode xyz is one the reboot cannot boot into: open_device throws after "Start reboot" is
    // logged and before any boot is recorded.
    card->show_current("xyz");
    card->model.set(pipeline_status, 1);
    try {
        open_device(false);
        ADD_FAILURE() << "the device opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown Boot Mode\n");
    }
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Start reboot\n"}));
    EXPECT_THAT(card->boots(), IsEmpty());
}

}  // namespace
}  // namespace plio
