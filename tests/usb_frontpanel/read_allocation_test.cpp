// A read buffer that cannot be allocated: the stream gets an Error event and the read is
// tried again at the next pass. When not even the event can be had, the worker goes on.

#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/support/failing_allocation.hpp"
#include "tests/usb_frontpanel/support/board_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <variant>

namespace plio::testing {
namespace {

using ::testing::Each;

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

// A stream's events, counted rather than kept: a board that keeps producing fills megabytes
// in no time. Its data must continue the source's count of 16-bit little-endian words.
class Tally {
public:
    struct Counts {
        std::size_t data_events = 0;
        bool in_order = true;
        std::vector<std::string> errors;
    };

    plio::DataStream::Callback callback() {
        return [this](plio::DataStream::Event&& event) {
            std::lock_guard lock(mutex);
            if (auto* data = std::get_if<plio::DataStream::Events::OwnedData>(&event)) {
                ++seen.data_events;
                for (unsigned long i = 0; i < data->length; ++i, ++position)
                    seen.in_order = seen.in_order && data->data[i] == frontpanel_sim::source_byte(position);
            } else if (auto* error = std::get_if<plio::DataStream::Events::Error>(&event)) {
                seen.errors.push_back(error->message);
            }
            changed.notify_all();
        };
    }

    Counts counts() const {
        std::lock_guard lock(mutex);
        return seen;
    }

    bool wait_for_data(std::size_t events) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.data_events >= events; });
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Counts seen;
    std::uint64_t position = 0;
};

// While memory is out, neither a read buffer nor an error event can be had: the worker goes
// on without events, and once memory returns the stream reads on from where its data stopped.
TEST_F(BoardTest, StreamOutlivesAnOutageOfAllTheWorkersMemory) {
    frontpanel_sim::set_recording(false);
    frontpanel_sim::produce(board_serial, 0xA0, 0);
    Tally tally;
    auto handler = open_handler();
    auto stream = handler->new_stream(0xA0, enlisting(tally.callback()), 4096, handler);
    ASSERT_TRUE(tally.wait_for_data(2));

    MemoryOutage outage;
    ASSERT_TRUE(outage.wait_for_refusals(200));
    const auto before = tally.counts().data_events;
    outage.end();
    ASSERT_TRUE(tally.wait_for_data(before + 2));
    stream.reset();

    const auto seen = tally.counts();
    // An allocation refused just before memory returns may leave one error behind.
    EXPECT_LE(seen.errors.size(), 1u);
    EXPECT_THAT(seen.errors, Each(std::string("Unable to allocate 4096 bytes for a read")));
    EXPECT_TRUE(seen.in_order);
}

}  // namespace
}  // namespace plio::testing
