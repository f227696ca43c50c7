/*
 * Forwards every Device operation of a managed device to the plug-in's own device and holds a
 * std::shared_ptr to the manager, so the manager outlives each device handed out. Streams get
 * their own wrapper, which takes a fresh manager reference through the weak self-reference, so an
 * open stream keeps the manager alive by itself. The *_sync operations are not overridden: the
 * base versions call the forwarding set_register, send_registers, read_registers and get_register.
 */
#include "plugin_api/device_manager.hpp"

namespace plio {

// start_read_stream dereferences `manager`, so it must not be null; every forwarding call
// dereferences `device` the same way.
DeviceManager::ManagedDevice::ManagedDevice(std::shared_ptr<DeviceManager> manager, std::unique_ptr<Device> device)
    : manager(std::move(manager)), device(std::move(device)) {}

BasicDeviceStatus DeviceManager::ManagedDevice::set_register(unsigned address, unsigned value, unsigned mask) {
    return device->set_register(address, value, mask);
}

BasicDeviceStatus DeviceManager::ManagedDevice::send_registers() { return device->send_registers(); }

unsigned DeviceManager::ManagedDevice::get_register(unsigned address) { return device->get_register(address); }

BasicDeviceStatus DeviceManager::ManagedDevice::read_registers() { return device->read_registers(); }

BasicDeviceStatus DeviceManager::ManagedDevice::trigger(unsigned address, int bit) {
    return device->trigger(address, bit);
}

unsigned long DeviceManager::ManagedDevice::write(unsigned address, unsigned long length, const unsigned char* data) {
    return device->write(address, length, data);
}

unsigned long DeviceManager::ManagedDevice::read(unsigned address, unsigned long length, unsigned char* buffer) {
    return device->read(address, length, buffer);
}

std::unique_ptr<Device::DataStream> DeviceManager::ManagedDevice::start_read_stream(
    unsigned address, plio::DataStream::Callback&& callback, unsigned long size) {
    auto stream = device->start_read_stream(address, std::move(callback), size);
    // A device that starts no stream yields null here, and no manager reference is taken.
    if (!stream) return nullptr;
    // A fresh reference through the weak self-reference, not a copy of ours: a manager that
    // nobody owns through std::shared_ptr throws std::bad_weak_ptr here, and unwinding then
    // stops and destroys the stream.
    auto owner = manager->shared_from_this();
    return std::make_unique<ManagedDataStream>(std::move(stream), std::move(owner));
}

std::expected<std::string, std::string> DeviceManager::ManagedDevice::get_status() { return device->get_status(); }

std::expected<std::string, std::string> DeviceManager::ManagedDevice::get_info() { return device->get_info(); }

DeviceManager::ManagedDevice::ManagedDataStream::ManagedDataStream(std::unique_ptr<Device::DataStream> stream,
                                                                   std::shared_ptr<DeviceManager> manager)
    : stream(std::move(stream)), manager(std::move(manager)) {}

// `stream` is never null, because start_read_stream builds a wrapper only around a non-null
// stream.
void DeviceManager::ManagedDevice::ManagedDataStream::stop() { stream->stop(); }

void DeviceManager::ManagedDevice::ManagedDataStream::wait_stop() { stream->wait_stop(); }

}  // namespace plio
