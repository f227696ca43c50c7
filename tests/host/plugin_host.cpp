/*
 * Loads a plug-in library with dlopen, looks up its create_manager entry point and turns each call
 * into a manager. The manager is either shared, with a deleter that keeps the library loaded, or
 * unowned. describe and create run the manager and device queries and print each result, or the
 * message of what was thrown, on `out`.
 */
#include "tests/host/plugin_host.hpp"

#include <dlfcn.h>

#include <ostream>
#include <stdexcept>

namespace plio::host {
namespace {

// A query that throws std::exception is printed as thrown, so the other queries still run.
template <typename Call>
void report(std::ostream& out, const char* what, Call&& call) {
    out << what << ": ";
    try {
        out << call() << '\n';
    } catch (const std::exception& e) {
        out << "threw " << e.what() << '\n';
    }
}

void report_expected(std::ostream& out, const char* what, const std::expected<std::string, std::string>& result) {
    out << what << ": " << (result ? *result : "error " + result.error()) << '\n';
}

}  // namespace

Plugin::Plugin(const std::filesystem::path& file) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    // Owned before the dlsym check, so a missing entry point still closes the handle as the
    // constructor throws.
    library = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
    entry = reinterpret_cast<DeviceManager* (*)()>(dlsym(handle, "create_manager"));
    if (!entry) throw std::runtime_error("create_manager not found in " + file.string());
}

std::shared_ptr<DeviceManager> Plugin::create_manager() const {
    // The deleter keeps the library loaded until the manager's destructor has run.
    return std::shared_ptr<DeviceManager>(entry(), [library = library](DeviceManager* manager) { delete manager; });
}

// Not owned through std::shared_ptr, so a ManagedDevice referring to it throws std::bad_weak_ptr
// when it opens a stream. Nothing keeps the library loaded for it.
std::unique_ptr<DeviceManager> Plugin::create_unowned_manager() const {
    return std::unique_ptr<DeviceManager>(entry());
}

void describe(DeviceManager& manager, std::ostream& out) {
    report(out, "info", [&] { return manager.info(); });
    report(out, "location", [&] { return manager.location().string(); });
    report(out, "list_devices", [&] { return manager.list_devices(); });
    report(out, "get_device_options", [&] { return manager.get_device_options(); });
}

std::unique_ptr<Device> create(DeviceManager& manager, const std::string& options, std::ostream& out) {
    out << "create_device " << options << ": ";
    std::unique_ptr<Device> device;
    try {
        device = manager.create_device(options);
    } catch (const std::exception& e) {
        out << "threw " << e.what() << '\n';
        // A failed creation prints the message and returns null.
        return nullptr;
    }
    out << "created\n";
    report_expected(out, "get_status", device->get_status());
    report_expected(out, "get_info", device->get_info());
    return device;
}

}  // namespace plio::host
