/*
 * Tests KestDevice against a Card started in the private /dev: warm boots into each firmware
 * image, start-up with a running pipeline, a filled FIFO or an overflow, and the faults that make
 * a reboot fail. Each test builds the card through start_card before opening a device, then checks
 * register reads, boot counts and addresses, and the captured log lines. CardFault runs one fault
 * case per instance and reads the reboot's return, which is 0 where the fault lies in start-up and
 * 1 where it hits the warm boot.
 */
#include "thunderbolt/kest_device.hpp"

#include "platform/card/card.hpp"
#include "platform/card/private_dev_gtest.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace plio {
namespace {

using namespace std::chrono_literals;
using card::Card;
using card::Firmware;
using ::testing::Contains;
using testing::LogLine;
using ::testing::Not;
namespace fake_clock = testing::fake_clock;
using namespace testing::levels;

// Card 0 in the private /dev. The device waits by the test clock, whose sleeps also pass in
// real time at a tenth of their length, so that the card's firmware moves on meanwhile.
class CardDevice : public card::testing::PrivateDevTest {
protected:
    void SetUp() override {
        PrivateDevTest::SetUp();
        // A skip or fatal failure in the base SetUp ends set-up here, and gtest then skips the
        // test body.
        if (IsSkipped() || HasFatalFailure()) return;
        fake_clock::reset();
        fake_clock::sleep_really(10);
    }

    // Emplace lets a test choose the firmware before the card exists; the default is the current
    // rhd image.
    void start_card(Firmware firmware = Firmware::current("rhd")) { card.emplace(0, std::move(firmware)); }

    // Returns the Mode field of the status JSON, or the status error prefixed with "no status: ",
    // so a failed status shows up as an unequal string in EXPECT_EQ instead of a throw.
    std::string mode(KestDevice& device) const {
        const auto status = device.get_status();
        if (!status) return "no status: " + status.error();
        return nlohmann::json::parse(*status).at("Mode");
    }

    testing::LogCapture log;
    std::optional<Card> card;
};

// Reboots through rhs, bootloader, np and back to rhd, so the boot count rises by one each time,
// the last boot address is rhd's 0x300000, and 0x1400 reads 0x55 again.
TEST_F(CardDevice, WarmBootsIntoEveryImage) {
    start_card();
    KestDevice device(card->id(), false);
    EXPECT_EQ(mode(device), "rhd");
    EXPECT_EQ(card->registers().read(0x1400), 0x55u);

    unsigned boots = 0;
    for (const char* next : {"rhs", "bootloader", "np", "rhd"}) {
        ASSERT_EQ(device.reboot(next), 0) << next;
        EXPECT_EQ(card->boots(), ++boots);
        EXPECT_EQ(mode(device), next);
    }
    EXPECT_EQ(card->boot_address(), 0x300000u);
    EXPECT_EQ(card->registers().read(0x1400), 0x55u) << "the rhd image was started up through the new window";
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Device closed"}));
}

// A flash image placed at 0x700000 with model Eko shows that the reboot starts what the flash
// holds: the info then reports Eko, and 0x1400 reads 0xFF.
TEST_F(CardDevice, WarmBootIntoTheImageThatTheFlashHolds) {
    start_card();
    Firmware eko = Firmware::current("rhs");
    eko.model = "Eko";
    card->flash_image(0x700000, eko);
    KestDevice device(card->id(), false);
    ASSERT_EQ(device.reboot("rhs"), 0);
    EXPECT_EQ(card->registers().read(0x1400), 0xFFu);
    const auto information = device.get_info();
    ASSERT_TRUE(information) << information.error();
    EXPECT_EQ(nlohmann::json::parse(*information).at("PLIO Model"), "Eko");
}

// The legacy np firmware shows np_mode as trigger 0x40 returning 1; after the reboot into rhs at
// 0x700000, that trigger returns 0.
TEST_F(CardDevice, LegacyFirmwareWarmBootsThroughItsConfigurationPort) {
    start_card(Firmware::legacy_neuropixels());
    KestDevice device(card->id(), false);
    EXPECT_EQ(mode(device), "np");
    EXPECT_EQ(device.trigger(0x40, 0), 1u) << "np_mode";
    ASSERT_EQ(device.reboot("rhs"), 0);
    EXPECT_EQ(card->boot_address(), 0x700000u);
    EXPECT_EQ(mode(device), "rhs");
    EXPECT_EQ(device.trigger(0x40, 0), 0u);
}

// A pipeline running for 20 ms stops within the device's wait, so start-up logs that it was
// running and not the timeout, and bit 0 of 0x14A0 ends clear.
TEST_F(CardDevice, StartUpWaitsForTheRunningPipeline) {
    start_card();
    card->run_pipeline(20ms);
    KestDevice device(card->id(), false);
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "pipeline was running"}));
    EXPECT_THAT(log.texts(), Not(Contains("Timeout waiting for the pipeline to stop")));
    EXPECT_EQ(card->registers().read(0x14A0) & 1, 0u);
}

// The 10000 words are cleared during start-up; the 5000 produced afterwards are exactly what read
// reports, so nothing from before survives.
TEST_F(CardDevice, StartUpEmptiesTheFifo) {
    start_card();
    card->produce(10000);
    ASSERT_TRUE(card->settle());
    KestDevice device(card->id(), false);
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Pipeline status 0 running 0 buffer 10000"}));
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Pipeline Clearing"}));
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Pipeline status 0 running 0 buffer 0"}));

    card->produce(5000);
    ASSERT_TRUE(card->settle());
    EXPECT_EQ(device.read(0xA0, 0, nullptr), 5000u);
}

// With a clearable overflow, start-up clears bit 0 of 0x1410 and does not reboot.
TEST_F(CardDevice, OverflowClearsOnRequest) {
    start_card();
    card->raise_overflow(true);
    KestDevice device(card->id(), false);
    EXPECT_THAT(log.lines(), Contains(LogLine{warn, "Overflow detected, clearing..."}));
    EXPECT_THAT(log.texts(), Not(Contains("Overflow cannot be cleared, rebooting...")));
    EXPECT_EQ(card->registers().read(0x1410) & 1, 0u);
    EXPECT_EQ(card->boots(), 0u);
}

// An overflow that never clears makes start-up reboot once into the firmware's own mode, rhs at
// 0x700000, with the reboot result as the last log line.
TEST_F(CardDevice, OverflowThatNeverClearsRebootsTheCardIntoItsMode) {
    start_card(Firmware::current("rhs"));
    card->raise_overflow(false);
    KestDevice device(card->id(), false);
    EXPECT_EQ(card->boots(), 1u);
    EXPECT_EQ(card->boot_address(), 0x700000u);
    EXPECT_EQ(log.lines().back(), (LogLine{info, "Reboot result: Success"}));
    EXPECT_EQ(mode(device), "rhs");
}

// line is the error expected in the log; reboots true means the reboot in the test is expected to
// return 0, false that it returns 1.
struct FaultCase {
    const char* name;
    std::function<void(Card&)> fault;
    std::string line;
    bool reboots;  // the fault lies in start-up, not in the warm boot
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Faults that the device bounds; its sleeps pass at a hundredth of their length.
class CardFault : public CardDevice, public ::testing::WithParamInterface<FaultCase> {};

// The fault goes on the card after the device is opened, so only fpga_init and the reboot into rhs
// meet it.
TEST_P(CardFault, EndsWithItsLine) {
    const auto& c = GetParam();
    fake_clock::sleep_really(100);
    start_card();
    KestDevice device(card->id(), true);
    c.fault(*card);
    device.fpga_init();
    const int rebooted = device.reboot("rhs");
    EXPECT_THAT(log.lines(), Contains(LogLine{error, c.line}));
    // Pipeline faults hit start-up only, so the reboot still returns 0; boot faults make it return
    // 1.
    EXPECT_EQ(rebooted, c.reboots ? 0 : 1);
}

// The last lambda turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Faults, CardFault,
    ::testing::Values(FaultCase{"PipelineNeverStops", [](Card& card) { card.run_pipeline(std::nullopt); },
                                "Timeout waiting for the pipeline to stop", true},
                      FaultCase{"IcapNeverDone", [](Card& card) { card.fail_boots(Card::BootFault::icap_never_done); },
                                "Timeout waiting for icap_done", false},
                      FaultCase{"NodesStay", [](Card& card) { card.fail_boots(Card::BootFault::nodes_stay); },
                                "Timeout closing device", false},
                      FaultCase{"NodesNeverReturn",
                                [](Card& card) { card.fail_boots(Card::BootFault::nodes_never_return); },
                                "Timeout open device", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plio
