/*
 * Tests card::Card, a simulated card in the private /dev that the PrivateDevTest fixture provides.
 * The checks cover the shape and lifetime of its nodes, the FIFO level register against what the
 * card produced and what was read from the c2h FIFO, hooks on the firmware thread, a warm boot
 * driven only through the ICAP registers, and the legacy firmware's identity. The helpers
 * eventually and status_text poll a condition and read back the status text the firmware shows at
 * offset 0.
 */
#include "platform/card/card.hpp"
#include "platform/card/private_dev_gtest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace plio::card {
namespace {

using SimulatedCard = testing::PrivateDevTest;

TEST_F(SimulatedCard, NodesLiveInTheRealCardsShapeAsLongAsTheCard) {
    {
        // Card 3 gets the nodes plio3_user and plio3_c2h_0.
        Card card(3);
        struct stat user {
        }, c2h{};
        ASSERT_EQ(::stat("/dev/plio3_user", &user), 0);
        ASSERT_EQ(::stat("/dev/plio3_c2h_0", &c2h), 0);
        EXPECT_TRUE(S_ISREG(user.st_mode));
        // The user node is a regular file exactly as large as the register window.
        EXPECT_EQ(user.st_size, window_bytes);
        EXPECT_TRUE(S_ISFIFO(c2h.st_mode));
        card.remove_node(Card::Node::c2h);
        EXPECT_FALSE(std::filesystem::exists("/dev/plio3_c2h_0"));
    }
    // Destroying the card also removes the user node it still had.
    EXPECT_TRUE(std::filesystem::is_empty("/dev"));
}

TEST_F(SimulatedCard, FifoLevelCountsTheWordsWrittenAndNotYetRead) {
    Card card(0);
    // Words are two bytes, so 1000 bytes give a level of 500.
    card.produce(1000);
    ASSERT_TRUE(card.settle());
    EXPECT_EQ(card.registers().read(fifo_level_register), 500u);

    const int fifo = ::open("/dev/plio0_c2h_0", O_RDONLY);
    ASSERT_GE(fifo, 0);
    unsigned char data[600];
    // Reading 600 bytes takes 300 words, but the level only drops once sync_fifo_level runs: 500 -
    // 300 = 200.
    ASSERT_EQ(::read(fifo, data, sizeof data), 600);
    ::close(fifo);
    card.sync_fifo_level();
    EXPECT_EQ(card.registers().read(fifo_level_register), 200u);
    // Bytes 598 and 599, low byte first, form the 300th sample, and samples are numbered from 0.
    EXPECT_EQ(data[598] | data[599] << 8, Card::sample(299));

    // While held, the level ignores production. After release it is recomputed: 200 + 100 / 2 =
    // 250.
    card.hold_fifo_level(0x80000000u);
    card.produce(100);
    ASSERT_TRUE(card.settle());
    EXPECT_EQ(card.registers().read(fifo_level_register), 0x80000000u);
    card.release_fifo_level();
    EXPECT_EQ(card.registers().read(fifo_level_register), 250u);
}

TEST_F(SimulatedCard, HooksRunOnTheFirmwareThreadAtEveryPass) {
    Card card(0);
    std::atomic<int> passes{0};
    std::atomic<bool> other_thread{true};
    const auto test_thread = std::this_thread::get_id();
    // The hook must never run on the test thread. It writes the value of 0x1418 plus 1 into
    // 0x149C, so 41 becomes 42.
    card.every_pass([&](Card& self) {
        if (std::this_thread::get_id() == test_thread) other_thread = false;
        self.registers().write(0x149C, self.registers().read(0x1418) + 1);
        ++passes;
    });
    card.registers().write(0x1418, 41);
    ASSERT_TRUE(card.settle());
    ASSERT_TRUE(card.settle());
    EXPECT_GE(passes.load(), 1);
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(card.registers().read(0x149C), 42u);
}

// Polls every 100 µs for up to 10 s and returns false on timeout, so the ASSERT fails instead of
// hanging.
bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The status text holds one character per word, in the low byte, from offset 0. It stops at the
// first zero, or after 256 words (0x400 bytes).
std::string status_text(const RegisterFile& registers) {
    std::string text;
    for (std::uint32_t offset = 0; offset < 0x400; offset += 4) {
        const auto c = static_cast<char>(registers.read(offset) & 0xFF);
        if (c == 0) break;
        text += c;
    }
    return text;
}

// The ICAP protocol played on the window alone, as the plug-in with its real accessors sees it.
TEST_F(SimulatedCard, WarmBootThroughTheIcapRegistersBringsTheNodesBackWithTheNewImage) {
    Card card(0);
    card.boot_time(std::chrono::milliseconds(500));  // long enough to see the nodes away on a busy machine
    EXPECT_THAT(status_text(card.registers()), ::testing::HasSubstr("Mode: rhd\n"));
    // This copy keeps the mapping of the window from before the boot.
    const RegisterFile before = card.registers();
    // Selecting 0x10 with data 0x700000 and go 1 sets the boot address, and status bit 0 reports
    // that it is done. Selecting 0x4 with data 0xF and go 1 then starts the boot.
    before.write(0x400, 0x10);
    before.write(0x404, 0x700000);
    before.write(0x408, 1);
    ASSERT_TRUE(eventually([&] { return (before.read(0x40C) & 1) != 0; }));
    before.write(0x408, 0);
    before.write(0x400, 0x4);
    before.write(0x404, 0xF);
    before.write(0x408, 1);
    // The nodes must first be seen gone, then back after one boot.
    ASSERT_TRUE(eventually([] {
        return !std::filesystem::exists("/dev/plio0_user") && !std::filesystem::exists("/dev/plio0_c2h_0");
    }));
    ASSERT_TRUE(eventually([&] { return card.boots() == 1; }));

    EXPECT_TRUE(std::filesystem::exists("/dev/plio0_user"));
    EXPECT_TRUE(std::filesystem::exists("/dev/plio0_c2h_0"));
    EXPECT_EQ(card.boot_address(), 0x700000u);
    // The image at 0x700000 shows rhs.
    EXPECT_THAT(status_text(card.registers()), ::testing::HasSubstr("Mode: rhs\n"));
    EXPECT_EQ(card.registers().read(0x408), 0u) << "a fresh window";
    EXPECT_EQ(before.read(0x408), 1u) << "the old window stays mapped for the copies taken before";
}

TEST_F(SimulatedCard, LegacyFirmwareShowsItsIdentityAndNoStatusText) {
    // Legacy firmware puts its identity in the upper half of 0x208 and its serial at 0x1600. Word
    // 0 is 0, so status_text finds no text.
    Card card(0, Firmware::legacy_neuropixels());
    EXPECT_EQ(card.registers().read(0x208) >> 16, 0x4E50u);
    EXPECT_EQ(card.registers().read(0x1600), 0xABCDu);
    EXPECT_EQ(card.registers().read(0x000), 0u);
    EXPECT_TRUE(card.running().legacy);
}

}  // namespace
}  // namespace plio::card
