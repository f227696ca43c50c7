#pragma once

#include "plugin_api/basic_device.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace plio {

// The manager a plug-in hands to the host through `create_manager`. The host must own it
// through std::shared_ptr: devices and streams take their references to it through the
// weak self-reference. The order of the virtual operations is part of the binary contract.
class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
public:
    class ManagedDevice;

    virtual ~DeviceManager() = default;

    virtual std::string info() const = 0;
    virtual std::filesystem::path location() const = 0;
    virtual std::string list_devices() const = 0;
    virtual std::string get_device_options() const = 0;
    virtual std::unique_ptr<Device> create_device(const std::string& options) = 0;
};

// Wraps a device handed to the host so that the manager outlives it. Members are declared so
// that destruction gives up the device first and the manager second.
class DeviceManager::ManagedDevice : public Device {
public:
    class ManagedDataStream;

    ManagedDevice(std::shared_ptr<DeviceManager> manager, std::unique_ptr<Device> device);

    BasicDeviceStatus set_register(unsigned address, unsigned value, unsigned mask) override;
    BasicDeviceStatus send_registers() override;
    unsigned get_register(unsigned address) override;
    BasicDeviceStatus read_registers() override;
    BasicDeviceStatus trigger(unsigned address, int bit) override;
    unsigned long write(unsigned address, unsigned long length, const unsigned char* data) override;
    unsigned long read(unsigned address, unsigned long length, unsigned char* buffer) override;
    std::unique_ptr<DataStream> start_read_stream(unsigned address, plio::DataStream::Callback&& callback,
                                                  unsigned long size) override;
    std::expected<std::string, std::string> get_status() override;
    std::expected<std::string, std::string> get_info() override;

private:
    std::shared_ptr<DeviceManager> manager;
    std::unique_ptr<Device> device;
};

// Wraps a stream handed to the host. Destruction releases the manager first, then stops,
// waits for and destroys the stream.
class DeviceManager::ManagedDevice::ManagedDataStream : public Device::DataStream {
public:
    ManagedDataStream(std::unique_ptr<Device::DataStream> stream, std::shared_ptr<DeviceManager> manager);

    void stop() override;
    void wait_stop() override;

private:
    std::unique_ptr<Device::DataStream> stream;
    std::shared_ptr<DeviceManager> manager;
};

}  // namespace plio

// The one symbol each plug-in file exports; it returns a new manager that the caller must
// take into a std::shared_ptr at once.
#define PLIO_EXPORT __attribute__((visibility("default")))
extern "C" PLIO_EXPORT plio::DeviceManager* create_manager();
