/*
 * Tests the Linux node layer against a private device directory. list_devices derives card
 * identifiers from entry names, open opens and maps the user node and opens the c2h node, and
 * receive sizes each read from the card's FIFO level. Card objects provide working nodes, and
 * DevEntry provides plain entries of a chosen kind. The tests compare open descriptors, mappings
 * and flags before and after each call, so a failure must leave nothing behind. Transfer tests use
 * the OpenedCard fixture, whose device, card, fill_fifo and redirect_c2h drive receive.
 */
#include "thunderbolt/xdma_linux.hpp"
#include "platform/card/card.hpp"
#include "platform/card/private_dev_gtest.hpp"
#include "tests/support/failing_allocation.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/thunderbolt/support/opened_card.hpp"
#include "tests/thunderbolt/support/process_resources.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>

namespace plio::xdma {
namespace {

using card::Card;
using card::DevEntry;
using card::testing::PrivateDevTest;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// ---- Enumeration ----

struct ListingCase {
    const char* name;
    std::vector<std::string> entries;
    // Expected identifiers, compared without regard to order.
    std::vector<std::string> ids;
    friend void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }
};

class ListDevices : public PrivateDevTest, public ::testing::WithParamInterface<ListingCase> {};

// Each id is the character at index 4 of a stem (the name without its last extension) that holds
// "plio". So "plio12_user" gives "1", "xplio7" gives "o", and a bare "plio" gives "". Several
// entries of one card give one id.
TEST_P(ListDevices, GivesTheFifthCharacterOfEachStemOnce) {
    std::vector<std::unique_ptr<DevEntry>> entries;
    // The entries exist only while this vector lives, which spans the listing.
    for (const auto& name : GetParam().entries) entries.push_back(std::make_unique<DevEntry>(name));
    EXPECT_THAT(list_devices(), UnorderedElementsAreArray(GetParam().ids));
}

INSTANTIATE_TEST_SUITE_P(Entries, ListDevices,
                         ::testing::Values(ListingCase{"NodesOfTwoCards",
                                                       {"plio0_user", "plio0_c2h_0", "plio1_user", "plio1_c2h_0"},
                                                       {"0", "1"}},
                                           ListingCase{"TwoDigitNumber", {"plio12_user"}, {"1"}},
                                           ListingCase{"LastExtensionDropped", {"plio3_user.old"}, {"3"}},
                                           ListingCase{"StemOfFourCharacters", {"plio"}, {""}},
                                           ListingCase{"PlioInsideTheName", {"xplio7"}, {"o"}},
                                           ListingCase{"PlioOnlyInTheExtension", {"x.plio"}, {}},
                                           ListingCase{"OtherEntries", {"null", "zero", "nvme0n1"}, {}},
                                           ListingCase{"NoEntries", {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

class NodeLayer : public PrivateDevTest {};

TEST_F(NodeLayer, TwoCardsGiveIdentifiersZeroAndOneOnceEach) {
    Card first(0);
    Card second(1);
    EXPECT_THAT(list_devices(), UnorderedElementsAreArray({"0", "1"}));
}

// Drops, for the calling thread, the capabilities that let root read any directory.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        // Capabilities 0–31 sit in the first data word, so both flags are cleared there, and the
        // second word is copied unchanged.
        syscall(SYS_capget, &header, saved);
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header, reduced);
    }
    ~WithoutPermissionOverride() { syscall(SYS_capset, &header, saved); }

private:
    // Version 3 takes two data words, and pid 0 addresses the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
};

TEST_F(NodeLayer, UnreadableDevThrowsFilesystemError) {
    // With no permission bits left, reading the directory depends on the dropped capabilities.
    ASSERT_EQ(::chmod("/dev", 0), 0);
    {
        WithoutPermissionOverride no_override;
        EXPECT_THROW(list_devices(), std::filesystem::filesystem_error);
    }
    // EXPECT_THROW does not return on failure, so the mode is restored either way.
    ASSERT_EQ(::chmod("/dev", 0755), 0);
}

// ---- Opening and closing ----

TEST_F(NodeLayer, OpenMapsTheWindowSharedWithTheCardAndCloseReleasesEverything) {
    Card card(0);
    // Taken after the card exists, so the card's own descriptors belong to the baseline.
    const auto before = testing::open_descriptors();
    {
        auto opened = open("0");
        ASSERT_TRUE(opened) << opened.error();
        handler& device = **opened;
        // Only these bits are compared. The user node must be read-write and synchronous, and the
        // c2h node plain read-write. Neither may be non-blocking, append or close-on-exec.
        constexpr int open_flags = O_ACCMODE | O_SYNC | O_NONBLOCK | O_APPEND | O_CLOEXEC;
        EXPECT_EQ(testing::descriptor_flags(device.user_fd) & open_flags, O_RDWR | O_SYNC);
        EXPECT_EQ(testing::descriptor_flags(device.c2h_fd) & open_flags, O_RDWR);
        EXPECT_EQ(testing::descriptors_of(card.node(Card::Node::user)), 1u);
        EXPECT_EQ(testing::descriptors_of(card.node(Card::Node::c2h)), 2u);  // the card's own end and ours
        // Two mappings while open; one of them goes at close.
        EXPECT_EQ(testing::mappings_of(card.node(Card::Node::user)), 2u);

        // Held fixed, so both reads see the same value.
        card.hold_fifo_level(0xA5A5F00D);
        EXPECT_EQ(read_register(device, 0x1498), 0xA5A5F00Du);
        EXPECT_EQ(read_register(device, 0x1499), 0xA5A5F00Du);  // the two low bits are dropped
        // Writes are word-aligned too: 0x3FFE lands at 0x3FFC.
        write_register(device, 0x3FFE, 0x12345678);
        EXPECT_EQ(card.registers().read(0x3FFC), 0x12345678u);
    }
    // Leaving the scope destroyed the handler, which gave back both descriptors and the mapping.
    EXPECT_EQ(testing::open_descriptors(), before);
    EXPECT_EQ(testing::mappings_of(card.node(Card::Node::user)), 1u);
}

struct OpenFailureCase {
    const char* name;
    bool user_node;
    bool user_node_mappable;
    bool c2h_node;
    const char* error;
    friend void PrintTo(const OpenFailureCase& c, std::ostream* out) { *out << c.name; }
};

class OpenFailure : public PrivateDevTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, ReturnsTheErrorAndLeavesNothingOpenOrMapped) {
    const auto& param = GetParam();
    std::unique_ptr<Card> card;
    std::vector<std::unique_ptr<DevEntry>> entries;
    // Three setups: a working card with or without its c2h node; FIFO entries named like the
    // nodes, which open but cannot be mapped; or no entries at all.
    if (param.user_node_mappable) {
        card = std::make_unique<Card>(0);
        if (!param.c2h_node) card->remove_node(Card::Node::c2h);
    } else if (param.user_node) {
        // A node that opens but cannot be mapped.
        entries.push_back(std::make_unique<DevEntry>("plio0_user", DevEntry::Kind::fifo));
        entries.push_back(std::make_unique<DevEntry>("plio0_c2h_0", DevEntry::Kind::fifo));
    }
    // Baselines are taken after the setup, so only what open itself leaves behind counts.
    const auto descriptors = testing::open_descriptors();
    const auto mappings = testing::mappings_of("/dev/plio0_user");
    testing::LogCapture log;

    auto opened = open("0");

    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), param.error);
    EXPECT_EQ(testing::open_descriptors(), descriptors);
    EXPECT_EQ(testing::mappings_of("/dev/plio0_user"), mappings);
    // Failures are returned, not logged.
    EXPECT_THAT(log.lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Nodes, OpenFailure,
                         ::testing::Values(OpenFailureCase{"NoNodes", false, false, false,
                                                           "Failed to open device: No such file or directory"},
                                           OpenFailureCase{"UserNodeNotMappable", true, false, true,
                                                           "Failed to map device: No such device"},
                                           OpenFailureCase{"NoC2hNode", true, true, false,
                                                           "Failed to open c2h device: No such file or directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Transfers ----

using Transfers = testing::OpenedCard;

TEST_F(Transfers, SendIsNotImplemented) {
    const unsigned char data[4] = {1, 2, 3, 4};
    auto sent = send(*device, data);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Not implemented");
}

struct ReceiveCase {
    const char* name;
    // FIFO level register value in words; bit 31 does not count.
    std::uint32_t level_words;
    // Bytes actually in the FIFO, which bound what a read returns.
    std::size_t in_fifo;
    // log2 of the transfer size that receive must write to transfer_exponent_register.
    std::uint32_t exponent;
    unsigned long received;
    friend void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }
};

class Receive : public Transfers, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Receive, SizesTheTransferByTheFifoLevelBeforeReading) {
    const auto& param = GetParam();
    fill_fifo(param.in_fifo, param.level_words);
    // Cleared first, so the expected exponent can only come from receive.
    card->registers().write(transfer_exponent_register, 0);

    auto received = receive(*device, 12345);

    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(exponent_register(), param.exponent);
    auto& [buffer, length] = *received;
    EXPECT_EQ(length, param.received);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % buffer_alignment, 0u);
    // The buffer holds the card's sample words, low byte first, from word 0.
    for (unsigned long word = 0; word < length / 2; ++word) {
        ASSERT_EQ(buffer[2 * word] | buffer[2 * word + 1] << 8, Card::sample(word)) << "word " << word;
    }
}

// The bytes to read are twice the level's words, raised to at least 4096 and capped at 1 MiB, and
// the exponent is their log2. For example, 1 word gives 12, 4096 words give 8192 bytes and 13, and
// 2^20 words give 2 MiB, capped to 20. With only 100 bytes in the FIFO, the read returns those
// 100.
INSTANTIATE_TEST_SUITE_P(Levels, Receive,
                         ::testing::Values(ReceiveCase{"OneWord", 1, 10000, 12, 4096},
                                           ReceiveCase{"Bit31AndOneWord", 0x80000001, 10000, 12, 4096},
                                           ReceiveCase{"FourKiWords", 4096, 20000, 13, 8192},
                                           ReceiveCase{"HalfMiWords", 1 << 19, 1 << 20, 20, 1 << 20},
                                           ReceiveCase{"OneMiWords", 1 << 20, 1 << 20, 20, 1 << 20},
                                           ReceiveCase{"LessThanTheLevelInTheFifo", 4096, 100, 13, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

class ReceiveNothing : public Transfers, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ReceiveNothing, WithoutBytesAvailableNeitherWritesNorReads) {
    fill_fifo(100, GetParam());
    // Set to 7 beforehand, so an unchanged 7 shows receive wrote no exponent.
    card->registers().write(transfer_exponent_register, 7);

    auto received = receive(*device, 4096);

    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), "No enough data to read");
    EXPECT_EQ(exponent_register(), 7u);
    // Releasing the held level lets the register show the FIFO's real content: 100 bytes is 50
    // words, so nothing was read.
    card->release_fifo_level();
    EXPECT_EQ(card->registers().read(card::fifo_level_register), 50u);  // nothing taken from the FIFO
}

// A level of 0, alone or with only bit 31 set.
INSTANTIATE_TEST_SUITE_P(Levels, ReceiveNothing, ::testing::Values(0u, 0x80000000u));

TEST_F(Transfers, ReceiveReportsAFailedRead) {
    DevEntry sink("sink");
    // The c2h descriptor now refers to a write-only entry, so reading fails with EBADF. A level of
    // one word lets receive get as far as the read.
    redirect_c2h(sink, O_WRONLY);
    fill_fifo(0, 1);

    auto received = receive(*device, 0);

    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), "Failed to read from device: Bad file descriptor");
}

TEST_F(Transfers, ReceiveReturnsAnEmptyReadAsZeroBytes) {
    DevEntry empty("empty");
    // A readable but empty entry: a read of 0 bytes counts as success, with a buffer still
    // allocated.
    redirect_c2h(empty, O_RDONLY);
    fill_fifo(0, 4096);

    auto received = receive(*device, 0);

    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(received->second, 0u);
    EXPECT_NE(received->first, nullptr);
}

TEST_F(Transfers, ReceiveWithoutMemoryReadsNothing) {
    fill_fifo(8192, 4096);
    testing::fail_array_allocations(8192, 1);  // the buffer of a 4096-word level

    auto received = receive(*device, 0);

    ASSERT_FALSE(received);
    EXPECT_EQ(received.error(), "Failed to read from device: Cannot allocate memory");
    // The failed allocation came before any read, so the FIFO still reports all 4096 words.
    card->release_fifo_level();
    EXPECT_EQ(card->registers().read(card::fifo_level_register), 4096u);
}

}  // namespace
}  // namespace plio::xdma
