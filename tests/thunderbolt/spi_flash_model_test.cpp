/*
 * Tests SpiFlashModel, a SPI flash attached to a RegisterModel's SPI master registers. Writing 1
 * to 0x804 opens a transaction and 0 closes it; each byte written to 0x80C is shifted out, and the
 * byte clocked back is read from 0x80C. The model keeps a write-enable latch, a busy period after
 * erase, page-wrapping programs that only clear bits, and a list of refused commands. The
 * fixture's spi and status helpers play the protocol.
 */
#include "platform/card/spi_flash_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace plio::testing {
namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the SPI master registers directly, as simply as the protocol allows.
class FlashModel : public ::testing::Test {
protected:
    // Each byte sent yields one byte received at the same index, so a command's reply starts at
    // index 1.
    Bytes spi(Bytes bytes) {
        xdma::write_register(model.device(), 0x804, 1);
        Bytes received;
        for (auto b : bytes) {
            xdma::write_register(model.device(), 0x80C, b);
            received.push_back(static_cast<unsigned char>(xdma::read_register(model.device(), 0x80C)));
        }
        xdma::write_register(model.device(), 0x804, 0);
        return received;
    }
    // Opcode 0x05 plus a dummy byte; in the status byte, 0x02 is the write-enable latch and bit 0
    // is busy.
    unsigned char status() { return spi({0x05, 0x00})[1]; }

    RegisterModel model;
    SpiFlashModel flash{model};
};

// Without write enable, the whole program command is refused and recorded. With it, the program
// ANDs its data in: 0x0F & 0xF3 = 0x03.
TEST_F(FlashModel, ProgramNeedsWriteEnableAndOnlyClearsBits) {
    flash.set_busy_reads(0, 0);
    flash.fill(0x100, Bytes{0x0F});
    spi({0x02, 0x00, 0x01, 0x00, 0xF3});
    EXPECT_EQ(flash.contents(0x100, 1), Bytes{0x0F});
    EXPECT_THAT(flash.rejected(), ElementsAre(Bytes{0x02, 0x00, 0x01, 0x00, 0xF3}));

    spi({0x06});
    EXPECT_EQ(status(), 0x02);  // latch set
    spi({0x02, 0x00, 0x01, 0x00, 0xF3});
    EXPECT_EQ(flash.contents(0x100, 1), Bytes{0x03});
    EXPECT_EQ(status(), 0x00);  // latch cleared
}

// From 0x1FF, the second byte wraps to the start of the 256-byte page at 0x100 instead of reaching
// 0x200.
TEST_F(FlashModel, ProgramWrapsWithinItsPage) {
    flash.set_busy_reads(0, 0);
    spi({0x06});
    spi({0x02, 0x00, 0x01, 0xFF, 0x11, 0x22});
    EXPECT_EQ(flash.contents(0x1FF, 1), Bytes{0x11});
    EXPECT_EQ(flash.contents(0x100, 1), Bytes{0x22});
    EXPECT_EQ(flash.contents(0x200, 1), Bytes{0xFF});
}

TEST_F(FlashModel, EraseClearsTheWholeAlignedUnitAndStaysBusyForAWhile) {
    // With 2 as the first argument, two status reads show bit 0 set, and the third shows 0x00.
    flash.set_busy_reads(2, 0);
    // 0x8002 zero bytes from 0x7FFF cover 0x7FFF through 0x10000, so both neighbours of the erased
    // unit can be checked.
    flash.fill(0x7FFF, Bytes(0x8002, 0x00));
    spi({0x06});
    spi({0x52, 0x00, 0x90, 0x00});  // inside the 32 KiB unit at 0x8000
    EXPECT_EQ(status() & 1, 1);
    EXPECT_EQ(spi({0x70, 0x00})[1], 0x00);
    spi({0x06});  // refused while busy
    EXPECT_EQ(status() & 1, 1);
    EXPECT_EQ(status(), 0x00);
    // Flag status 0x70 reads 0x00 while busy and 0x80 once the erase is done.
    EXPECT_EQ(spi({0x70, 0x00})[1], 0x80);
    EXPECT_THAT(flash.contents(0x7FFF, 1), ElementsAre(0x00));
    auto unit = flash.contents(0x8000, 0x8000);
    EXPECT_EQ(std::count(unit.begin(), unit.end(), 0xFF), 0x8000);
    EXPECT_THAT(flash.contents(0x10000, 1), ElementsAre(0x00));
    EXPECT_THAT(flash.rejected(), ElementsAre(Bytes{0x06}));
}

// 0x99 clears the latch and is not itself refused.
TEST_F(FlashModel, ResetClearsTheLatch) {
    spi({0x06});
    spi({0x99});
    EXPECT_EQ(status(), 0x00);
    EXPECT_THAT(flash.rejected(), IsEmpty());
}

// A byte sent with no transaction open reads back 0xFF, does not set the latch, and is recorded as
// refused.
TEST_F(FlashModel, BytesOutsideATransactionAreRefused) {
    xdma::write_register(model.device(), 0x80C, 0x06);
    EXPECT_EQ(xdma::read_register(model.device(), 0x80C), 0xFFu);
    EXPECT_EQ(status(), 0x00);
    EXPECT_THAT(flash.rejected(), ElementsAre(Bytes{0x06}));
}

// The flash ends at 0x1000000, so two bytes from 0xFFFFFF overrun by one, while the last byte
// alone reads as erased 0xFF.
TEST_F(FlashModel, RefusesRangesBeyondTheFlash) {
    EXPECT_THROW(flash.contents(0xFFFFFF, 2), std::out_of_range);
    EXPECT_THROW(flash.fill(0x1000000, Bytes{1}), std::out_of_range);
    EXPECT_EQ(flash.contents(0xFFFFFF, 1), Bytes{0xFF});
}

}  // namespace
}  // namespace plio::testing
