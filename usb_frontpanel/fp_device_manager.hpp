#pragma once

#include "plugin_api/device_manager.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace plio {

// The manager of the USB plug-in: lists the attached boards by serial number and brings a
// board up with the bitfile of the requested mode. It keeps no state between calls.
class fp_device_manager : public DeviceManager {
public:
    ~fp_device_manager() override;

    std::string info() const override;
    // The plug-in file itself.
    std::filesystem::path location() const override;
    // A JSON array of {"serial": "..."} objects, one a supported board, in the library's order.
    std::string list_devices() const override;
    std::string get_device_options() const override;
    // Validates the options, finds the bitfile and brings the board up. Throws what the
    // failed step throws.
    std::unique_ptr<Device> create_device(const std::string& options) override;
};

}  // namespace plio
