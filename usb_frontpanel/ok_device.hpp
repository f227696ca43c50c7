#pragma once

#include "platform/frontpanel/frontpanel.hpp"
#include "plugin_api/basic_device.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plio {

// A USB board driven through the FrontPanel library. Construction opens the board by serial,
// loads the bitfile and runs the start-up sequence; from then on every library call for the
// board runs on the worker of its handler, which the device and its streams share.
class OkDevice : public Device {
public:
    struct handler;

    // The only board model that the plug-in drives.
    static constexpr int supported_model_code = 43;

    // Throws std::runtime_error with the text of the failed step.
    OkDevice(const std::string& bitfile, const std::string& serial);
    ~OkDevice() override;

    BasicDeviceStatus set_register_sync(unsigned address, unsigned value, unsigned mask) noexcept override;
    BasicDeviceStatus set_register(unsigned address, unsigned value, unsigned mask) noexcept override;
    BasicDeviceStatus send_registers() noexcept override;
    std::optional<unsigned> get_register_sync(unsigned address) noexcept override;
    unsigned get_register(unsigned address) noexcept override;
    BasicDeviceStatus read_registers() noexcept override;
    BasicDeviceStatus trigger(unsigned address, int bit) noexcept override;
    unsigned long write(unsigned address, unsigned long length, const unsigned char* data) override;
    unsigned long read(unsigned address, unsigned long length, unsigned char* buffer) override;
    std::unique_ptr<DataStream> start_read_stream(unsigned address, plio::DataStream::Callback&& callback,
                                                  unsigned long size) override;
    std::expected<std::string, std::string> get_status() override;
    std::expected<std::string, std::string> get_info() override;

    // Serials of the attached boards of the supported model, in the library's order.
    static std::vector<std::string> list_devices();
    // Loads another bitfile into the open board and starts a new worker. Throws
    // std::runtime_error; after a failure the device has no board and every operation fails.
    void configure_device(const std::string& bitfile);

private:
    // The handler, or none (with an error line) after a failed re-configuration.
    handler* board() const;

    std::shared_ptr<handler> handle;
};

// Resets the board and loads the bitfile until the design reports ready.
std::expected<void, std::string> configure_device(OpalKellyLegacy::okCFrontPanel& board, const std::string& bitfile);
// Waits for the design to report ready, in windows of a little over 1 s; between windows it
// pulses the design's reset trigger, `retries` times at most.
bool wait_plio(OpalKellyLegacy::okCFrontPanel& board, int retries);
// The start-up sequence of a freshly loaded design.
std::expected<void, std::string> initialize_device(OpalKellyLegacy::okCFrontPanel& board);

}  // namespace plio
