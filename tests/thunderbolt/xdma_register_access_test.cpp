/*
 * Checks, against a register model that logs every access, which registers the XDMA receive path
 * and stream construction read and write, and in what order relative to reading the DMA node. The
 * fixture puts a pipe's read end into the model's device as c2h_fd, so a test can count the bytes
 * still unread at the moment a register is written. Each test compares the model's access log with
 * the exact sequence it expects.
 */
#include "platform/card/register_model.hpp"
#include "thunderbolt/xdma_linux.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <vector>

namespace plio::xdma {
namespace {

using Access = plio::testing::RegisterModel::Access;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The register model for the window and a pipe, filled with `bytes`, for the DMA node.
class XdmaRegisterAccess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(pipe_ends), 0);
        // The read end stands in for the DMA node, so whatever the code under test reads is
        // drained from this pipe.
        model.device().c2h_fd = pipe_ends[0];
    }
    void TearDown() override {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
    }

    void fill_pipe(std::size_t bytes) {
        const std::vector<unsigned char> data(bytes, 0x5A);
        ASSERT_EQ(::write(pipe_ends[1], data.data(), data.size()), static_cast<ssize_t>(bytes));
    }
    // FIONREAD reports the bytes still unread, which tells a test whether receive consumed any of
    // the pipe.
    int bytes_in_pipe() const {
        int bytes = 0;
        ::ioctl(pipe_ends[0], FIONREAD, &bytes);
        return bytes;
    }

    plio::testing::RegisterModel model;
    int pipe_ends[2] = {-1, -1};
};

// A level of 3000 yields a 4096-byte chunk and an exponent write of 12 (2^12 = 4096); the hook
// fires on that write and sees all 6000 bytes still in the pipe, so the write comes before the
// read.
TEST_F(XdmaRegisterAccess, ReceiveReadsTheLevelOnceAndWritesTheExponentOnceBeforeItReads) {
    fill_pipe(6000);
    model.set(fifo_level_register, 3000);
    int in_pipe_at_write = -1;
    model.on_write(transfer_exponent_register, [&](std::uint32_t) { in_pipe_at_write = bytes_in_pipe(); });

    auto received = receive(model.device(), 0);

    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(received->second, 4096u);
    EXPECT_EQ(in_pipe_at_write, 6000);
    EXPECT_THAT(model.log(),
                ElementsAre(Access::read(fifo_level_register, 3000), Access::write(transfer_exponent_register, 12)));
}

// A level with only bit 31 set counts as empty: receive fails, writes no exponent and leaves all
// 100 bytes in the pipe.
TEST_F(XdmaRegisterAccess, ReceiveWithNothingAvailableOnlyReadsTheLevel) {
    fill_pipe(100);
    model.set(fifo_level_register, 0x80000000u);

    EXPECT_FALSE(receive(model.device(), 0));
    EXPECT_THAT(model.log(), ElementsAre(Access::read(fifo_level_register, 0x80000000u)));
    EXPECT_EQ(bytes_in_pipe(), 100);
}

TEST_F(XdmaRegisterAccess, StreamConstructionTouchesTheExponentOnlyAsItsModeAsks) {
    struct Case {
        unsigned long hint;
        bool np_mode;
        std::vector<Access> construction;
    };
    // A hint of 5000 writes exponent 12, a zero hint reads the register's value instead, and the
    // legacy mode neither reads nor writes it.
    const Case cases[] = {
        {5000, false, {Access::write(transfer_exponent_register, 12)}},
        {0, false, {Access::read(transfer_exponent_register, 30)}},
        {5000, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "hint " << c.hint << (c.np_mode ? ", legacy" : ""));
        model.clear_log();
        model.set(transfer_exponent_register, 30);  // a chunk the FIFO never holds: the reader only polls
        auto stream = get_stream([](plio::DataStream::Event&&) {}, &model.device(), c.hint, c.np_mode, nullptr);
        stream->stop();
        if (c.np_mode) fill_pipe(1);  // the legacy reader may be waiting in its read
        stream->wait_stop();

        auto log = model.log();
        // The log must start with the construction accesses of the case; whatever follows can only
        // be level polls that return 0.
        ASSERT_GE(log.size(), c.construction.size());
        EXPECT_EQ(std::vector(log.begin(), log.begin() + c.construction.size()), c.construction);
        for (auto access = log.begin() + c.construction.size(); access != log.end(); ++access) {
            EXPECT_EQ(*access, Access::read(fifo_level_register, 0));  // the reader only looks at the level
        }
        if (c.np_mode) {
            // For the legacy case the log is empty as a whole, so its reader touches no register
            // at all.
            EXPECT_THAT(log, IsEmpty());  // the legacy reader reads blindly
        }
    }
}

}  // namespace
}  // namespace plio::xdma
