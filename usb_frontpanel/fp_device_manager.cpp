#include "usb_frontpanel/fp_device_manager.hpp"

#include "plugin_api/json_escape.hpp"
#include "plugin_api/this_module_path.hpp"
#include "plugin_api/validate_and_set_default.hpp"
#include "usb_frontpanel/ok_device.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <vector>

namespace plio {
namespace {

namespace fs = std::filesystem;

constexpr const char* description = R"({
    "name":"PLIO OpalKelly USB",
    "description":"The manager supports the classic OpalKelly USB interfaces."
})";

constexpr const char* options_schema = R"({
    "type": "object",
    "properties": {
        "serial": {
            "type": "string"
        },
        "mode": {
            "type": "string",
            "enum": ["rhd", "rhs"],
            "default": "rhd"
        },
        "bitfile_dir": {
            "type": "string",
            "default": "bitfiles"
        }
    },
    "required": ["serial"]
})";

// `path` without its last `count` components; the root stays the root.
fs::path up(fs::path path, int count) {
    for (int i = 0; i < count; ++i) path = path.parent_path();
    return path;
}

}  // namespace

fp_device_manager::~fp_device_manager() = default;

std::string fp_device_manager::info() const { return description; }

fs::path fp_device_manager::location() const { return this_module_path(); }

std::string fp_device_manager::list_devices() const {
    std::vector<std::string> entries;
    for (const auto& serial : OkDevice::list_devices())
        entries.push_back(fmt::format("{{\"serial\": \"{}\"}}", json_escape(serial)));
    return fmt::format("[{}]", fmt::join(entries, ","));
}

std::string fp_device_manager::get_device_options() const { return options_schema; }

std::unique_ptr<Device> fp_device_manager::create_device(const std::string& options) {
    auto configuration = validate_and_set_default(options, options_schema);
    // The library and the file system take these as C strings, which a NUL would cut short.
    for (const char* option : {"serial", "mode", "bitfile_dir"})
        if (configuration.at(option).get_ref<const std::string&>().find('\0') != std::string::npos)
            throw std::runtime_error(fmt::format("Option \"{}\" must not contain a NUL character", option));
    auto module = this_module_path();
    // The directory the host names (relative to its working directory), the resources beside
    // the plug-in's directory, and those of the installation the plug-in lives in.
    const fs::path directories[] = {fs::path(configuration["bitfile_dir"].get<std::string>()),
                                    up(module, 2) / "resources", up(module, 4) / "lib" / "plio" / "resources"};
    auto name = fmt::format("{}.bit", configuration["mode"].get<std::string>());
    fs::path bitfile;
    for (const auto& directory : directories) {
        if (fs::exists(directory / name)) {
            bitfile = directory / name;
            break;
        }
    }
    if (bitfile.empty())
        throw std::runtime_error(fmt::format("No bitfile found, searched in: \"{}\" and \"{}\"",
                                             directories[0].string(), directories[1].string()));

    auto device = std::make_unique<OkDevice>(bitfile.string(), configuration["serial"].get<std::string>());
    // Without a shared owner this throws, and the device is destroyed on the way out, which
    // resets and closes the board.
    auto self = shared_from_this();
    return std::make_unique<ManagedDevice>(std::move(self), std::move(device));
}

}  // namespace plio

extern "C" PLIO_EXPORT plio::DeviceManager* create_manager() { return new plio::fp_device_manager(); }
