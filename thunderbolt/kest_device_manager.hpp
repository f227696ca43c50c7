#pragma once

#include "plugin_api/device_manager.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace plio {

// The manager of the PCI Express plug-in: lists the cards present by their position in the
// enumeration and opens one as a KestDevice, warm-booting it first into the firmware mode
// that the options ask for. It keeps no state between calls.
class kest_device_manager : public DeviceManager {
public:
    ~kest_device_manager() override;

    std::string info() const override;
    // The plug-in file itself.
    std::filesystem::path location() const override;
    // A JSON array of {"id": n} objects, n the card's position in the enumeration.
    std::string list_devices() const override;
    std::string get_device_options() const override;
    // Validates the options, opens card "id" and reboots it when it runs another "mode".
    // Throws what the failed step throws; std::out_of_range for an id beyond the cards found.
    std::unique_ptr<Device> create_device(const std::string& options) override;
};

}  // namespace plio
