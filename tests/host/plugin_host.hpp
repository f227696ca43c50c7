#pragma once

#include "plugin_api/device_manager.hpp"

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

namespace plio::host {

// A plug-in file loaded with dlopen. The library stays loaded until this object and every
// manager created from it are gone, since their code lives in the library.
class Plugin {
public:
    // Throws std::runtime_error with the loader's message when the file cannot be loaded or
    // does not export create_manager.
    explicit Plugin(const std::filesystem::path& file);

    // A new manager owned, as the host must own it, by a std::shared_ptr.
    std::shared_ptr<DeviceManager> create_manager() const;

    // A new manager that no std::shared_ptr owns, to show what the plug-in does without one.
    // The library stays loaded as long as this object lives.
    std::unique_ptr<DeviceManager> create_unowned_manager() const;

private:
    std::shared_ptr<void> library;
    DeviceManager* (*entry)() = nullptr;
};

// Calls info, location, list_devices and get_device_options and prints what each returns or
// throws.
void describe(DeviceManager& manager, std::ostream& out);

// Calls create_device with `options` and prints the result, the device's status and
// information, or what was thrown. Returns the device, or null when creation failed.
std::unique_ptr<Device> create(DeviceManager& manager, const std::string& options, std::ostream& out);

}  // namespace plio::host
