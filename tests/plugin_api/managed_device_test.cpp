/*
 * Tests DeviceManager::ManagedDevice and the stream wrapper it returns. Every operation must reach
 * the wrapped device once with the same arguments and give back its result, the sync compositions
 * must run on the wrapper, and lifetimes must be ordered: the device is destroyed before the
 * wrapper drops its manager reference, and a stream wrapper drops its manager reference before
 * destroying the stream. Wrapped sets up a wrapper around strict mocks with a shared manager, and
 * its destructor sets the destruction expectations that end each test.
 */
#include "tests/support/mock_device.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace plio::testing {
namespace {

using ::testing::_;
using ::testing::ByMove;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::MockFunction;
using ::testing::Return;
using ::testing::StrictMock;

// A managed device around a strict mock, with the manager owned as the host owns it.
struct Wrapped {
    std::shared_ptr<StrictMock<MockManager>> manager = std::make_shared<StrictMock<MockManager>>();
    StrictMock<MockDevice>* device = new StrictMock<MockDevice>();
    std::unique_ptr<Device> wrapper =
        std::make_unique<DeviceManager::ManagedDevice>(manager, std::unique_ptr<Device>(device));

    // The manager's expectation is set after the wrapper is gone, because its last reference is
    // the member shared_ptr, destroyed only after this body.
    ~Wrapped() {
        EXPECT_CALL(*device, destroyed);
        wrapper.reset();
        EXPECT_CALL(*manager, destroyed);
    }
};

TEST(ManagedDevice, ForwardsEveryOperationOnceWithItsArgumentsAndResult) {
    Wrapped w;
    // Buffers are matched by address, so the wrapper must pass the very same pointers through.
    unsigned char out[4] = {};
    const unsigned char in[4] = {1, 2, 3, 4};
    // Each primitive returns a distinct non-default value, so a result the wrapper replaced or
    // dropped would show.
    EXPECT_CALL(*w.device, set_register(0x1F, 0xDEADBEEF, 0x0000FFFF)).WillOnce(Return(1));
    EXPECT_CALL(*w.device, send_registers).WillOnce(Return(1));
    EXPECT_CALL(*w.device, get_register(0x3F)).WillOnce(Return(0xCAFEu));
    EXPECT_CALL(*w.device, read_registers).WillOnce(Return(1));
    EXPECT_CALL(*w.device, trigger(0x45, -3)).WillOnce(Return(1));
    EXPECT_CALL(*w.device, write(0x83, 4, in)).WillOnce(Return(77ul));
    EXPECT_CALL(*w.device, read(0xA0, 4, out)).WillOnce(Return(3ul));
    EXPECT_CALL(*w.device, get_status).WillOnce(Return(std::expected<std::string, std::string>("status")));
    EXPECT_CALL(*w.device, get_info).WillOnce(Return(std::unexpected(std::string("broken"))));

    EXPECT_EQ(w.wrapper->set_register(0x1F, 0xDEADBEEF, 0x0000FFFF), 1u);
    EXPECT_EQ(w.wrapper->send_registers(), 1u);
    EXPECT_EQ(w.wrapper->get_register(0x3F), 0xCAFEu);
    EXPECT_EQ(w.wrapper->read_registers(), 1u);
    EXPECT_EQ(w.wrapper->trigger(0x45, -3), 1u);
    EXPECT_EQ(w.wrapper->write(0x83, 4, in), 77ul);
    EXPECT_EQ(w.wrapper->read(0xA0, 4, out), 3ul);
    EXPECT_EQ(w.wrapper->get_status(), "status");
    EXPECT_EQ(w.wrapper->get_info().error(), "broken");
}

TEST(ManagedDevice, CompositionsRunOnTheWrapperNotOnTheDevice) {
    Wrapped w;
    // The strict mock fails the test if its own set_register_sync or get_register_sync runs.
    {
        // The order shows the composition at work: set then send on success, set alone when set
        // fails, read then get on success, read alone when read fails.
        InSequence order;
        EXPECT_CALL(*w.device, set_register(1, 2, 3)).WillOnce(Return(0));
        EXPECT_CALL(*w.device, send_registers).WillOnce(Return(0));
        EXPECT_CALL(*w.device, set_register(1, 2, 3)).WillOnce(Return(1));
        EXPECT_CALL(*w.device, read_registers).WillOnce(Return(0));
        EXPECT_CALL(*w.device, get_register(0x20)).WillOnce(Return(9u));
        EXPECT_CALL(*w.device, read_registers).WillOnce(Return(1));
    }
    EXPECT_EQ(w.wrapper->set_register_sync(1, 2, 3), 0u);
    EXPECT_EQ(w.wrapper->set_register_sync(1, 2, 3), 1u);
    EXPECT_EQ(w.wrapper->get_register_sync(0x20), 9u);
    EXPECT_EQ(w.wrapper->get_register_sync(0x20), std::nullopt);
}

TEST(ManagedDevice, DestroysTheDeviceBeforeReleasingTheManager) {
    auto manager = std::make_shared<StrictMock<MockManager>>();
    auto* raw_manager = manager.get();
    auto* device = new StrictMock<MockDevice>();
    auto wrapper = std::make_unique<DeviceManager::ManagedDevice>(manager, std::unique_ptr<Device>(device));
    manager.reset();  // the host drops its pointer first
    // InSequence requires the device's destruction before the manager's, whose last reference the
    // wrapper held.
    InSequence order;
    EXPECT_CALL(*device, destroyed);
    EXPECT_CALL(*raw_manager, destroyed);
    wrapper.reset();
}

TEST(ManagedDataStream, HandsTheCallbackToTheDeviceAndForwardsStopThenWaitStop) {
    Wrapped w;
    auto* stream = new StrictMock<MockStream>();
    MockFunction<void(DataStream::Event &&)> host_callback;
    // The device must receive a callback that reaches the host's; the mocked device calls it once
    // with Stop.
    EXPECT_CALL(host_callback, Call(_)).Times(1);
    EXPECT_CALL(*w.device, start_read_stream(0xA0, _, 65536))
        .WillOnce(Invoke([&](unsigned, DataStream::Callback&& callback, unsigned long) {
            callback(DataStream::Events::Stop{});
            return std::unique_ptr<Device::DataStream>(stream);
        }));
    auto handle = w.wrapper->start_read_stream(0xA0, host_callback.AsStdFunction(), 65536);
    ASSERT_NE(handle, nullptr);
    {
        InSequence order;
        EXPECT_CALL(*stream, stop);
        EXPECT_CALL(*stream, wait_stop);
        EXPECT_CALL(*stream, destroyed);
    }
    handle->stop();
    handle->wait_stop();
    handle.reset();
}

TEST(ManagedDataStream, ReleasesTheManagerBeforeDestroyingTheStream) {
    auto manager = std::make_shared<StrictMock<MockManager>>();
    auto* raw_manager = manager.get();
    auto* device = new StrictMock<MockDevice>();
    auto* stream = new StrictMock<MockStream>();
    auto wrapper = std::make_unique<DeviceManager::ManagedDevice>(manager, std::unique_ptr<Device>(device));
    EXPECT_CALL(*device, start_read_stream).WillOnce(Return(ByMove(std::unique_ptr<Device::DataStream>(stream))));
    auto handle = wrapper->start_read_stream(
        0xA0, [](DataStream::Event&&) {}, 0);
    // Host, device wrapper and stream wrapper each hold one reference.
    EXPECT_EQ(manager.use_count(), 3);  // host, device wrapper, stream wrapper

    manager.reset();
    EXPECT_CALL(*device, destroyed);
    wrapper.reset();
    // The manager goes first even though the stream outlives it; the stream wrapper drops its
    // reference before destroying the stream.
    InSequence order;
    EXPECT_CALL(*raw_manager, destroyed);
    EXPECT_CALL(*stream, destroyed);
    handle.reset();
}

TEST(ManagedDataStream, NoStreamFromTheDeviceTakesNoManagerReference) {
    Wrapped w;
    // ByMove is needed to return a move-only unique_ptr from a mock action.
    EXPECT_CALL(*w.device, start_read_stream).WillOnce(Return(ByMove(nullptr)));
    auto before = w.manager.use_count();
    EXPECT_EQ(w.wrapper->start_read_stream(
                  0xA0, [](DataStream::Event&&) {}, 0),
              nullptr);
    // A null stream must not keep a copy of the manager reference.
    EXPECT_EQ(w.manager.use_count(), before);
}

TEST(ManagedDataStream, ManagerWithoutSharedOwnerThrowsAndDestroysTheStream) {
    StrictMock<MockManager> manager;  // nobody owns it through std::shared_ptr
    auto* device = new StrictMock<MockDevice>();
    auto* stream = new StrictMock<MockStream>();
    // A non-owning pointer leaves the manager's weak self-reference empty.
    DeviceManager::ManagedDevice wrapper(std::shared_ptr<DeviceManager>(std::shared_ptr<void>(), &manager),
                                         std::unique_ptr<Device>(device));
    // With no shared owner the stream wrapper cannot take a manager reference and throws
    // std::bad_weak_ptr; the stream the device already returned is destroyed on the way out.
    EXPECT_CALL(*device, start_read_stream).WillOnce(Return(ByMove(std::unique_ptr<Device::DataStream>(stream))));
    EXPECT_CALL(*stream, destroyed);
    EXPECT_THROW(wrapper.start_read_stream(
                     0xA0, [](DataStream::Event&&) {}, 0),
                 std::bad_weak_ptr);
    // Met at scope end: wrapper, declared after manager, is destroyed first and destroys the
    // device, then the stack manager goes.
    EXPECT_CALL(*device, destroyed);
    EXPECT_CALL(manager, destroyed);
}

}  // namespace
}  // namespace plio::testing
