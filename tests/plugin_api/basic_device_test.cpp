/*
 * Runs Device's own set_register_sync and get_register_sync over mocked primitives, and checks
 * which primitives each calls for each outcome and what it returns. It also checks that an
 * OwnedData event's deleter runs once whether the event or a receiver ends up holding the buffer,
 * and pins the variant's alternative indexes.
 */
#include "tests/support/mock_device.hpp"

#include <gtest/gtest.h>

namespace plio::testing {
namespace {

using ::testing::Return;
using ::testing::StrictMock;

// A device that runs the interface's own compositions over mocked primitives.
class ComposingDevice : public StrictMock<MockDevice> {
public:
    ComposingDevice() {
        // The sync methods are redirected to the base Device versions, so a call runs the
        // interface's composition while the strict mock still records it and checks the primitives
        // it reaches.
        ON_CALL(*this, set_register_sync).WillByDefault([this](unsigned a, unsigned v, unsigned m) {
            return Device::set_register_sync(a, v, m);
        });
        ON_CALL(*this, get_register_sync).WillByDefault([this](unsigned a) { return Device::get_register_sync(a); });
        // Set here because every test's device is destroyed when its scope ends.
        EXPECT_CALL(*this, destroyed);
    }
};

struct SetCase {
    BasicDeviceStatus set_result;
    std::optional<BasicDeviceStatus> send_result;  // empty: send_registers must not be called
    BasicDeviceStatus expected;
};

class SetRegisterSync : public ::testing::TestWithParam<SetCase> {};

// The strict mock fails the test if send_registers runs in a case that expects none.
TEST_P(SetRegisterSync, CommitsOnlyAfterASuccessfulSet) {
    auto c = GetParam();
    ComposingDevice device;
    EXPECT_CALL(device, set_register_sync(7, 0xAB, 0xFF));
    EXPECT_CALL(device, set_register(7, 0xAB, 0xFF)).WillOnce(Return(c.set_result));
    if (c.send_result) EXPECT_CALL(device, send_registers).WillOnce(Return(*c.send_result));
    EXPECT_EQ(device.set_register_sync(7, 0xAB, 0xFF), c.expected);
}

// A successful set followed by send gives send's result (0 or 1); a failed set skips send and
// yields 1.
INSTANTIATE_TEST_SUITE_P(Compositions, SetRegisterSync,
                         ::testing::Values(SetCase{0, 0, 0}, SetCase{0, 1, 1}, SetCase{1, std::nullopt, 1},
                                           // any non-zero set result still yields exactly 1
                                           SetCase{7, std::nullopt, 1}));

struct GetCase {
    BasicDeviceStatus read_result;
    std::optional<unsigned> value;  // empty: get_register must not be called
    std::optional<unsigned> expected;
};

class GetRegisterSync : public ::testing::TestWithParam<GetCase> {};

// get_register may run only after read_registers succeeded; on failure the result is empty.
TEST_P(GetRegisterSync, ReadsOnlyAfterASuccessfulLatch) {
    auto c = GetParam();
    ComposingDevice device;
    EXPECT_CALL(device, get_register_sync(0x20));
    EXPECT_CALL(device, read_registers).WillOnce(Return(c.read_result));
    if (c.value) EXPECT_CALL(device, get_register(0x20)).WillOnce(Return(*c.value));
    EXPECT_EQ(device.get_register_sync(0x20), c.expected);
}

// 0 read back stays a value distinct from the empty result of a failed latch.
INSTANTIATE_TEST_SUITE_P(Compositions, GetRegisterSync,
                         ::testing::Values(GetCase{0, 42u, 42u}, GetCase{0, 0u, 0u},
                                           GetCase{1, std::nullopt, std::nullopt}));

// Events: the deleter of an OwnedData buffer runs exactly once, whoever ends up holding it.
int freed = 0;
// freed counts deleter calls; each test resets it to 0 before use.
void counting_delete(unsigned char* p) {
    ++freed;
    delete[] p;
}

// Builds an event whose buffer is owned by a unique_ptr with counting_delete and whose length is
// 4.
DataStream::Event owned_event(unsigned char* data) { return DataStream::Events::OwnedData{{data, counting_delete}, 4}; }

TEST(OwnedData, BufferLeftInTheEventIsFreedWithTheEvent) {
    freed = 0;
    DataStream::Callback callback = [](DataStream::Event&& event) {
        EXPECT_EQ(std::get<DataStream::Events::OwnedData>(event).length, 4u);
        EXPECT_EQ(freed, 0);
    };
    {
        auto event = owned_event(new unsigned char[4]);
        // The callback only looks at the event, so the buffer stays in it and is freed once the
        // event leaves the block.
        callback(std::move(event));
    }
    EXPECT_EQ(freed, 1);
}

TEST(OwnedData, BufferTakenByTheReceiverIsFreedOnceWhenItLetsGo) {
    freed = 0;
    std::unique_ptr<unsigned char[], void (*)(unsigned char*)> kept(nullptr, counting_delete);
    DataStream::Callback callback = [&](DataStream::Event&& event) {
        // Moving the unique_ptr out leaves the event holding null, so destroying the event frees
        // nothing.
        kept = std::move(std::get<DataStream::Events::OwnedData>(event).data);
    };
    {
        auto event = owned_event(new unsigned char[4]);
        callback(std::move(event));
    }
    EXPECT_EQ(freed, 0);
    kept.reset();
    EXPECT_EQ(freed, 1);
}

TEST(OwnedData, NullBufferCallsNoDeleter) {
    freed = 0;
    { auto event = owned_event(nullptr); }
    EXPECT_EQ(freed, 0);
}

// The host relies on the alternatives' indexes.
static_assert(std::is_same_v<std::variant_alternative_t<0, DataStream::Event>, DataStream::Events::Stop>);
static_assert(std::is_same_v<std::variant_alternative_t<1, DataStream::Event>, DataStream::Events::Error>);
static_assert(std::is_same_v<std::variant_alternative_t<2, DataStream::Event>, DataStream::Events::OwnedData>);
static_assert(std::is_same_v<std::variant_alternative_t<3, DataStream::Event>, DataStream::Events::DataView>);

}  // namespace
}  // namespace plio::testing
