/*
 * Opens a USB board, loads its design and hands it to a worker that from then on makes every
 * library call for it. The constructor opens the board by serial; bring_up then runs
 * configure_device (reset, load the bitfile, wait for readiness through wait_plio) and
 * initialize_device (the start-up wire and trigger sequence), and creates the handler only once
 * both succeed. Re-configuration first takes the board back from the old handler, then runs the
 * same bring-up. Streams keep a shared pointer to the handler, so it outlives the device while
 * they run.
 */
#include "usb_frontpanel/ok_device.hpp"

#include "plugin_api/wait_clock.hpp"
#include "usb_frontpanel/ok_board.hpp"
#include "usb_frontpanel/ok_worker.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

namespace plio {
namespace {

using namespace std::chrono_literals;
using OpalKellyLegacy::okCFrontPanel;

// Each load attempt waits with 2 reset retries: 3 readiness windows of a little over 1 s and 2
// pauses of 100 ms, so about 3.2 s per attempt and some 19 s over the 6 attempts, plus the load
// time.
constexpr int configuration_attempts = 6;
constexpr int readiness_retries = 2;
constexpr int ready_wire_out = 0x22;
// Bit 2 (value 4) of wire-out 0x22 is set while the design is not ready; a clear bit means ready.
constexpr unsigned long not_ready_bit = 1u << 2;
constexpr auto readiness_window = 1s;
constexpr auto readiness_poll = 50ms;
constexpr int design_reset_trigger = 0x48;
constexpr int design_reset_bit = 3;
constexpr auto design_reset_pause = 100ms;

constexpr unsigned full_mask = 0xFFFFFFFF;
using ok_board::mode_wire_out;
using ok_board::rhd_mode;
using ok_board::rhs_mode;
constexpr int library_timeout_ms = 50;
constexpr std::size_t serial_buffer_size = 11;

}  // namespace

std::expected<void, std::string> configure_device(okCFrontPanel& board, const std::string& bitfile) {
    // The reset runs once, before the loop; later attempts reload without resetting.
    board.ResetFPGA();
    for (int attempt = 0; attempt < configuration_attempts; ++attempt) {
        // A failed load or a disabled FrontPanel ends every attempt at once; only a design that
        // never reports ready leads to another load.
        if (int code = board.ConfigureFPGA(bitfile); code != 0)
            return std::unexpected(fmt::format("FPGA configuration failed with error : {}", code));
        if (board.IsFrontPanelEnabled() != 1) return std::unexpected("FrontPanel is not enabled");
        if (wait_plio(board, readiness_retries)) return {};
    }
    return std::unexpected("PLIO is not ready, please restart the device and try again");
}

// A negative count returns false without reading the board. With 2, it polls up to 3 windows and
// pulses the reset twice.
bool wait_plio(okCFrontPanel& board, int retries) {
    if (retries < 0) return false;
    for (;;) {
        auto start = wait_clock::now();
        for (;;) {
            board.UpdateWireOuts();
            if ((board.GetWireOutValue(ready_wire_out) & not_ready_bit) == 0) return true;
            // Elapsed time is checked after each read, so a window holds about 21 reads 50 ms
            // apart and ends on the first check past 1 s.
            if (wait_clock::now() - start > readiness_window) break;
            wait_clock::sleep_for(readiness_poll);
        }
        // After the last window it gives up without pulsing the reset again.
        if (retries == 0) return false;
        board.ActivateTriggerIn(design_reset_trigger, design_reset_bit);
        wait_clock::sleep_for(design_reset_pause);
        --retries;
    }
}

std::expected<void, std::string> initialize_device(okCFrontPanel& board) {
    board.SetWireInValue(0x00, 1, full_mask);
    board.UpdateWireIns();
    board.SetWireInValue(0x00, 0, full_mask);
    board.UpdateWireIns();
    board.SetWireInValue(0x1F, 0x100, full_mask);
    board.UpdateWireIns();
    board.ActivateTriggerIn(0x40, 9);
    board.SetWireInValue(0x1F, 0x20, full_mask);
    board.UpdateWireIns();
    board.ActivateTriggerIn(0x40, 10);
    board.UpdateWireOuts();
    auto mode = board.GetWireOutValue(mode_wire_out);
    if (mode == rhd_mode)
        board.SetWireInValue(0x12, 4, 4);
    else if (mode == rhs_mode)
        board.SetWireInValue(0x0B, 4, 4);
    board.UpdateWireIns();
    board.SetTimeout(library_timeout_ms);
    return {};
}

namespace {

// Loads the bitfile into the open board, starts its design and hands it to a new worker.
std::shared_ptr<OkDevice::handler> bring_up(std::unique_ptr<okCFrontPanel> board, const std::string& bitfile) {
    // On a throw the board's unique_ptr is destroyed here, before any handler exists.
    if (auto configured = configure_device(*board, bitfile); !configured) throw std::runtime_error(configured.error());
    if (auto initialized = initialize_device(*board); !initialized) throw std::runtime_error(initialized.error());
    return std::make_shared<OkDevice::handler>(std::move(board));
}

}  // namespace

OkDevice::OkDevice(const std::string& bitfile, const std::string& serial) {
    auto board = std::make_unique<okCFrontPanel>();
    // A non-zero code means no board was opened; the fresh panel is freed as the exception leaves.
    if (board->OpenBySerial(serial) != 0) throw std::runtime_error("Device could not be opened.  Is one connected?");
    handle = bring_up(std::move(board), bitfile);
}

OkDevice::~OkDevice() = default;

std::vector<std::string> OkDevice::list_devices() {
    okCFrontPanel board;
    std::vector<std::string> serials;
    int count = board.GetDeviceCount();
    for (int index = 0; index < count; ++index) {
        // Boards of other models are skipped, so the result can be shorter than the count.
        if (board.GetDeviceListModel(index) != supported_model_code) continue;
        char serial[serial_buffer_size] = {};
        board.GetDeviceListSerial(index, serial);
        serial[serial_buffer_size - 1] = 0;
        serials.emplace_back(serial);
    }
    return serials;
}

void OkDevice::configure_device(const std::string& bitfile) {
    if (!handle) throw std::runtime_error("Device not initialized");
    // The old worker ends (running what waits for it and ending its streams) before this
    // thread touches the board; the old handler then holds no board to reset or close.
    auto board = std::exchange(handle, nullptr)->release_panel();
    handle = bring_up(std::move(board), bitfile);
}

OkDevice::handler* OkDevice::board() const {
    // Logs but does not throw; every caller checks for null.
    if (!handle) spdlog::error("Device not initialized");
    return handle.get();
}

std::unique_ptr<Device::DataStream> OkDevice::start_read_stream(unsigned address, plio::DataStream::Callback&& callback,
                                                                unsigned long size) {
    auto* h = board();
    if (!h) return nullptr;
    // The worker would call an empty callback.
    if (!callback) {
        spdlog::error("start_read_stream({:X},{}) without a callback", address, size);
        return nullptr;
    }
    // The handle is passed as a shared owner, so the handler lives as long as the returned stream.
    return h->new_stream(address, std::move(callback), size, handle);
}

}  // namespace plio
