/*
 * Implements the plug-in's manager. It returns a fixed description and option schema as JSON text
 * and lists devices by their position in the enumeration. create_device checks the options against
 * the schema and opens the card at that position as a KestDevice. It reboots the card when a
 * requested mode differs from the running one, then wraps it in a ManagedDevice that shares
 * ownership of the manager. create_manager is the exported entry point and returns a manager made
 * with new.
 */
#include "thunderbolt/kest_device_manager.hpp"

#include "plugin_api/this_module_path.hpp"
#include "plugin_api/validate_and_set_default.hpp"
#include "thunderbolt/kest_device.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace plio {
namespace {

constexpr const char* description = R"({
    "name":"PLIO Thunderbolt",
    "description":"The manager supports the latest Thunderbolt interfaces, ensuring low-latency and high-performance data transfer for advanced neuroscience research."
})";

// The mode enum lists exactly the images warm_boot knows, so validated options never reach its
// Unknown Boot Mode exception.
constexpr const char* options_schema = R"({
    "type": "object",
    "properties": {
        "id": {
            "type": "integer",
            "default": 0
        },
        "mode": {
            "type": "string",
            "enum": ["bootloader", "rhd", "rhs", "np"]
        },
        "skip_init": {
            "type": "boolean",
            "default": false,
            "description": "Skip FPGA initialization"
        }
    },
    "required": ["id"]
})";

}  // namespace

kest_device_manager::~kest_device_manager() = default;

std::string kest_device_manager::info() const { return description; }

std::filesystem::path kest_device_manager::location() const { return this_module_path(); }

// Only the number of cards is used: two cards give [{"id": 0},{"id": 1}], and no card gives [].
std::string kest_device_manager::list_devices() const {
    const auto cards = KestDevice::list_devices().size();
    std::vector<std::string> entries;
    for (std::size_t position = 0; position < cards; ++position)
        entries.push_back(fmt::format("{{\"id\": {}}}", position));
    return fmt::format("[{}]", fmt::join(entries, ","));
}

std::string kest_device_manager::get_device_options() const { return options_schema; }

std::unique_ptr<Device> kest_device_manager::create_device(const std::string& options) {
    auto configuration = validate_and_set_default(options, options_schema);
    auto ids = KestDevice::list_devices();
    // A negative id wraps to a huge number, which the bounds check refuses.
    const auto id = configuration["id"].get<std::uint64_t>();
    // Throws std::out_of_range before any card is touched.
    auto device = std::make_unique<KestDevice>(ids.at(id), configuration["skip_init"].get<bool>());

    // The running Mode from the status JSON is compared with the requested one, and a match skips
    // the reboot. Otherwise reboot runs and initialises the card again after the constructor's own
    // fpga_init; a result of 1 becomes an exception.
    if (configuration.contains("mode")) {
        const auto status = device->get_status();
        if (!status) throw std::runtime_error("Cannot get device status: " + status.error());
        auto parsed = nlohmann::json::parse(*status);
        if (parsed["Mode"] != configuration["mode"] && device->reboot(configuration["mode"].get<std::string>()) == 1)
            throw std::runtime_error("PLIO Reboot Failed");
    }

    // Without a shared owner this throws, and the device is destroyed on the way out, which
    // closes the card.
    auto self = shared_from_this();
    return std::make_unique<ManagedDevice>(std::move(self), std::move(device));
}

}  // namespace plio

extern "C" PLIO_EXPORT plio::DeviceManager* create_manager() { return new plio::kest_device_manager(); }
