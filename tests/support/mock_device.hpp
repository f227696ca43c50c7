/*
 * Provides gmock doubles of Device, its DataStream and DeviceManager. Each mock adds a destroyed()
 * mock method that its destructor calls, so a test can expect the release of each object and put
 * those releases in order, for example across the release orders of release_order.hpp.
 */
#pragma once

#include "plugin_api/device_manager.hpp"

#include <gmock/gmock.h>

namespace plio::testing {

class MockDevice : public Device {
public:
    MOCK_METHOD(BasicDeviceStatus, set_register_sync, (unsigned, unsigned, unsigned), (override));
    MOCK_METHOD(BasicDeviceStatus, set_register, (unsigned, unsigned, unsigned), (override));
    MOCK_METHOD(BasicDeviceStatus, send_registers, (), (override));
    MOCK_METHOD(std::optional<unsigned>, get_register_sync, (unsigned), (override));
    MOCK_METHOD(unsigned, get_register, (unsigned), (override));
    MOCK_METHOD(BasicDeviceStatus, read_registers, (), (override));
    MOCK_METHOD(BasicDeviceStatus, trigger, (unsigned, int), (override));
    MOCK_METHOD(unsigned long, write, (unsigned, unsigned long, const unsigned char*), (override));
    MOCK_METHOD(unsigned long, read, (unsigned, unsigned long, unsigned char*), (override));
    // The callback arrives as an rvalue reference, so an action that wants to keep it must move
    // from the argument.
    MOCK_METHOD(std::unique_ptr<DataStream>, start_read_stream, (unsigned, plio::DataStream::Callback&&, unsigned long),
                (override));
    // The return type is wrapped in parentheses because its comma would otherwise split the
    // macro's arguments.
    MOCK_METHOD((std::expected<std::string, std::string>), get_status, (), (override));
    MOCK_METHOD((std::expected<std::string, std::string>), get_info, (), (override));
    MOCK_METHOD(void, destroyed, ());
    // Reporting from the destructor lets an EXPECT_CALL on destroyed() check when the owner lets
    // go.
    ~MockDevice() override { destroyed(); }
};

class MockStream : public Device::DataStream {
public:
    MOCK_METHOD(void, stop, (), (override));
    MOCK_METHOD(void, wait_stop, (), (override));
    MOCK_METHOD(void, destroyed, ());
    ~MockStream() override { destroyed(); }
};

class MockManager : public DeviceManager {
public:
    MOCK_METHOD(std::string, info, (), (const, override));
    MOCK_METHOD(std::filesystem::path, location, (), (const, override));
    MOCK_METHOD(std::string, list_devices, (), (const, override));
    MOCK_METHOD(std::string, get_device_options, (), (const, override));
    MOCK_METHOD(std::unique_ptr<Device>, create_device, (const std::string&), (override));
    MOCK_METHOD(void, destroyed, ());
    ~MockManager() override { destroyed(); }
};

}  // namespace plio::testing
