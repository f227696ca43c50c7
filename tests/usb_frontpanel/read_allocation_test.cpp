// A read buffer that cannot be allocated: the stream gets an Error event and the read is
// tried again at the next pass.

#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/support/failing_allocation.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"

#include <gtest/gtest.h>

namespace plio::testing {
namespace {

TEST_F(BoardTest, ReadBufferThatCannotBeAllocatedGivesAnErrorAndTheReadIsTriedAgain) {
    fail_array_allocations(4096, 1);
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
}

}  // namespace
}  // namespace plio::testing
