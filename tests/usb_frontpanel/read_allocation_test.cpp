// A read buffer that cannot be allocated: the stream gets an Error event and the read is
// tried again at the next pass. This file replaces the nothrow array allocation of the test
// program so that it can fail on request.

#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace {

std::atomic<std::size_t> failing_size{0};
std::atomic<int> failures_left{0};

bool fail_allocation(std::size_t size) {
    if (size != failing_size.load()) return false;
    int left = failures_left.load();
    while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (fail_allocation(size)) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace plio::testing {
namespace {

TEST_F(BoardTest, ReadBufferThatCannotBeAllocatedGivesAnErrorAndTheReadIsTriedAgain) {
    failing_size = 4096;
    failures_left = 1;
    auto handler = open_handler();
    frontpanel_sim::push_pipe_out(board_serial, 0xA0, pattern(4096));
    StreamEvents events;
    auto stream = handler->new_stream(0xA0, events.callback(), 4096, handler);
    ASSERT_TRUE(events.wait_for(2));
    auto records = events.records();
    EXPECT_EQ(records[0].kind, StreamEvents::Record::error);
    EXPECT_EQ(records[0].message, "Unable to allocate 4096 bytes for a read");
    EXPECT_EQ(records[1].bytes, pattern(4096));
    EXPECT_EQ(block_reads(), std::vector<long long>{4096});
    failing_size = 0;
}

}  // namespace
}  // namespace plio::testing
