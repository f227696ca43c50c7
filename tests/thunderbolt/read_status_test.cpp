/*
 * Checks how read_status turns the card's status block into a key-value map. The block is 256
 * registers at offsets 0 to 0x3FC, one character in the low byte of each, and is read after a look
 * at the legacy marker at 0x208. Text up to the first NUL is parsed line by line as key and value
 * until a blank or malformed line. Then Target is stored as Mode, Git is cut into Version, and
 * API, Date and the two clock flags are derived. Legacy firmware skips the text and yields a fixed
 * map from get_np_info, while a missing Mode or a failure reading the text gives nothing and an
 * error log line.
 */
#include "thunderbolt/read_status.hpp"

#include "platform/card/register_model.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>

namespace plio {
namespace {

using testing::LogCapture;
using testing::LogLine;
using testing::RegisterModel;
using Access = RegisterModel::Access;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Parsing stops at the empty line, so the Date line after it is never seen and Date is copied from
// Build instead.
constexpr std::string_view example =
    "Build: 2025-08-01 10:00:00\n"
    "Git: 4f2c9e1 - modified\n"
    "Target: rhd\n"
    "API: 2\n"
    "\n"
    "Date: ignored\n";

class StatusText : public ::testing::Test {
protected:
    // The whole block: `text`, then registers of 0.
    std::string load(std::string_view text) {
        // Longer text is cut to 256 characters and shorter text is padded with NULs, so the block
        // fills all 256 registers. The padded copy is returned because the error log quotes it in
        // full, and 0x208 is register 130 of this block, so short texts leave the marker at 0.
        std::string raw(text.substr(0, 256));
        raw.resize(256, '\0');
        model.load_text(0, raw);
        return raw;
    }
    // Reads the model's current registers on each call, so a test can reload text and read again.
    std::optional<StatusMap> read() { return read_status(model.device()); }

    RegisterModel model;
    // Collects the lines logged during the test so their level and text can be compared.
    LogCapture log;
};

TEST_F(StatusText, ParsesTheExampleUpToTheEmptyLine) {
    load(example);
    auto map = read();
    ASSERT_TRUE(map);
    // Target becomes Mode and Git is cut before " -" into Version. The internal-clock flag is true
    // because the build sorts after 2025-07-03 13:02:47, the SyncLink flag is true because an API
    // line was seen, and Date copies Build.
    EXPECT_THAT(*map,
                UnorderedElementsAre(Pair("Build", "2025-08-01 10:00:00"), Pair("Version", "4f2c9e1"),
                                     Pair("Mode", "rhd"), Pair("API", "2"), Pair("internal_clock_timestamp", "true"),
                                     Pair("synclink_clock_timestamp", "true"), Pair("Date", "2025-08-01 10:00:00")));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(StatusText, ReadsTheLegacyMarkerThenEachStatusRegisterOnceInOrder) {
    load(example);
    read();
    auto accesses = model.log();
    // One read of the marker plus one per status register: 1 + 256 = 257.
    ASSERT_EQ(accesses.size(), 257u);
    // Register 130 lies in the example's NUL padding, so the marker reads 0 and the text path is
    // taken.
    EXPECT_EQ(accesses[0], Access::read(0x208, 0));
    for (std::uint32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(accesses[i + 1].kind, RegisterModel::Kind::read);
        EXPECT_EQ(accesses[i + 1].offset, 4 * i);
    }
}

TEST_F(StatusText, WithoutApiLineApiIsZeroAndNoSyncLink) {
    load("Build: 2025-08-01 10:00:00\nGit: 4f2c9e1 - modified\nTarget: rhd\n\nDate: ignored\n");
    auto map = read();
    ASSERT_TRUE(map);
    // API defaults to "0" and, with no API line, the SyncLink flag is false, while the
    // internal-clock flag still follows the build stamp.
    EXPECT_EQ(map->at("API"), "0");
    EXPECT_EQ(map->at("synclink_clock_timestamp"), "false");
    EXPECT_EQ(map->at("internal_clock_timestamp"), "true");
}

TEST_F(StatusText, WithoutModeNothingIsReturnedAndTheRawBlockIsLogged) {
    // Target comes after the blank line and is never parsed, so there is no Mode; the log quotes
    // all 256 raw characters, NULs included.
    auto raw = load("Build: 2025-08-01 10:00:00\nGit: 4f2c9e1 - modified\nAPI: 2\n\nTarget: rhd\n");
    EXPECT_FALSE(read());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "Status does not contain Mode: " + raw}));
}

TEST_F(StatusText, EmptyTextLogsAllRawCharactersBehindTheFirstNul) {
    // The first character is NUL, so the parsed text is empty even though the block still holds a
    // Target line.
    auto raw = load(std::string_view("\0Target: rhd\n", 13));
    EXPECT_FALSE(read());
    ASSERT_EQ(raw.size(), 256u);
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "Status does not contain Mode: " + raw}));
}

TEST_F(StatusText, ParsesAllCharactersWhenTheBlockHoldsNoNul) {
    // 5 + 239 + 12 = 256 characters, so no NUL remains and the last line is parsed to the very end
    // of the block.
    std::string text = "Pad: " + std::string(239, 'x') + "\nTarget: rhs";
    ASSERT_EQ(text.size(), 256u);
    load(text);
    auto map = read();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("Mode"), "rhs");
    EXPECT_EQ(map->at("Pad"), std::string(239, 'x'));
}

TEST_F(StatusText, UsesOnlyTheLowByteOfEachRegister) {
    auto raw = load(example);
    // Each register keeps its character in the low byte but carries 0xABCD in the bytes above,
    // which the parser must drop.
    for (std::uint32_t i = 0; i < 256; ++i) model.set(4 * i, 0xABCD00u | static_cast<unsigned char>(raw[i]));
    model.set(0x154, 0x4100);  // the terminating NUL, with a character above it
    // 0x154 / 4 = 85, the example's length, so the text ends there only if the byte above the NUL
    // is ignored.
    auto map = read();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("Mode"), "rhd");
    EXPECT_EQ(map->at("Date"), "2025-08-01 10:00:00");
}

struct LineCase {
    const char* name;
    std::string text;
    std::string key;
    std::optional<std::string> value;  // nothing: the key is absent
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineRules : public StatusText, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineRules, StoreWhatTheTextSays) {
    auto& c = GetParam();
    load(c.text);
    auto map = read();
    ASSERT_TRUE(map);
    if (c.value)
        EXPECT_EQ(map->contains(c.key) ? map->at(c.key) : "<absent>", *c.value);
    else
        EXPECT_FALSE(map->contains(c.key)) << map->at(c.key);
}

// A line is split at its first ": " and the key keeps any leading blank, while a line without ": "
// or of one character ends parsing. Mode and Target both set Mode, and Git, cut before its first "
// -", shares Version with a Version line; in each pair the later line wins. Carriage returns,
// control and high bytes stay in values, and the two clock flags are recomputed over any line of
// that name. Date keeps its own line or copies Build, and Build defaults to empty.
INSTANTIATE_TEST_SUITE_P(
    Status, LineRules,
    ::testing::Values(
        LineCase{"ModeLine", "Mode: bootloader", "Mode", "bootloader"},
        LineCase{"TargetLine", "Target: bootloader", "Mode", "bootloader"},
        LineCase{"LaterModeWins", "Target: bootloader\nMode: rhs", "Mode", "rhs"},
        LineCase{"LaterTargetWins", "Mode: rhs\nTarget: bootloader", "Mode", "bootloader"},
        LineCase{"TargetKeyIsRenamed", "Target: rhd", "Target", std::nullopt},
        LineCase{"GitCutBeforeBlankHyphen", "Target: rhd\nGit: 1.4.0 - dirty - x", "Version", "1.4.0"},
        LineCase{"GitHyphenWithoutBlank", "Target: rhd\nGit: 1.4.0-rc1", "Version", "1.4.0-rc1"},
        LineCase{"GitOnlyCut", "Target: rhd\nGit:  - x", "Version", ""},
        LineCase{"GitKeyIsRenamed", "Target: rhd\nGit: 1", "Git", std::nullopt},
        LineCase{"GitAfterVersionWins", "Target: rhd\nVersion: 2\nGit: 3 - y", "Version", "3"},
        LineCase{"VersionAfterGitWins", "Target: rhd\nGit: 3 - y\nVersion: 2", "Version", "2"},
        LineCase{"VersionKeptWhole", "Target: rhd\nVersion: 2 - y", "Version", "2 - y"},
        LineCase{"NoVersionLine", "Target: rhd", "Version", std::nullopt},
        LineCase{"NoBlankAfterColonStops", "Target: rhd\nBuild:2025-08-01\nAPI: 3", "API", "0"},
        LineCase{"NoColonStops", "Target: rhd\nBuild 2025-08-01\nAPI: 3", "API", "0"},
        LineCase{"OneCharacterLineStops", "Target: rhd\nx\nAPI: 3", "API", "0"},
        LineCase{"BlankBeforeKeyKept", "Target: rhd\n Build: 2025-08-01", " Build", "2025-08-01"},
        LineCase{"BlankBeforeKeyIsNoBuild", "Target: rhd\n Build: 2025-08-01", "Build", ""},
        LineCase{"BlankBeforeColonIsNoBuild", "Target: rhd\nBuild : 2025-08-01", "Build", ""},
        LineCase{"ValueKeepsLaterSeparators", "Target: rhd\nkey: a: b", "key", "a: b"},
        LineCase{"EmptyValue", "Target: rhd\nBuild: ", "Build", ""},
        LineCase{"CarriageReturnStays", "Target: rhd\r\nAPI: 1", "Mode", "rhd\r"},
        LineCase{"ControlAndHighBytesStay", "Target: r\x01\xE9", "Mode", "r\x01\xE9"},
        LineCase{"ApiZeroCountsAsApiLine", "Target: rhd\nAPI: 0", "synclink_clock_timestamp", "true"},
        LineCase{"SyncLinkLineOverwritten", "Target: rhd\nsynclink_clock_timestamp: true", "synclink_clock_timestamp",
                 "false"},
        LineCase{"InternalClockLineOverwritten", "Target: rhd\nBuild: 2025-01-01\ninternal_clock_timestamp: true",
                 "internal_clock_timestamp", "false"},
        LineCase{"DateLineKept", "Target: rhd\nBuild: 2025-08-01\nDate: 2025-08-02", "Date", "2025-08-02"},
        LineCase{"DateCopiesBuild", "Target: rhd\nBuild: 2025-08-01", "Date", "2025-08-01"},
        LineCase{"NoBuildLine", "Target: rhd", "Build", ""}, LineCase{"NoBuildLineNoDate", "Target: rhd", "Date", ""},
        LineCase{"OtherKeysKept", "Target: rhd\nBoard: 7", "Board", "7"}),
    [](auto& info) { return info.param.name; });

// A build stamp and the internal-clock flag expected for it.
struct BuildCase {
    const char* name;
    std::string build;
    const char* internal;
};

void PrintTo(const BuildCase& c, std::ostream* out) { *out << c.name; }

class BuildStamp : public StatusText, public ::testing::WithParamInterface<BuildCase> {};

// The flag is true only when Build sorts after 2025-07-03 13:02:47 character by character. Equal
// stamps and proper prefixes give false, a longer string with that prefix gives true, and "3" wins
// at the first character.
TEST_P(BuildStamp, InternalClockOnlyAfterTheFirstBuildWithIt) {
    auto& c = GetParam();
    load("Target: rhd\nBuild: " + c.build + "\n");
    auto map = read();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("internal_clock_timestamp"), c.internal);
}

INSTANTIATE_TEST_SUITE_P(Status, BuildStamp,
                         ::testing::Values(BuildCase{"SameStamp", "2025-07-03 13:02:47", "false"},
                                           BuildCase{"OneSecondLater", "2025-07-03 13:02:48", "true"},
                                           BuildCase{"LongerWithSuffix", "2025-07-03 13:02:47 x", "true"},
                                           BuildCase{"FractionalSeconds", "2025-07-03 13:02:47.5", "true"},
                                           BuildCase{"Earlier", "2025-06-30 23:59:59", "false"},
                                           BuildCase{"ProperPrefix", "2025-07-03", "false"},
                                           BuildCase{"Empty", "", "false"}, BuildCase{"LaterYear", "3", "true"},
                                           // Bytes from 0x80 on count as negative.
                                           BuildCase{"HighByteIsLess", "2025-07-03 13:02:4\x80", "false"},
                                           BuildCase{"DeleteIsMore", "2025-07-03 13:02:4\x7f", "true"}),
                         [](auto& info) { return info.param.name; });

TEST_F(StatusText, LegacyFirmwareGivesTheFixedMapWithoutReadingTheText) {
    load(example);
    // A high half of 0x4E50 selects the legacy path, and the 0x008 word encodes 2024-04-15
    // 09:30:05.
    model.set(0x208, 0x4E500A51);
    model.set(0x008, 15u << 27 | 4u << 23 | 24u << 17 | 9u << 12 | 30u << 6 | 5u);
    model.set(0x1600, 9);
    auto map = read();
    ASSERT_TRUE(map);
    // Build, Version and Date all take the decoded build time, Mode is np, API is 0 and both clock
    // flags are false; the serial number read from 0x1600 is not in the map.
    EXPECT_THAT(*map, UnorderedElementsAre(Pair("Build", "2024-04-15 09:30:05"), Pair("Version", "2024-04-15 09:30:05"),
                                           Pair("Date", "2024-04-15 09:30:05"), Pair("Mode", "np"), Pair("API", "0"),
                                           Pair("internal_clock_timestamp", "false"),
                                           Pair("synclink_clock_timestamp", "false")));
    EXPECT_EQ(model.log().size(), 3u);  // identity, build time, serial number
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::warn,
                                                 "Legacy Neuropixels firmware detected, please update the firmware."}));
}

TEST_F(StatusText, FailureWhileReadingTheTextIsLoggedAndGivesNothing) {
    load(example);
    // 0x100 is register 64 of the text; the exception thrown there is turned into an error log
    // line and no result.
    model.on_read(0x100, []() -> std::uint32_t { throw std::runtime_error("bus fault"); });
    EXPECT_FALSE(read());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{spdlog::level::err, "Cannot Get Status: bus fault"}));
}

TEST_F(StatusText, FailureWhileLookingForTheLegacyFirmwareReachesTheCaller) {
    model.on_read(0x208, []() -> std::uint32_t { throw std::runtime_error("bus fault"); });
    // The marker read lies outside that handling, so its exception reaches the caller.
    EXPECT_THROW(read(), std::runtime_error);
}

TEST_F(StatusText, EveryCallReadsTheCardAfresh) {
    // The second load changes the registers and the second call sees the new Mode, so nothing is
    // kept between calls.
    load("Target: rhd\n");
    EXPECT_EQ(read()->at("Mode"), "rhd");
    load("Target: bootloader\n");
    EXPECT_EQ(read()->at("Mode"), "bootloader");
}

// Random blocks, rich in the characters that steer the parser, never break it, and whatever
// it returns holds the keys that its callers look up without testing.
TEST_F(StatusText, RandomBlocksNeverBreakTheParser) {
    // Keys the parser treats specially, the separators it splits on, line ends, NUL, high bytes,
    // quoting characters, and the stamp the internal-clock flag is compared with.
    const std::vector<std::string> pieces = {"Target: ",
                                             "Mode: ",
                                             "Git: ",
                                             "Build: ",
                                             "API: ",
                                             "Version: ",
                                             "Date: ",
                                             ": ",
                                             " -",
                                             "\n",
                                             "\r",
                                             std::string(1, '\0'),
                                             "\x80",
                                             "\xFF",
                                             "\"",
                                             "\\",
                                             "2025-07-03 13:02:47"};
    // The fixed seed makes every run produce the same 2000 blocks, so a failing round repeats.
    std::mt19937 random(20250703);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        while (text.size() < 256) {
            // One step in three appends a single random byte and the rest append a whole piece;
            // the text overshoots 256 and is cut back.
            if (random() % 3 == 0)
                text += static_cast<char>(random());
            else
                text += pieces[random() % pieces.size()];
        }
        text.resize(256);
        for (std::uint32_t i = 0; i < 256; ++i)
            model.set(4 * i, (random() & 0xFFFFFF00u) | static_cast<unsigned char>(text[i]));
        // 0x208 is register 130 of the text: its low 16 bits are kept and the high half is
        // cleared, or set to the legacy marker every 50th round (40 of 2000), so that path is
        // exercised too.
        model.set(0x208, (model.get(0x208) & 0xFFFF) | (round % 50 == 0 ? 0x4E500000u : 0));
        // Clears lines logged by earlier rounds before this round's read.
        log.clear();
        auto map = read();
        // A missing result is allowed, e.g. when no Mode line survives; only a returned map is
        // checked.
        if (!map) continue;
        for (auto key : {"Build", "Mode", "API", "Date", "internal_clock_timestamp", "synclink_clock_timestamp"})
            EXPECT_TRUE(map->contains(key)) << key;
    }
}

}  // namespace
}  // namespace plio
