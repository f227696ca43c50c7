/*
 * Tests RegisterModel, an in-memory register window that the xdma::read_register and
 * xdma::write_register accessors reach through the handler the model hands out. A read takes its
 * value from a read hook first, then from values scripted with script_reads, then from the stored
 * word. Each access made through the accessors is logged at its word-aligned offset, while set and
 * get leave the log alone. Hooks may call back into the model, even to remove themselves. Offsets
 * from 0x4000 up throw std::out_of_range, and a handler that no model owns throws
 * std::logic_error.
 */
#include "platform/card/register_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace plio::testing {
namespace {

using Access = RegisterModel::Access;
using ::testing::ElementsAre;

TEST(RegisterModel, HandsOutAHandlerWithoutDescriptors) {
    RegisterModel model;
    EXPECT_EQ(model.device().user_fd, -1);
    EXPECT_EQ(model.device().c2h_fd, -1);
    ASSERT_NE(model.device().registers, nullptr);
    // The window is indexed by word, so byte offset 0x1498 lands at registers[0x526].
    model.set(0x1498, 7);
    EXPECT_EQ(model.device().registers[0x1498 / 4], 7u);
}

TEST(RegisterModel, ReadPrefersHookThenScriptThenStoredValue) {
    RegisterModel model;
    auto& device = model.device();
    model.set(0x10, 5);
    // Scripted values are used up in order, and the third read falls back to the stored 5.
    model.script_reads(0x10, {1, 2});
    EXPECT_EQ(xdma::read_register(device, 0x10), 1u);
    EXPECT_EQ(xdma::read_register(device, 0x10), 2u);
    EXPECT_EQ(xdma::read_register(device, 0x10), 5u);

    // A hook outranks a pending script, and a hooked read does not use up the script, so the 3 is
    // still there once the hook is removed.
    model.script_reads(0x10, {3});
    model.on_read(0x10, [] { return 9u; });
    EXPECT_EQ(xdma::read_register(device, 0x10), 9u);
    model.on_read(0x10, nullptr);
    EXPECT_EQ(xdma::read_register(device, 0x10), 3u);
}

TEST(RegisterModel, LogsEveryAccessInOrderAtItsRegister) {
    RegisterModel model;
    auto& device = model.device();
    xdma::write_register(device, 0x1499, 0xAB);
    EXPECT_EQ(xdma::read_register(device, 0x1498), 0xABu);
    EXPECT_EQ(model.get(0x149B), 0xABu);
    EXPECT_THAT(model.log(), ElementsAre(Access::write(0x1498, 0xAB), Access::read(0x1498, 0xAB)));
    // set and get do not log, so the size stays at the 2 entries above.
    model.set(0x20, 1);
    model.get(0x20);
    EXPECT_EQ(model.log().size(), 2u);
    model.clear_log();
    EXPECT_TRUE(model.log().empty());
}

TEST(RegisterModel, WriteHookSeesTheStoredValueAndMayUseTheModel) {
    RegisterModel model;
    // The hook runs after the value is stored and may re-enter the model: writing 4 sets 0x1510 to
    // 5, and once the hook is removed, writing 8 leaves it at 5.
    model.on_write(0x150C, [&](std::uint32_t value) {
        EXPECT_EQ(model.get(0x150C), value);
        model.set(0x1510, value + 1);
    });
    xdma::write_register(model.device(), 0x150C, 4);
    EXPECT_EQ(model.get(0x1510), 5u);
    model.on_write(0x150C, nullptr);
    xdma::write_register(model.device(), 0x150C, 8);
    EXPECT_EQ(model.get(0x1510), 5u);
}

TEST(RegisterModel, AHookMayRemoveItself) {
    RegisterModel model;
    model.set(0x40C, 6);
    // The hook removes itself during its own call, so the second read falls through to the stored
    // 6.
    model.on_read(0x40C, [&] {
        model.on_read(0x40C, nullptr);
        return 1u;
    });
    EXPECT_EQ(xdma::read_register(model.device(), 0x40C), 1u);
    EXPECT_EQ(xdma::read_register(model.device(), 0x40C), 6u);
}

TEST(RegisterModel, LoadsTextsInBothLayouts) {
    RegisterModel model;
    // load_text puts one character in each word ('A' at 0x100, 'B' at 0x104), while load_packed
    // packs four bytes per word, low byte first, so the fifth byte sits alone in 0x1804.
    model.load_text(0x100, "AB");
    EXPECT_EQ(model.get(0x100), 0x41u);
    EXPECT_EQ(model.get(0x104), 0x42u);
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    model.load_packed(0x1800, bytes);
    EXPECT_EQ(model.get(0x1800), 0x04030201u);
    EXPECT_EQ(model.get(0x1804), 0x05u);
}

TEST(RegisterModel, RefusesOffsetsOutsideTheWindow) {
    RegisterModel model;
    EXPECT_THROW(xdma::read_register(model.device(), 0x4000), std::out_of_range);
    EXPECT_THROW(xdma::write_register(model.device(), 0x4000, 1), std::out_of_range);
    // 0x3FFF is the last byte of the 0x4000-byte window.
    EXPECT_NO_THROW(xdma::read_register(model.device(), 0x3FFF));
}

TEST(RegisterModel, ModelsAreIndependent) {
    RegisterModel first;
    RegisterModel second;
    xdma::write_register(first.device(), 0x1404, 12);
    xdma::write_register(second.device(), 0x1404, 20);
    EXPECT_EQ(xdma::read_register(first.device(), 0x1404), 12u);
    EXPECT_EQ(xdma::read_register(second.device(), 0x1404), 20u);
    // first's log holds its own write and read only.
    EXPECT_EQ(first.log().size(), 2u);
}

TEST(RegisterModel, RefusesAHandlerThatNoModelOwns) {
    std::uint32_t window[4] = {};
    // Its window is a plain array, so the accessors find no model that owns it.
    xdma::handler stray{-1, window, -1};
    EXPECT_THROW(xdma::read_register(stray, 0), std::logic_error);
}

// A reader thread and the test thread on one model: the log stays whole and each read sees
// a value that was written.
TEST(RegisterModelThreads, ReaderThreadAndTestThreadShareAModel) {
    // Every written value lies in 1..writes and the stored word starts at 0, so any read above
    // writes would mean a value that was never written. Writes must still appear in the log as
    // 1..2000 in order among the interleaved reads.
    RegisterModel model;
    constexpr int writes = 2000;
    std::atomic<bool> done = false;
    std::thread reader([&] {
        while (!done) EXPECT_LE(xdma::read_register(model.device(), 0x1498), std::uint32_t{writes});
    });
    for (std::uint32_t i = 1; i <= writes; ++i) xdma::write_register(model.device(), 0x1498, i);
    done = true;
    reader.join();
    int written = 0;
    for (auto& access : model.log()) {
        if (access.kind != RegisterModel::Kind::write) continue;
        EXPECT_EQ(access.value, std::uint32_t(++written));
    }
    EXPECT_EQ(written, writes);
}

}  // namespace
}  // namespace plio::testing
