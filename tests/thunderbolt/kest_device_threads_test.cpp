/*
 * Checks that a KestDevice and the read stream it started can be destroyed on separate threads, in
 * either order or at the same moment, without closing the card's nodes too early and without
 * leaving any open afterwards. SetUp opens card 0, records the descriptors and mappings the card
 * holds by itself, and creates the device. It then starts a stream on pipe 0xA0 while the card
 * produces without pause, and waits for data to arrive. Each test compares open_nodes() against
 * that baseline and checks that the stream's log ends with exactly one stop.
 */
#include "thunderbolt/kest_device.hpp"

#include "tests/thunderbolt/support/opened_card.hpp"
#include "tests/thunderbolt/support/process_resources.hpp"
#include "tests/thunderbolt/support/stream_recorder.hpp"

#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <thread>

namespace plio {
namespace {

using card::Card;
using testing::StreamLog;
using testing::StreamRecorder;

// Card 0 producing without pause, a device on it with a running stream.
class DeviceAndStreamThreads : public card::testing::PrivateDevTest {
protected:
    void SetUp() override {
        PrivateDevTest::SetUp();
        // An assertion in the base SetUp only ends that call, so this return keeps a skipped or
        // failed fixture from opening a card.
        if (IsSkipped() || HasFatalFailure()) return;
        card = std::make_unique<Card>(0);
        recorder.emplace(card.get());
        // Taken before the device exists, this count covers only what the card itself keeps open,
        // so every later comparison with it shows what the device and the stream add or leak.
        card_own = open_nodes();
        device = std::make_unique<KestDevice>(card->id(), false);
        card->produce_continuously(true);
        stream = device->start_read_stream(0xA0, recorder->callback(), 16384);
        // At least three data events prove the stream is really running before any test starts
        // releasing holders.
        ASSERT_TRUE(recorder->wait_until([](const StreamLog& log) { return log.data_count() >= 3; }));
    }

    // Descriptors and mappings of the card's nodes in this process; the card has its own.
    std::size_t open_nodes() const {
        return testing::descriptors_of(card->node(Card::Node::user)) +
               testing::descriptors_of(card->node(Card::Node::c2h)) +
               testing::mappings_of(card->node(Card::Node::user));
    }

    std::unique_ptr<Card> card;
    std::size_t card_own = 0;
    std::optional<StreamRecorder> recorder;
    std::unique_ptr<KestDevice> device;
    std::unique_ptr<Device::DataStream> stream;
};

TEST_F(DeviceAndStreamThreads, DeviceGoesFirstTheStreamKeepsTheCardOpen) {
    const std::size_t opened = open_nodes();
    // The device adds the user and c2h descriptors plus one mapping of the user node, so three
    // above the baseline.
    EXPECT_EQ(opened, card_own + 3) << "two descriptors and the mapping";
    // Releasing on another thread and joining before the check makes the teardown run off the
    // thread that created the device.
    std::thread([&] { device.reset(); }).join();
    EXPECT_EQ(open_nodes(), opened) << "the stream still reads the card";
    const auto before = recorder->log().data_count();
    // More than two further events after the device is gone show that the stream still reads from
    // the card on its own.
    ASSERT_TRUE(recorder->wait_until([&](const StreamLog& log) { return log.data_count() > before + 2; }));
    std::thread([&] { stream.reset(); }).join();
    EXPECT_EQ(open_nodes(), card_own);
    EXPECT_TRUE(recorder->log().ends_with_single_stop());
}

TEST_F(DeviceAndStreamThreads, StreamGoesFirst) {
    std::thread([&] { stream.reset(); }).join();
    EXPECT_TRUE(recorder->log().ends_with_single_stop());
    EXPECT_TRUE(device->get_status()) << "the device still reads the card";
    std::thread([&] { device.reset(); }).join();
    EXPECT_EQ(open_nodes(), card_own);
}

// Both threads start before either is joined, so the two destructors may overlap; afterwards
// nothing may stay open and the stream must still report a single stop.
TEST_F(DeviceAndStreamThreads, BothGoAtOnce) {
    std::thread stream_end([&] { stream.reset(); });
    std::thread device_end([&] { device.reset(); });
    stream_end.join();
    device_end.join();
    EXPECT_EQ(open_nodes(), card_own);
    EXPECT_TRUE(recorder->log().ends_with_single_stop());
}

}  // namespace
}  // namespace plio
