/*
 * Drives the configuration-port helpers against a RegisterModel and checks, access by access,
 * which registers they write and read. A send queues each word into the FIFO at 0x1500 and writes
 * 1 to control. Unless told not to wait, it then polls status bit 0 and then the bit it set in
 * control until that bit clears. A read writes its count to 0x1508, writes 2 to control, runs the
 * same two waits and then pops that many words from 0x1504. Each wait gives up after 100 reads
 * with an error string. The identity tests check how the legacy firmware's marker word, build time
 * and serial number are decoded.
 */
#include "thunderbolt/np_api.hpp"

#include "platform/card/register_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>

namespace plio::xdma::np {
namespace {

using testing::RegisterModel;
using Access = RegisterModel::Access;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Offsets of the port's registers; reads_of and the expected logs match accesses on these.
constexpr std::uint32_t write_fifo = 0x1500;
constexpr std::uint32_t read_fifo = 0x1504;
constexpr std::uint32_t read_count = 0x1508;
constexpr std::uint32_t control = 0x150C;
constexpr std::uint32_t status = 0x1510;

// Fixture shared by the port and identity tests; gtest builds a fresh model for each test.
class ConfigurationPort : public ::testing::Test {
protected:
    // Every transfer is finished by the time the plug-in looks.
    void finish_at_once() {
        // Status bit 0 reads set and control reads 0, so the done wait and the bit-clear wait each
        // pass on their first read, which is why the expected logs show exactly one read of each.
        model.set(status, 1);
        model.on_read(control, [] { return 0u; });
    }
    // Counts only logged reads at one offset, ignoring writes, so a wait's poll count can be
    // checked without spelling out the whole log.
    long reads_of(std::uint32_t offset) const {
        auto log = model.log();
        return std::count_if(log.begin(), log.end(), [&](const Access& a) {
            return a.kind == RegisterModel::Kind::read && a.offset == offset;
        });
    }

    // Declared before device, and members are initialised in declaration order, so the model
    // exists when device is bound to it; swapping the two would bind to an unconstructed object.
    RegisterModel model;
    handler& device = model.device();
};

TEST_F(ConfigurationPort, SendQueuesTheWordsStartsAndWaitsForDoneThenClear) {
    finish_at_once();
    const std::array<unsigned int, 2> words{0xAA995566, 0x20000000};
    // The final false asks for both waits after the start write.
    ASSERT_TRUE(send_command_sequence(device, words, false));
    EXPECT_THAT(model.log(), ElementsAre(Access::write(write_fifo, 0xAA995566), Access::write(write_fifo, 0x20000000),
                                         Access::write(control, 1), Access::read(status, 1), Access::read(control, 0)));
}

TEST_F(ConfigurationPort, EmptySendStillStartsAndWaits) {
    finish_at_once();
    // No words means no FIFO writes, yet the start write and both waits still happen.
    ASSERT_TRUE(send_command_sequence(device, {}, false));
    EXPECT_THAT(model.log(), ElementsAre(Access::write(control, 1), Access::read(status, 1), Access::read(control, 0)));
}

TEST_F(ConfigurationPort, SendWithoutWaitReadsNothing) {
    model.set(status, 0);  // would time out if awaited
    const std::array<unsigned int, 1> words{7};
    // Passing true skips both waits, so the zero status is never read and the call still succeeds.
    ASSERT_TRUE(send_command_sequence(device, words, true));
    EXPECT_THAT(model.log(), ElementsAre(Access::write(write_fifo, 7), Access::write(control, 1)));
}

TEST_F(ConfigurationPort, WaitsSucceedOnTheHundredthRead) {
    // The first 99 status reads return 0 and the 100th falls through to the set value 1, so the
    // done wait succeeds on its last allowed read.
    model.script_reads(status, std::vector<std::uint32_t>(99, 0));
    model.set(status, 1);
    // Control likewise reads 1 for 99 reads; the start write sets its fallback to 0, which the
    // 100th read returns.
    model.script_reads(control, std::vector<std::uint32_t>(99, 1));
    model.on_write(control, [&](std::uint32_t) { model.set(control, 0); });
    ASSERT_TRUE(send_command_sequence(device, {}, false));
    EXPECT_EQ(reads_of(status), 100);
    EXPECT_EQ(reads_of(control), 100);
}

// One way a wait can hang, with the error the send and the read are each expected to return.
struct TimeoutCase {
    const char* name;
    // If false, status bit 0 never reads set and the done wait times out before control is ever
    // read.
    bool done_sets;
    std::uint32_t stuck_control;  // what 0x150C keeps reading
    const char* send_error;
    const char* read_error;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class PortTimeouts : public ConfigurationPort, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(PortTimeouts, GiveUpAfterExactlyHundredReads) {
    auto& c = GetParam();
    model.set(status, c.done_sets ? 1 : 0);
    model.on_read(control, [&] { return c.stuck_control; });

    auto sent = send_command_sequence(device, {}, false);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.send_error);
    // When done never sets, status is read 100 times and control never; when it sets, status is
    // read once and control 100 times, since the bit-clear wait only starts after the done wait
    // passes.
    EXPECT_EQ(reads_of(status), c.done_sets ? 1 : 100);
    EXPECT_EQ(reads_of(control), c.done_sets ? 100 : 0);

    // Clearing the log makes the counts below cover only the read.
    model.clear_log();
    auto read = read_data_sequence(device, 2);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.read_error);
    EXPECT_EQ(reads_of(status), c.done_sets ? 1 : 100);
    EXPECT_EQ(reads_of(control), c.done_sets ? 100 : 0);
    // A failed wait returns before any word is popped from the read FIFO.
    EXPECT_EQ(reads_of(read_fifo), 0);
}

// The last lambda names each instantiation after its case, e.g.
// Waits/PortTimeouts.GiveUpAfterExactlyHundredReads/DoneNeverSets.
INSTANTIATE_TEST_SUITE_P(Waits, PortTimeouts,
                         ::testing::Values(TimeoutCase{"DoneNeverSets", false, 0, "write done timeout",
                                                       "read done timeout"},
                                           TimeoutCase{"StartedBitsStaySet", true, 3, "write CR bit clear timeout",
                                                       "read CR bit clear timeout"}),
                         [](auto& info) { return info.param.name; });

TEST_F(ConfigurationPort, PollsWatchOnlyTheirBits) {
    // Every bit but bit 0 is set, yet the done poll fails: it tests bit 0 alone.
    model.set(status, 0xFFFFFFFE);
    EXPECT_FALSE(poll_SR_done_bit(device));
    model.set(status, 1);
    EXPECT_TRUE(poll_SR_done_bit(device));

    // Control holds 2: mask 1 is already clear and passes at once, while mask 2 stays set and
    // fails after 100 reads.
    model.set(control, 2);
    EXPECT_TRUE(poll_CR_bit_clear(device, 1));
    model.clear_log();
    EXPECT_FALSE(poll_CR_bit_clear(device, 2));
    EXPECT_EQ(reads_of(control), 100);
}

TEST_F(ConfigurationPort, ReadFetchesCountWordsInOrder) {
    model.set(status, 1);
    // A send still running does not hold up a read.
    model.on_write(control, [&](std::uint32_t) { model.set(control, 1); });
    model.script_reads(read_fifo, {0x11, 0x22, 0x33});
    auto words = read_data_sequence(device, 3);
    ASSERT_TRUE(words);
    EXPECT_THAT(*words, ElementsAre(0x11u, 0x22u, 0x33u));
    // Control reads 1, but a read waits only on mask 2, so a single control read suffices; the
    // words come back in the order they were popped.
    EXPECT_THAT(model.log(),
                ElementsAre(Access::write(read_count, 3), Access::write(control, 2), Access::read(status, 1),
                            Access::read(control, 1), Access::read(read_fifo, 0x11), Access::read(read_fifo, 0x22),
                            Access::read(read_fifo, 0x33)));
}

TEST_F(ConfigurationPort, ReadOfNoWordsStillWaitsAndReadsNoFifo) {
    // A count of 0 is still written and started, and both waits run, but the FIFO is never read
    // and the result is empty.
    finish_at_once();
    auto words = read_data_sequence(device, 0);
    ASSERT_TRUE(words);
    EXPECT_THAT(*words, IsEmpty());
    EXPECT_THAT(model.log(), ElementsAre(Access::write(read_count, 0), Access::write(control, 2),
                                         Access::read(status, 1), Access::read(control, 0)));
}

TEST_F(ConfigurationPort, IcapBootSendsTheWarmBootPacketsWithoutWaiting) {
    // The argument appears unchanged as the fifth FIFO word, and the sequence ends with the start
    // write and no status or control read.
    ASSERT_TRUE(icap_boot(device, 0x00400000));
    std::vector<Access> expected;
    for (auto word :
         {0xFFFFFFFFu, 0xAA995566u, 0x20000000u, 0x30020001u, 0x00400000u, 0x30008001u, 0x0000000Fu, 0x20000000u})
        expected.push_back(Access::write(write_fifo, word));
    expected.push_back(Access::write(control, 1));
    EXPECT_THAT(model.log(), ElementsAreArray(expected));
}

TEST_F(ConfigurationPort, ReadIdTestSendsTheIdcodeReadThenFetchesOneWord) {
    finish_at_once();
    model.set(read_fifo, 0x13636093);
    // The six words are sent with both waits, then a one-word read follows, so the whole exchange
    // appears in one log.
    auto id = read_id_test(device);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 0x13636093u);
    std::vector<Access> expected;
    for (auto word : {0xFFFFFFFFu, 0xAA995566u, 0x20000000u, 0x20000000u, 0x28018001u, 0x20000000u})
        expected.push_back(Access::write(write_fifo, word));
    for (auto a : {Access::write(control, 1), Access::read(status, 1), Access::read(control, 0),
                   Access::write(read_count, 1), Access::write(control, 2), Access::read(status, 1),
                   Access::read(control, 0), Access::read(read_fifo, 0x13636093)})
        expected.push_back(a);
    EXPECT_THAT(model.log(), ElementsAreArray(expected));
}

TEST_F(ConfigurationPort, ReadIdTestPassesTheSendErrorOnAndReadsNothing) {
    // With status stuck at 0 the send's done wait fails and its error is returned as is; the read
    // count and read FIFO are never touched.
    model.set(status, 0);
    auto id = read_id_test(device);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "write done timeout");
    for (auto& a : model.log()) {
        EXPECT_NE(a.offset, read_count);
        EXPECT_NE(a.offset, read_fifo);
    }
}

// Identity of the legacy firmware.

struct IdentityCase {
    // The marker word at 0x208. From the cases, the high half must be 0x4E50, bits 4 to 7 give
    // np_count, bits 8 to 11 give rhd_count, and a low nibble of 1 gives Eko 2 while any other
    // gives Vask 2. For example, 0x4E500A51 gives 5, 10 and Eko 2, and bits 12 to 15 are ignored.
    std::uint32_t identity;
    int np_count;
    int rhd_count;
    const char* model;
};

// Prints the identity in hex as the case's label.
void PrintTo(const IdentityCase& c, std::ostream* out) { *out << std::hex << "0x" << c.identity; }

class LegacyIdentity : public ConfigurationPort, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(LegacyIdentity, DecodesCountsAndModel) {
    auto& c = GetParam();
    // The serial number at 0x1600 is expected back exactly as read.
    model.set(0x208, c.identity);
    model.set(0x1600, 0xCAFE0001);
    auto info = get_np_info(device);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->np_count, c.np_count);
    EXPECT_EQ(info->rhd_count, c.rhd_count);
    EXPECT_EQ(info->model, c.model);
    EXPECT_EQ(info->serial_number, 0xCAFE0001u);
}

INSTANTIATE_TEST_SUITE_P(
    Identity, LegacyIdentity,
    ::testing::Values(IdentityCase{0x4E500000, 0, 0, "Vask 2"}, IdentityCase{0x4E500A51, 5, 10, "Eko 2"},
                      IdentityCase{0x4E50FFF1, 15, 15, "Eko 2"}, IdentityCase{0x4E500002, 0, 0, "Vask 2"},
                      IdentityCase{0x4E50000F, 0, 0, "Vask 2"}, IdentityCase{0x4E500011, 1, 0, "Eko 2"}));

TEST_F(ConfigurationPort, IdentityReadsMarkerBuildTimeAndSerialInOrder) {
    model.set(0x208, 0x4E500000);
    model.set(0x008, 0);
    model.set(0x1600, 42);
    ASSERT_TRUE(get_np_info(device));
    // Each register is read exactly once, in the order identity, build time, serial.
    EXPECT_THAT(model.log(),
                ElementsAre(Access::read(0x208, 0x4E500000), Access::read(0x008, 0), Access::read(0x1600, 42)));
}

TEST_F(ConfigurationPort, OtherMarkersMeanNoLegacyFirmwareAfterOneRead) {
    // Any other high half fails, including the two halves swapped, and decoding stops after the
    // identity read.
    for (std::uint32_t identity : {0x4E510000u, 0x00000000u, 0x504E0A51u, 0x0000FFFFu}) {
        model.clear_log();
        model.set(0x208, identity);
        EXPECT_FALSE(get_np_info(device)) << std::hex << identity;
        EXPECT_THAT(model.log(), ElementsAre(Access::read(0x208, identity)));
    }
}

// Fields packed into the 0x008 word: day from bit 27, month from 23, year from 17, hour from 12,
// minute from 6, second in the low six bits.
struct BuildTimeCase {
    unsigned day, month, year, hour, minute, second;
    const char* text;
};

void PrintTo(const BuildTimeCase& c, std::ostream* out) { *out << c.text; }

class BuildTime : public ConfigurationPort, public ::testing::WithParamInterface<BuildTimeCase> {};

TEST_P(BuildTime, IsPrintedFieldByFieldWithoutRangeChecks) {
    auto& c = GetParam();
    model.set(0x208, 0x4E500000);
    // The fields are ORed without masking; every case stays within each field's width, so none
    // spills into its neighbour.
    model.set(0x008, c.day << 27 | c.month << 23 | c.year << 17 | c.hour << 12 | c.minute << 6 | c.second);
    auto info = get_np_info(device);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->build_date, c.text);
}

// Year is printed as 2000 plus the field and each part is zero-padded to two digits; out-of-range
// values pass through, e.g. month 15 and hour 31 in the last case.
INSTANTIATE_TEST_SUITE_P(Identity, BuildTime,
                         ::testing::Values(BuildTimeCase{15, 4, 24, 9, 30, 5, "2024-04-15 09:30:05"},
                                           BuildTimeCase{0, 0, 0, 0, 0, 0, "2000-00-00 00:00:00"},
                                           BuildTimeCase{0, 13, 1, 23, 59, 59, "2001-13-00 23:59:59"},
                                           BuildTimeCase{31, 15, 63, 31, 63, 63, "2063-15-31 31:63:63"}));

}  // namespace
}  // namespace plio::xdma::np
