#pragma once

#include "platform/card/card.hpp"
#include "platform/card/private_dev_gtest.hpp"
#include "thunderbolt/xdma_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace plio::testing {

// Card 0 in the private /dev, opened.
class OpenedCard : public card::testing::PrivateDevTest {
protected:
    void SetUp() override {
        PrivateDevTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        card = std::make_unique<card::Card>(0);
        auto opened = xdma::open(card->id());
        ASSERT_TRUE(opened) << opened.error();
        device = std::move(*opened);
    }

    std::uint32_t exponent_register() const { return card->registers().read(xdma::transfer_exponent_register); }

    // Puts `bytes` of card output into the FIFO and pins the level register to `words`.
    void fill_fifo(std::size_t bytes, std::uint32_t words) {
        card->produce(bytes);
        ASSERT_TRUE(card->settle());
        card->hold_fifo_level(words);
    }

    // Points the DMA node's descriptor at another file, keeping its number for close().
    void redirect_c2h(const card::DevEntry& file, int flags) {
        const int other = ::open(file.path().c_str(), flags);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::dup2(other, device->c2h_fd), device->c2h_fd);
        ::close(other);
    }

    std::unique_ptr<card::Card> card;
    xdma::handle_ptr device{nullptr, xdma::close};
};

}  // namespace plio::testing
