/*
 * Tests KestDevice::reboot against a ModelCard whose register model logs every access and whose
 * test clock records every sleep. Successful boots are checked by the exact ICAP access sequence,
 * by the sleeps taken while the device nodes leave and return, and by the start-up of the new
 * image. Failures are checked by which timeout ends the wait, whether the card stays open, and the
 * last log line. A device whose reboot failed after closing the card must fail each operation
 * without touching the card, and a reboot is refused while a read stream exists, including when
 * that stream is released on another thread.
 */
#include "thunderbolt/kest_device.hpp"

#include "tests/support/fake_clock.hpp"
#include "tests/thunderbolt/support/model_device.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace plio {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogLine;
using testing::ModelCard;
using testing::ModelDeviceTest;
using ::testing::Not;
using Access = testing::RegisterModel::Access;
using BootFault = ModelCard::BootFault;
namespace fake_clock = testing::fake_clock;
using namespace testing::levels;

// Keeps only accesses in the window 0x400 to 0x40C, so start-up traffic at other offsets does not
// disturb the sequence checks.
std::vector<Access> icap_accesses(const std::vector<Access>& log) {
    std::vector<Access> found;
    std::ranges::copy_if(log, std::back_inserter(found),
                         [](const Access& a) { return a.offset >= 0x400 && a.offset <= 0x40C; });
    return found;
}

// The accesses a boot of `image` is expected to make in that window, in order: 0x10 to 0x400, the
// address to 0x404, a 1 then a 0 on 0x408 around a read of 0x40C that returns 1, then 0x4 to
// 0x400, 0xF to 0x404 and a final 1 on 0x408.
std::vector<Access> icap_boot(std::uint32_t image) {
    return {Access::write(0x400, 0x10), Access::write(0x404, image), Access::write(0x408, 1),
            Access::read(0x40C, 1),     Access::write(0x408, 0),     Access::write(0x400, 0x4),
            Access::write(0x404, 0xF),  Access::write(0x408, 1)};
}

// Builds the expected sleep list for `times` polls of the same length.
std::vector<std::chrono::nanoseconds> repeated(std::chrono::nanoseconds sleep, std::size_t times) {
    return std::vector<std::chrono::nanoseconds>(times, sleep);
}

// A device on card 0 running the rhd firmware, opened with start-up; logs start empty.
class Reboot : public ModelDeviceTest {
protected:
    void SetUp() override {
        ModelDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device = open_device(false);
        // Forgetting after the open makes the access and log checks cover only what each test does
        // afterwards.
        forget();
    }

    // Opened with false, so its start-up ran; tests that need a skipped start-up open a second
    // device and reset this one.
    std::unique_ptr<KestDevice> device;
};

// image is the flash address the mode boots from; np_mode_after tells whether trigger 0x40 should
// read 1 once the new image's record is taken.
struct ModeCase {
    const char* mode;
    std::uint32_t image;
    bool np_mode_after;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.mode; }

class RebootInto : public Reboot, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RebootInto, WritesTheImageAddressAndReopensTheCard) {
    const auto& c = GetParam();
    EXPECT_EQ(device->reboot(c.mode), 0);

    EXPECT_THAT(card->boots(), ElementsAre(c.image));
    const auto accesses = card->model.log();
    // The legacy probe plus the eight window accesses must all be there before front() and the
    // filtered comparison mean anything.
    ASSERT_GE(accesses.size(), 9u);
    EXPECT_EQ(accesses.front(), Access::read(0x208, 0)) << "first: is this the legacy firmware?";
    EXPECT_THAT(icap_accesses(accesses), ElementsAreArray(icap_boot(c.image)));
    // The nodes leave at once and come back a second later: 11 polls, then the settle time.
    auto expected = repeated(100ms, 11);
    expected.push_back(500ms);
    EXPECT_THAT(fake_clock::sleeps(), ElementsAreArray(expected));
    const auto texts = log.texts();
    EXPECT_EQ(texts.front(), "Start reboot\n");
    EXPECT_EQ(texts.back(), "Reboot finished\n");
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Device closed"}));
    EXPECT_EQ(device->trigger(0x40, 0) == 1, c.np_mode_after) << "the new record decides np_mode afresh";
}

// Addresses step by 0x400000, from the bootloader at 0 to np at 0xB00000; only np leaves np_mode
// set.
INSTANTIATE_TEST_SUITE_P(Modes, RebootInto,
                         ::testing::Values(ModeCase{"bootloader", 0x000000, false}, ModeCase{"rhd", 0x300000, false},
                                           ModeCase{"rhs", 0x700000, false}, ModeCase{"np", 0xB00000, true}),
                         [](const auto& info) { return std::string(info.param.mode); });

// A reboot into rhs also runs the new image's start-up: 0xFF goes to 0x1400, and the empty
// pipeline status line is logged twice.
TEST_F(Reboot, ReopenedCardIsStartedUp) {
    EXPECT_EQ(device->reboot("rhs"), 0);
    EXPECT_THAT(writes(), Contains(Access::write(0x1400, 0xFF))) << "Vask in rhs mode";
    EXPECT_EQ(count("Pipeline status 0 running 0 buffer 0"), 2u);
}

// The skipping device never started the card itself, yet the rhd image it reboots into is still
// started, writing 0x55 to 0x1400; resetting the default device and forgetting leave only this
// device's accesses in the log.
TEST_F(Reboot, SkippedStartUpStillStartsTheRebootedCard) {
    auto skipping = open_device(true);
    device.reset();
    forget();
    EXPECT_EQ(skipping->reboot("rhd"), 0);
    EXPECT_THAT(writes(), Contains(Access::write(0x1400, 0x55)));
}

// Case differences, an empty string, a prefix and a trailing space are each refused before any
// register access, with only the start line logged.
TEST_F(Reboot, UnknownModeIsRefusedBeforeAnyAccess) {
    for (const char* mode : {"RHD", "", "rh", "bootloader "}) {
        forget();
        try {
            device->reboot(mode);
            ADD_FAILURE() << "rebooted into '" << mode << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown Boot Mode\n");
        }
        EXPECT_THAT(card->model.log(), IsEmpty()) << mode;
        EXPECT_THAT(log.lines(), ElementsAre(LogLine{debug, "Start reboot\n"})) << mode;
    }
    // Setting 0x1498 and reading it back through get_register(0x20) shows the card is still open
    // after the refusals.
    card->model.set(0x1498, 3);
    EXPECT_EQ(device->get_register(0x20), 3u) << "the card stays open";
    EXPECT_THAT(card->boots(), IsEmpty());
}

// Two scripted zero reads of 0x40C give two wait messages at trace level, each followed by a 100
// ms sleep, before the model's own value completes the boot.
TEST_F(Reboot, IcapDoneIsPolledEvery100Milliseconds) {
    card->model.script_reads(0x40C, {0, 0});
    EXPECT_EQ(device->reboot("rhd"), 0);
    EXPECT_EQ(count("Waiting for icap_done\n"), 2u);
    EXPECT_THAT(log.lines(), Contains(LogLine{trace, "Waiting for icap_done\n"}));
    const auto sleeps = fake_clock::sleeps();
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_THAT(std::vector(sleeps.begin(), sleeps.begin() + 2), Each(100ms));
}

// With icap_done never set, the sequence stops after 0x408 is cleared; 11 sleeps of 100 ms pass, a
// twelfth read comes after the deadline, and then the timeout is logged without closing the card.
TEST_F(Reboot, IcapThatNeverCompletesFailsWithTheCardStillOpen) {
    card->fail_boots(BootFault::icap_never_done);
    EXPECT_EQ(device->reboot("rhs"), 1);
    EXPECT_THAT(icap_accesses(writes()), ElementsAre(Access::write(0x400, 0x10), Access::write(0x404, 0x700000),
                                                     Access::write(0x408, 1), Access::write(0x408, 0)));
    EXPECT_EQ(count("Waiting for icap_done\n"), 12u) << "every 100 ms, the last read made after the deadline";
    EXPECT_THAT(fake_clock::sleeps(), ElementsAreArray(repeated(100ms, 11)));
    EXPECT_EQ(log.lines().back(), (LogLine{error, "Timeout waiting for icap_done"}));
    EXPECT_THAT(log.texts(), Not(Contains("Device closed")));
    card->model.set(0x1498, 3);
    EXPECT_EQ(device->get_register(0x20), 3u) << "nothing was closed";
}

// The first read of icap_done finds it clear and the thread is then held up past the limit;
// the next read, made after the deadline, finds it set: the boot goes on.
TEST_F(Reboot, IcapDoneOnTheReadAfterTheDeadlineCompletesTheBoot) {
    // Shared, so the handler copy held by the model counts the same reads that the test checks.
    auto reads = std::make_shared<int>(0);
    // The first read moves the test clock 1.5 s ahead, past the wait's limit, and returns 0; later
    // reads return the model's value.
    card->model.on_read(0x40C, [this, reads]() -> std::uint32_t {
        if ((*reads)++ > 0) return card->model.get(0x40C);
        fake_clock::advance(1500ms);
        return 0;
    });
    EXPECT_EQ(device->reboot("rhs"), 0);
    // One wait message and no timeout: the read after the deadline decides the outcome, not the
    // clock alone.
    EXPECT_EQ(*reads, 2);
    EXPECT_EQ(count("Waiting for icap_done\n"), 1u);
    EXPECT_THAT(log.texts(), Not(Contains("Timeout waiting for icap_done")));
    EXPECT_THAT(card->boots(), ElementsAre(0x700000u));
    EXPECT_EQ(log.texts().back(), "Reboot finished\n");
}

// A fresh device is opened after show_legacy; its reboot writes the configuration words to 0x1500
// with the boot address 0x300000 among them, ends with 0x150C, and never touches the ICAP window.
TEST_F(Reboot, LegacyFirmwareBootsThroughTheConfigurationPort) {
    card->show_legacy();
    auto legacy = open_device(false);
    device.reset();
    forget();
    EXPECT_EQ(legacy->reboot("rhd"), 0);

    std::vector<Access> port;
    // Only writes from 0x1500 to 0x1510 make up the port sequence.
    std::ranges::copy_if(writes(), std::back_inserter(port),
                         [](const Access& a) { return a.offset >= 0x1500 && a.offset <= 0x1510; });
    EXPECT_THAT(port,
                ElementsAre(Access::write(0x1500, 0xFFFFFFFF), Access::write(0x1500, 0xAA995566),
                            Access::write(0x1500, 0x20000000), Access::write(0x1500, 0x30020001),
                            Access::write(0x1500, 0x300000), Access::write(0x1500, 0x30008001),
                            Access::write(0x1500, 0xF), Access::write(0x1500, 0x20000000), Access::write(0x150C, 1)));
    EXPECT_THAT(icap_accesses(card->model.log()), IsEmpty());
    EXPECT_THAT(card->boots(), ElementsAre(0x300000u));
    auto expected = repeated(100ms, 11);
    expected.push_back(500ms);
    EXPECT_THAT(fake_clock::sleeps(), ElementsAreArray(expected)) << "the same waits as through the ICAP";
    EXPECT_EQ(legacy->trigger(0x40, 0), 0) << "the rhd image runs: np_mode is gone";
}

// Nodes that never leave are polled every 10 ms: 1001 sleeps, one more than the 1000 that fit in
// ten seconds.
TEST_F(Reboot, NodesThatNeverLeaveEndTheWaitAfterTenSeconds) {
    card->fail_boots(BootFault::nodes_stay);
    EXPECT_EQ(device->reboot("rhd"), 1);
    EXPECT_THAT(fake_clock::sleeps(), ElementsAreArray(repeated(10ms, 1001)));
    EXPECT_EQ(log.lines().back(), (LogLine{error, "Timeout closing device"}));
}

// The card is closed first, then the return of its nodes is polled every 100 ms: 601 sleeps, one
// past the 600 that make sixty seconds.
TEST_F(Reboot, NodesThatNeverReturnEndTheWaitAfterSixtySeconds) {
    card->fail_boots(BootFault::nodes_never_return);
    EXPECT_EQ(device->reboot("rhd"), 1);
    EXPECT_THAT(fake_clock::sleeps(), ElementsAreArray(repeated(100ms, 601)));
    EXPECT_THAT(log.lines(), Contains(LogLine{debug, "Device closed"}));
    EXPECT_EQ(log.lines().back(), (LogLine{error, "Timeout open device"}));
}

// When the c2h node stays away, the reopen error text is appended to the logged failure.
TEST_F(Reboot, ReopenFailureIsReported) {
    card->fail_boots(BootFault::c2h_stays_away);
    EXPECT_EQ(device->reboot("rhd"), 1);
    EXPECT_EQ(
        log.lines().back(),
        (LogLine{error, "Failed to open device after reboot Failed to open c2h device: No such file or directory"}));
}

// Other cards coming and going end neither wait: only the device's own identifier counts.
TEST_F(Reboot, OnlyTheDevicesOwnIdentifierCounts) {
    // The device's own nodes never leave while card 1 stays and card 2 leaves at 3 s; the close
    // wait still times out.
    card->fail_boots(BootFault::nodes_stay);
    ModelCard staying(1);
    std::optional<ModelCard> leaving(std::in_place, 2);
    fake_clock::at(fake_clock::start() + 3s, [&] { leaving.reset(); });
    EXPECT_EQ(device->reboot("rhd"), 1);
    EXPECT_EQ(log.lines().back(), (LogLine{error, "Timeout closing device"}));

    // appear() brings the card back so a new device can open; the next boot's nodes never return,
    // and card 2, added again, leaves 3 s after the reset clock's start, so the open wait also
    // times out.
    card->fail_boots(BootFault::nodes_never_return);
    card->appear();
    auto reopened = open_device(true);
    forget();
    fake_clock::reset();
    leaving.emplace(2);
    fake_clock::at(fake_clock::start() + 3s, [&] { leaving.reset(); });
    EXPECT_EQ(reopened->reboot("rhd"), 1);
    EXPECT_EQ(log.lines().back(), (LogLine{error, "Timeout open device"}));
}

// An rhs image whose status text holds only a build line makes the reboot throw Cannot Get Status,
// and Reboot finished is never logged.
TEST_F(Reboot, FailedStartUpOfTheNewImageLeavesTheReboot) {
    card->image(0x700000, [](ModelCard& c) { c.show_status("Build: 2025-08-01 10:00:00\n"); });
    try {
        device->reboot("rhs");
        ADD_FAILURE() << "the reboot succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot Get Status");
    }
    EXPECT_THAT(log.texts(), Not(Contains("Reboot finished\n")));
}

// Bit 0 of 0x1410 set before the open sends start-up into a reboot; with the nodes never leaving,
// that reboot fails, start-up logs Failure last, and set_register then returns 1.
TEST_F(Reboot, FailedRecoveryRebootIsReportedByStartUpOnly) {
    device.reset();
    card->model.set(0x1410, 1);
    card->fail_boots(BootFault::nodes_stay);
    forget();
    auto failed = open_device(false);
    EXPECT_THAT(log.lines(), Contains(LogLine{error, "Timeout closing device"}));
    EXPECT_EQ(log.lines().back(), (LogLine{info, "Reboot result: Failure"}));
    EXPECT_EQ(failed->set_register(0, 1, 0xFFFFFFFF), 1u) << "the card was closed";
}

// A device whose reboot failed after closing the card.

struct Operation {
    const char* name;
    // Runs the operation and returns whether it gave the failure value expected of a closed
    // device.
    std::function<bool(KestDevice&)> fails;
};

void PrintTo(const Operation& c, std::ostream* out) { *out << c.name; }

class ClosedDevice : public Reboot, public ::testing::WithParamInterface<Operation> {};

// The nodes_never_return boot closes the card and then fails; appear() brings the card back, so
// any access would be logged, and none is.
TEST_P(ClosedDevice, FailsEveryOperationWithoutTouchingTheCard) {
    card->fail_boots(BootFault::nodes_never_return);
    ASSERT_EQ(device->reboot("rhd"), 1);
    card->appear();  // the card is back, but the device has let it go
    forget();

    const auto& c = GetParam();
    EXPECT_TRUE(c.fails(*device));
    EXPECT_THAT(card->model.log(), IsEmpty());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(
        lines, Contains(LogLine{error, std::string("KestDevice::") + c.name + " Device closed after a failed reboot"}));
}

// Defined at namespace scope so the write and write_flash cases can use it from lambdas that
// capture nothing.
std::array<unsigned char, 4> some_bytes{1, 2, 3, 4};

INSTANTIATE_TEST_SUITE_P(
    Operations, ClosedDevice,
    ::testing::Values(Operation{"set_register", [](KestDevice& d) { return d.set_register(0x05, 1, 0xFFFFFFFF) == 1; }},
                      Operation{"get_register", [](KestDevice& d) { return d.get_register(0x20) == 0; }},
                      Operation{"trigger", [](KestDevice& d) { return d.trigger(0x40, 1) == 1; }},
                      Operation{"write", [](KestDevice& d) { return d.write(0x81, 4, some_bytes.data()) == 0; }},
                      Operation{"read", [](KestDevice& d) { return d.read(0xA0, 0, nullptr) == 0; }},
                      Operation{"start_read_stream",
                                [](KestDevice& d) {
                                    return d.start_read_stream(
                                               0xA0, [](DataStream::Event&&) {}, 4096) == nullptr;
                                }},
                      Operation{"get_status",
                                [](KestDevice& d) {
                                    auto status = d.get_status();
                                    return !status && status.error() == "Device closed after a failed reboot";
                                }},
                      Operation{"get_info",
                                [](KestDevice& d) {
                                    auto info = d.get_info();
                                    return !info && info.error() == "Device closed after a failed reboot";
                                }},
                      Operation{"flush",
                                [](KestDevice& d) {
                                    // flush and fpga_init return nothing, so only the empty access
                                    // log and the error line show that they did nothing.
                                    d.flush(0);
                                    return true;
                                }},
                      Operation{"fpga_init",
                                [](KestDevice& d) {
                                    d.fpga_init();
                                    return true;
                                }},
                      Operation{"reboot", [](KestDevice& d) { return d.reboot("rhd") == 1; }},
                      Operation{"read_flash",
                                [](KestDevice& d) {
                                    // read_flash and write_flash throw the closed-device error
                                    // instead of returning a code; reaching return false means no
                                    // throw happened.
                                    try {
                                        d.read_flash(0, 4);
                                    } catch (const std::runtime_error& e) {
                                        return std::string(e.what()) == "Device closed after a failed reboot";
                                    }
                                    return false;
                                }},
                      Operation{"write_flash",
                                [](KestDevice& d) {
                                    try {
                                        d.write_flash(0, some_bytes);
                                    } catch (const std::runtime_error& e) {
                                        return std::string(e.what()) == "Device closed after a failed reboot";
                                    }
                                    return false;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// After a reboot that timed out waiting for the nodes to leave, the sync variants also fail
// without access: set_register_sync returns 1 and get_register_sync an engaged 0.
TEST_F(Reboot, SyncOperationsOfAClosedDeviceFail) {
    card->fail_boots(BootFault::nodes_stay);
    ASSERT_EQ(device->reboot("rhd"), 1);
    forget();
    EXPECT_EQ(device->set_register_sync(0x05, 1, 0xFFFFFFFF), 1u);
    EXPECT_EQ(device->get_register_sync(0x20), std::optional<unsigned>(0));
    EXPECT_THAT(card->model.log(), IsEmpty());
}

// A stream holds the handler record: the reboot is refused before anything is written, and
// allowed again once the stream is gone.
using RebootThreads = ModelDeviceTest;

TEST_F(RebootThreads, RefusedWhileAStreamExists) {
    card->show_legacy();
    auto device = open_device(false);
    auto stream = device->start_read_stream(
        0xA0, [](DataStream::Event&&) {}, 4096);
    forget();

    // The refusal comes before any register access and any boot; once the stream is reset, the
    // same device reboots into rhd at 0x300000.
    EXPECT_EQ(device->reboot("rhd"), 1);
    EXPECT_THAT(card->model.log(), IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{debug, "Start reboot\n"},
                                         LogLine{error, "Cannot reboot while a read stream of the device exists"}));
    EXPECT_THAT(card->boots(), IsEmpty());

    stream.reset();
    EXPECT_EQ(device->reboot("rhd"), 0);
    EXPECT_THAT(card->boots(), ElementsAre(0x300000u));
}

// One thread lets go of a running stream while another retries the reboot: the reboot that
// proceeds must come after the reader's last use of the record it closes (ThreadSanitizer
// reports it otherwise).
TEST_F(RebootThreads, ProceedsOnlyAfterAStreamReleasedOnAnotherThreadHasEnded) {
    // Refusals are summed over all rounds to show that some tries actually met the stream.
    std::size_t refused = 0;
    // Thirty rounds give the release and the reboot tries many interleavings.
    for (int round = 0; round < 30; ++round) {
        forget();
        card->show_legacy();
        auto device = open_device(false);
        auto stream = device->start_read_stream(
            0xA0, [](DataStream::Event&&) {}, 4096);
        // Relaxed: the flag must not itself order the reboot after the release.
        std::atomic<bool> released{false};
        std::thread releasing([&] {
            stream.reset();
            released.store(true, std::memory_order_relaxed);
        });
        // Until a try succeeds; a try made after the release was seen is the last.
        int result = 1;
        // last_try is read before the try, so a try begun after the release was seen ends the loop
        // even when it fails, and the assertion then reports the round.
        for (bool last_try = false; result == 1 && !last_try;) {
            last_try = released.load(std::memory_order_relaxed);
            result = device->reboot("rhd");
            std::this_thread::yield();
        }
        releasing.join();
        ASSERT_EQ(result, 0) << "round " << round;
        // Each round adds exactly one boot, because refused tries never reach the card.
        ASSERT_EQ(card->boots().size(), static_cast<std::size_t>(round + 1));
        refused += count("Cannot reboot while a read stream of the device exists");
    }
    EXPECT_GT(refused, 0u) << "some tries met the stream still there";
}

}  // namespace
}  // namespace plio
