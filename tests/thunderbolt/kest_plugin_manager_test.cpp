// The Thunderbolt manager through its plug-in file, loaded by the test host, on simulated
// cards in the private /dev.
#include "tests/support/failure_text.hpp"
#include "tests/support/nested_json.hpp"
#include "tests/support/small_stack.hpp"
#include "tests/thunderbolt/support/plugin_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace plio::testing {
namespace {

using namespace std::chrono_literals;
using card::Card;
using card::Firmware;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;
// Short names for the spdlog levels used when log lines are compared.
constexpr auto debug = spdlog::level::debug;
constexpr auto error = spdlog::level::err;

constexpr std::uint32_t startup_word = 0x1400;  // 0x55 once an rhd Vask card is started up

class Manager : public KestPluginTest {};

TEST_F(Manager, DescribesItselfWithItsExactTexts) {
    const std::string info =
        "{\n"
        "    \"name\":\"PLIO Thunderbolt\",\n"
        "    \"description\":\"The manager supports the latest Thunderbolt interfaces, ensuring low-latency and "
        "high-performance data transfer for advanced neuroscience research.\"\n"
        "}";
    EXPECT_EQ(manager->info(), info);
    // The length pins the exact whitespace and line breaks: 202 bytes in all.
    EXPECT_EQ(manager->info().size(), 202u);

    const std::string schema =
        "{\n"
        "    \"type\": \"object\",\n"
        "    \"properties\": {\n"
        "        \"id\": {\n"
        "            \"type\": \"integer\",\n"
        "            \"default\": 0\n"
        "        },\n"
        "        \"mode\": {\n"
        "            \"type\": \"string\",\n"
        "            \"enum\": [\"bootloader\", \"rhd\", \"rhs\", \"np\"]\n"
        "        },\n"
        "        \"skip_init\": {\n"
        "            \"type\": \"boolean\",\n"
        "            \"default\": false,\n"
        "            \"description\": \"Skip FPGA initialization\"\n"
        "        }\n"
        "    },\n"
        "    \"required\": [\"id\"]\n"
        "}";
    EXPECT_EQ(manager->get_device_options(), schema);
    EXPECT_EQ(manager->get_device_options().size(), 420u);
    // The manager reports the path of the plug-in file the host loaded it from.
    EXPECT_EQ(manager->location(), kest_plugin_file);
}

// One listing case: a test name, the numbers of the cards created in /dev, and the exact list text
// expected.
struct ListCase {
    std::string name;
    std::vector<unsigned> cards;  // their numbers in /dev
    std::string list;
};

// Printing only the name keeps failure output short, rather than dumping the whole struct.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class DeviceList : public Manager, public ::testing::WithParamInterface<ListCase> {};

// Positions, never the cards' own identifiers; listing opens nothing.
TEST_P(DeviceList, NumbersTheCardsByPosition) {
    // Cards numbered 7, 2 and 5 in /dev are listed as ids 0, 1 and 2. plugin_nodes() being 0 shows
    // that listing opened no node.
    for (unsigned number : GetParam().cards) add_card(number);
    const auto list = manager->list_devices();
    EXPECT_EQ(list, GetParam().list);
    EXPECT_TRUE(nlohmann::json::accept(list));
    EXPECT_EQ(plugin_nodes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cards, DeviceList,
                         ::testing::Values(ListCase{"None", {}, "[]"}, ListCase{"One", {4}, R"([{"id": 0}])"},
                                           ListCase{"Three", {7, 2, 5}, R"([{"id": 0},{"id": 1},{"id": 2}])"}),
                         [](const auto& info) { return info.param.name; });

// Each position opens a card of its own; the position after the last opens none.
TEST_F(Manager, EveryPositionOpensADifferentCard) {
    for (unsigned number : {7, 2, 5}) add_card(number);
    // Holds, per card, the user descriptors seen while each device is alive. Each device dies at
    // the end of its loop pass, so a count of exactly 1 everywhere means every id opened a
    // different card, once.
    std::vector<std::size_t> opened(cards.size(), 0);
    for (int id = 0; id < 3; ++id) {
        auto device = manager->create_device(R"({"id": )" + std::to_string(id) + "}");
        for (std::size_t c = 0; c < cards.size(); ++c) opened[c] += user_descriptors(*cards[c]);
    }
    EXPECT_THAT(opened, Each(1u));
    // With three cards, id 3 is past the last position; failure_of yields the text that is
    // compared here.
    EXPECT_EQ(failure_of([&] { manager->create_device(R"({"id": 3})"); }), "std::out_of_range");
    EXPECT_EQ(plugin_nodes(), 0u);
}

TEST_F(Manager, NoCardMeansNoPosition) {
    // With no card at all, even id 0 has no position.
    EXPECT_EQ(failure_of([&] { manager->create_device(R"({"id": 0})"); }), "std::out_of_range");
}

// One way of opening: the options text, the value expected at 0x1400 afterwards (0 when start-up
// is skipped), and whether the debug pipeline line is logged.
struct OpenCase {
    std::string name;
    std::string options;
    std::uint32_t startup_word;
    bool pipeline_lines;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class Opening : public Manager, public ::testing::WithParamInterface<OpenCase> {};

// Without "mode" or with the running one, the card is opened as it runs: started up unless
// told to skip, never rebooted.
TEST_P(Opening, UsesTheCardInTheModeItRuns) {
    auto& card = add_card();
    auto device = manager->create_device(GetParam().options);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(card.registers().read(startup_word), GetParam().startup_word);
    // No boot and no reboot log line: a card already running the wanted mode is used as it is.
    EXPECT_EQ(card.boots(), 0u);
    EXPECT_THAT(log.texts(), Not(Contains("Start reboot\n")));
    // In these cases the pipeline debug line appears exactly when start-up runs.
    EXPECT_EQ(log.contains(debug, "Pipeline status 0 running 0 buffer 0"), GetParam().pipeline_lines);
    const auto status = device->get_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(nlohmann::json::parse(*status).at("Mode"), "rhd");
    // A status that reads back "rhd" shows the device talks to the running image.
    EXPECT_EQ(plugin_nodes(), 3u) << "both nodes open and the window mapped";
    device.reset();
    EXPECT_EQ(plugin_nodes(), 0u);
}

// The last case shows that a member the schema does not list, such as "colour", passes validation.
INSTANTIATE_TEST_SUITE_P(
    Options, Opening,
    ::testing::Values(OpenCase{"OnlyId", R"({"id": 0})", 0x55, true},
                      OpenCase{"SkipInit", R"({"id": 0, "skip_init": true})", 0, false},
                      OpenCase{"RunningMode", R"({"id": 0, "mode": "rhd"})", 0x55, true},
                      OpenCase{"RunningModeWithoutStartUp", R"({"id": 0, "mode": "rhd", "skip_init": true})", 0, false},
                      OpenCase{"UnknownMembersPass", R"({"id": 0, "colour": "blue"})", 0x55, true}),
    [](const auto& info) { return info.param.name; });

// A real warm boot: the nodes leave /dev and come back with the rhd image, which is then
// started up through the new window.
TEST_F(Manager, OtherModeWarmBootsTheCardIntoIt) {
    // The card runs rhs, so asking for rhd forces a warm boot.
    auto& card = add_card(0, Firmware::current("rhs"));
    auto device = manager->create_device(R"({"id": 0, "mode": "rhd", "skip_init": true})");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(card.boots(), 1u);
    EXPECT_EQ(card.boot_address(), 0x300000u);
    // skip_init is true here, yet the word reads 0x55, so the card is started up after the boot
    // anyway.
    EXPECT_EQ(card.registers().read(startup_word), 0x55u);
    const auto status = device->get_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(nlohmann::json::parse(*status).at("Mode"), "rhd");
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Reboot finished\n"}));
    // The descriptors held before the boot are gone; only those of the reopened card remain.
    EXPECT_EQ(plugin_nodes(), 3u) << "only the reopened card";
}

TEST_F(Manager, UnownedManagerOpensTheCardThenThrowsBadWeakPtr) {
    auto& card = add_card();
    // A manager not owned by a shared pointer. create_device opens and starts the card, then
    // throws bad_weak_ptr.
    auto unowned = plugin.create_unowned_manager();
    const auto threads = thread_count();
    EXPECT_EQ(failure_of([&] { unowned->create_device(R"({"id": 0})"); }), "std::bad_weak_ptr");
    EXPECT_EQ(card.registers().read(startup_word), 0x55u) << "the card was opened and started up";
    const auto texts = log.texts();
    ASSERT_FALSE(texts.empty());
    // The log opens with the device's constructor and closes with its destructor, so the device
    // was destroyed on the way out.
    EXPECT_THAT(texts.front(), StartsWith("KestDevice::KestDevice "));
    EXPECT_THAT(texts.back(), StartsWith("KestDevice::~KestDevice() "));
    EXPECT_EQ(plugin_nodes(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
}

struct BadOptionsCase {
    std::string name;
    std::string options;
    std::string failure;  // the whole text, or its start when it ends in "..."
};

void PrintTo(const BadOptionsCase& c, std::ostream* out) { *out << c.name; }

class BadOptions : public Manager, public ::testing::WithParamInterface<BadOptionsCase> {};

// On a stack as small as a host's worker thread may have.
TEST_P(BadOptions, EndInTheirExceptionBeforeAnyCardIsOpened) {
    add_card();
    const auto threads = thread_count();
    // Each option text is parsed on a small stack. The million-level case must be rejected before
    // nesting can exhaust that stack.
    const auto failure =
        failure_of([&] { run_on_stack(small_stack, [&] { manager->create_device(GetParam().options); }); });
    EXPECT_THAT(failure, failure_text(GetParam().failure));
    EXPECT_EQ(plugin_nodes(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
    // An empty log and a use count of 1 show that the failure came before any device was built.
    EXPECT_THAT(log.lines(), ::testing::IsEmpty()) << "no card was opened";
    EXPECT_EQ(manager.use_count(), 1);
}

// Cases whose expected failure ends in "..." are matched by their start only.
INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    ::testing::Values(
        BadOptionsCase{"Empty", "", "Failed to parse configuration: ..."},
        BadOptionsCase{"NotJson", R"({"id": )", "Failed to parse configuration: ..."},
        BadOptionsCase{"TrailingText", R"({"id": 0} 1)", "Failed to parse configuration: ..."},
        BadOptionsCase{"NotAnObject", "[0]", "Invalid configuration: ..."},
        // The schema's default does not make up for the required member.
        BadOptionsCase{"IdMissing", R"({"mode": "rhd"})", "Invalid configuration: ..."},
        BadOptionsCase{"IdAsText", R"({"id": "0"})",
                       "Invalid configuration: At /id of \"0\" - Value type not permitted by 'type' constraint.\n"},
        BadOptionsCase{"IdWithFraction", R"({"id": 0.5})", "Invalid configuration: At /id of 0.5 - ..."},
        BadOptionsCase{"ModeInOtherCase", R"({"id": 0, "mode": "RHD"})",
                       "Invalid configuration: At /mode of \"RHD\" - Failed to match against any enum values.\n"},
        BadOptionsCase{"ModeEmpty", R"({"id": 0, "mode": ""})", "Invalid configuration: At /mode of \"\" - ..."},
        BadOptionsCase{"SkipInitAsText", R"({"id": 0, "skip_init": "yes"})",
                       "Invalid configuration: At /skip_init of \"yes\" - ..."},
        BadOptionsCase{"NegativeId", R"({"id": -1})", "std::out_of_range"},
        BadOptionsCase{"IdAfterTheLastCard", R"({"id": 1})", "std::out_of_range"},
        BadOptionsCase{"LargestId", R"({"id": 18446744073709551615})", "std::out_of_range"},
        // Options nested as deep as they may be get past validation to the card's position.
        BadOptionsCase{"NestedToTheBound", R"({"id": 1, "x": )" + nested_arrays(63) + "}", "std::out_of_range"},
        BadOptionsCase{"NestedOneLevelTooDeep", R"({"id": 0, "x": )" + nested_arrays(64) + "}",
                       "Failed to parse configuration: JSON text nested deeper than 64 levels"},
        BadOptionsCase{"NestedAMillionLevels", R"({"id": 0, "x": )" + nested_arrays(1'000'000) + "}",
                       "Failed to parse configuration: JSON text nested deeper than 64 levels"},
        BadOptionsCase{"NulAfterTheOptions", std::string(R"({"id": 0})") + '\0' + "garbage",
                       "Failed to parse configuration: NUL byte at offset 9 of the JSON text"}),
    [](const auto& info) { return info.param.name; });

// One failing step: the firmware on the card, a script that changes the card before creation (may
// be empty), the options, the expected failure text, and the error line expected in the log.
struct FailedCreationCase {
    std::string name;
    Firmware firmware;
    std::function<void(Card&)> script;
    std::string options;
    std::string failure;
    std::string error_line;  // logged by the device on the way, when not empty
};

void PrintTo(const FailedCreationCase& c, std::ostream* out) { *out << c.name; }

class FailedCreation : public Manager, public ::testing::WithParamInterface<FailedCreationCase> {};

// Whatever step fails after the card was opened, the device is destroyed on the way out.
TEST_P(FailedCreation, ThrowsTheStepsTextAndClosesTheCard) {
    const auto& c = GetParam();
    auto& card = add_card(0, c.firmware);
    // The script runs before the thread count is taken, so threads it causes are not counted as
    // the device's.
    if (c.script) c.script(card);
    const auto threads = thread_count();
    EXPECT_EQ(failure_of([&] { manager->create_device(c.options); }), c.failure);
    if (!c.error_line.empty()) {
        // The error line must appear at error level, not only somewhere in the log.
        EXPECT_THAT(log.lines(), Contains(LogLine{error, c.error_line}));
    }
    EXPECT_EQ(plugin_nodes(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
    // No node left open, no thread left running, and the manager held only by the fixture prove
    // that the half-built device was destroyed.
    EXPECT_EQ(manager.use_count(), 1);
}

// The current rhd firmware with its status text replaced, so single lines can be dropped.
Firmware with_status(const std::string& text) {
    Firmware firmware = Firmware::current("rhd");
    firmware.status = text;
    return firmware;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedCreation,
    ::testing::Values(
        FailedCreationCase{"NoDmaNode", Firmware::current("rhd"), [](Card& card) { card.remove_node(Card::Node::c2h); },
                           R"({"id": 0})", "Failed to open c2h device: No such file or directory", ""},
        FailedCreationCase{"StatusWithoutMode", with_status("Build: 2025-08-01 10:00:00\nAPI: 2\n"), nullptr,
                           R"({"id": 0})", "Cannot Get Status", ""},
        // The start-up reads the status, which has a Mode; the reply needs a version too.
        FailedCreationCase{"StatusWithoutVersion", with_status("Build: 2025-08-01 10:00:00\nMode: rhd\nAPI: 2\n"),
                           nullptr, R"({"id": 0, "mode": "rhs"})",
                           "Cannot get device status: Incomplete status information", ""},
        // The nodes come back from the warm boot without the DMA node: the reopen fails.
        FailedCreationCase{"ReopenAfterTheWarmBootFails", Firmware::current("rhs"),
                           [](Card& card) {
                               // every_pass runs on each pass of the card. Because it removes c2h
                               // only once boots() is above 0, the first open succeeds and only
                               // the reopen after the warm boot fails.
                               card.every_pass([](Card& self) {
                                   if (self.boots() > 0) self.remove_node(Card::Node::c2h);
                               });
                           },
                           R"({"id": 0, "mode": "rhd", "skip_init": true})", "PLIO Reboot Failed",
                           "Failed to open device after reboot Failed to open c2h device: No such file or directory"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace plio::testing
