/*
 * Implements KestDevice on top of the xdma register and DMA layer. Helpers in the unnamed
 * namespace turn each endpoint number into a register offset, and every access goes through the
 * handle in the shared handler record. Streams keep that record alive through a counted hold, and
 * warm_boot checks the count to refuse a reboot while any stream exists. fpga_init and reboot form
 * one chain: initialise clears the wires and the pipeline. An overflow that does not clear leads
 * to warm_boot into the running mode, which reopens the card, builds a new record and calls
 * initialise again one recovery level deeper.
 */
#include "thunderbolt/kest_device.hpp"

#include "plugin_api/wait_clock.hpp"
#include "thunderbolt/kest_reports.hpp"
#include "thunderbolt/np_api.hpp"
#include "thunderbolt/read_status.hpp"
#include "thunderbolt/xdma_flash.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace plio {
namespace {

using namespace std::chrono_literals;
using xdma::read_register;
using xdma::write_register;

// Endpoints sit at 0x1418 + 4 x endpoint.
constexpr std::uint32_t endpoint_base = 0x1418;
// Wire-ins are endpoints 0 through this value, wire-outs 0x20 to 0x3F and triggers 0x40 to 0x45.
// For example wire-out 0x20 maps to 0x1418 + 0x80 = 0x1498, and trigger 0x45 maps to 0x152C.
constexpr unsigned last_wire_in = 0x1F;
constexpr unsigned first_wire_out = 0x20;
constexpr unsigned last_wire_out = 0x3F;
constexpr unsigned first_trigger = 0x40;
constexpr unsigned last_trigger = 0x45;
// The only address that read accepts; read refuses every other address with 0.
constexpr unsigned stream_pipe = 0xA0;

// Block-pipe inputs: one data register per pipe, one strobe register for all.
constexpr std::array<unsigned, 4> pipe_ins{0x81, 0x83, 0x85, 0x87};
// The pipe at index i writes its words to 0x1534 + 4 x i and sets bit i + 1 in the strobe
// register. So pipe 0x83 uses 0x1538 and strobe value 4, and bit 0 of the strobe is never written
// by a pipe.
constexpr std::uint32_t pipe_data_base = 0x1534;
constexpr std::uint32_t pipe_strobe = 0x1530;

// Trigger 0x40 bit 11 derives a divider from wire-in 0x1F instead of firing a bit.
constexpr int divider_bit = 11;
// Equals the wire-in 0x1F register: 0x1418 + 4 x 0x1F = 0x1494.
constexpr std::uint32_t divider_source = 0x1494;
constexpr std::uint32_t divider = 0x1408;

// Start-up and pipeline registers.
constexpr std::size_t model_word = 4;  // 0x1810: the model text's first four characters
constexpr std::uint32_t startup_word = 0x1400;
constexpr std::uint32_t overflow_clear = 0x140C;
constexpr std::uint32_t pipeline_status = 0x1410;  // bit 0: FIFO overflow
constexpr std::uint32_t cleared_at_startup = 0x1414;
constexpr std::uint32_t pipeline_running = 0x14A0;  // wire-out 0x22, bit 0
constexpr std::uint32_t last_endpoint_cleared = 0x1544;
constexpr std::uint32_t cleared_block = 0x2000;
// initialise zeroes this many consecutive words starting at 0x2000, the last at 0x2054.
constexpr std::uint32_t cleared_block_words = 22;
constexpr std::uint32_t wire_in_count = 32;

// ICAP registers of the current firmware.
constexpr std::uint32_t icap_register = 0x400;
constexpr std::uint32_t icap_data = 0x404;
constexpr std::uint32_t icap_go = 0x408;
constexpr std::uint32_t icap_status = 0x40C;  // bit 0: icap_done
constexpr std::uint32_t wbstar = 0x10;
constexpr std::uint32_t cmd = 0x04;
constexpr std::uint32_t iprog = 0xF;

// Polls and limits. The limits not set by the card's protocol bound waits that would
// otherwise hang on a card that stopped answering.
constexpr auto running_poll = 1ms;
constexpr auto running_limit = 1s;
constexpr auto overflow_poll = 10ms;
constexpr auto overflow_limit = 500ms;
// Bounds the initialise and warm_boot chain. initialise(0) can reboot into depths 1, 2 and 3, and
// initialise(3) logs and gives up instead of rebooting a fourth time.
constexpr int max_recovery_reboots = 3;
constexpr auto icap_poll = 100ms;
constexpr auto icap_limit = 1s;
constexpr auto vanish_poll = 10ms;
constexpr auto vanish_limit = 10s;
constexpr auto return_poll = 100ms;
constexpr auto return_limit = 60s;
constexpr auto settle_time = 500ms;
// Just under 2 ms with no bytes arriving ends a drain in read.
constexpr auto drain_idle_limit = 1'999'999ns;
constexpr auto drain_limit = 1s;
constexpr auto flush_limit = 1s;

constexpr std::string_view closed_text = "Device closed after a failed reboot";

// Packs up to four characters little-endian, with the first character in the lowest byte, so the
// result matches a register word of the information block. A three-character text such as "Eko"
// fills only the low 24 bits, which is why startup_word_for masks the model to three bytes before
// comparing.
constexpr std::uint32_t text_word(std::string_view text) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < text.size(); ++k) word |= std::uint32_t{static_cast<unsigned char>(text[k])} << (8 * k);
    return word;
}

// The start-up word for the model's first four characters and the running mode; none when
// the firmware takes no word.
std::optional<std::uint32_t> startup_word_for(std::uint32_t model, const std::string& mode) {
    // A Vask model takes a word only in rhd or rhs mode; any other mode writes nothing. Every
    // other model gets a word: 0xFF when its first three characters match, otherwise 0.
    if (model == text_word("Vask")) {
        if (mode == "rhd") return 0x55;
        if (mode == "rhs") return 0xFF;
        return std::nullopt;
    }
    const std::uint32_t first_three = model & 0xFFFFFF;
    if (first_three == text_word("Eko") || first_three == text_word("Ryx")) return 0xFF;
    return 0;
}

// Flash address of each firmware image. An unknown mode yields none, which warm_boot turns into an
// exception before it touches the card.
std::optional<std::uint32_t> image_address(const std::string& mode) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 4> images{
        {{"bootloader", 0x000000}, {"rhd", 0x300000}, {"rhs", 0x700000}, {"np", 0xB00000}}};
    for (const auto& [name, address] : images)
        if (name == mode) return address;
    return std::nullopt;
}

// Addresses inside these windows are used directly as register offsets. Endpoint numbers are all
// below 0x1000, so they never fall inside a window and always go through endpoint_register.
bool raw_settable(unsigned address) {
    return (address >= 0x1000 && address <= 0x17FF) || (address >= 0x2000 && address <= 0x23FF) ||
           (address >= 0x2C00 && address <= 0x2FFF);
}

// The start-up word can be set but not read back. get_register then tries 0x1400 as a wire-out
// number, which fails the 0x20 to 0x3F range and is reported as out of range.
bool raw_readable(unsigned address) { return address != startup_word && raw_settable(address); }

// Maps an endpoint number to its register offset when it lies in [first, last], both ends
// included.
std::optional<std::uint32_t> endpoint_register(unsigned address, unsigned first, unsigned last) {
    if (address < first || address > last) return std::nullopt;
    return endpoint_base + 4 * address;
}

// In np_mode the host names raw offsets; nothing outside the window.
std::optional<std::uint32_t> np_register(unsigned address) {
    if (address >= xdma::window_size) return std::nullopt;
    return address;
}

// Resolution order: in np_mode the raw offset inside the window, otherwise a raw window, otherwise
// wire-ins 0 to 0x1F. Anything else yields none, and the caller logs an out-of-range error.
std::optional<std::uint32_t> register_to_set(unsigned address, bool np_mode) {
    if (np_mode) return np_register(address);
    if (raw_settable(address)) return address;
    return endpoint_register(address, 0, last_wire_in);
}

std::optional<std::uint32_t> register_to_get(unsigned address, bool np_mode) {
    if (np_mode) return np_register(address);
    if (raw_readable(address)) return address;
    return endpoint_register(address, first_wire_out, last_wire_out);
}

// Position of the address in pipe_ins, for example 2 for 0x85. A non-pipe address yields none, and
// write then sends the data over DMA instead.
std::optional<std::uint32_t> pipe_index(unsigned address) {
    auto found = std::ranges::find(pipe_ins, address);
    if (found == pipe_ins.end()) return std::nullopt;
    return static_cast<std::uint32_t>(found - pipe_ins.begin());
}

// 32-bit wrap-around, as the card's counters run.
std::int32_t add_wrapping(std::int32_t total, unsigned long count) {
    // Adds in unsigned arithmetic so the sum wraps instead of overflowing a signed int. For
    // example 0x7FFFFFFF plus 1 gives INT32_MIN.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(total) + static_cast<std::uint32_t>(count));
}

struct PipelineState {
    std::uint32_t overflow;
    std::uint32_t running;
    std::uint32_t buffered;  // bytes: twice the FIFO level, in 32 bits
};

// Reads the FIFO level, running and overflow registers, in this order, whether or not the
// line that shows them is printed.
PipelineState read_pipeline_state(xdma::handler& card) {
    const std::uint32_t buffered = xdma::fifo_bytes(card);
    const std::uint32_t running = read_register(card, pipeline_running);
    const std::uint32_t overflow = read_register(card, pipeline_status);
    return {overflow, running, buffered};
}

void log_pipeline_status(xdma::handler& card) {
    const auto state = read_pipeline_state(card);
    spdlog::debug("Pipeline status {} running {} buffer {}", state.overflow, state.running, state.buffered);
}

// Polls the running bit every 1 ms. After 1 s it logs and returns as if the pipeline had stopped,
// and initialise carries on clearing.
void wait_for_pipeline_stop(xdma::handler& card) {
    const auto start = wait_clock::now();
    while (read_register(card, pipeline_running) & 1) {
        if (wait_clock::now() - start > running_limit) {
            spdlog::error("Timeout waiting for the pipeline to stop");
            return;
        }
        wait_clock::sleep_for(running_poll);
    }
}

// WBSTAR, then IPROG, through the ICAP registers of the current firmware. False when the
// WBSTAR write never completes; the card is then left as it was.
bool icap_warm_boot(xdma::handler& card, std::uint32_t image) {
    // Selects WBSTAR, loads the image address and sets go. The same select, data, go sequence
    // issues IPROG further down, with go cleared between the two accesses.
    write_register(card, icap_register, wbstar);
    write_register(card, icap_data, image);
    write_register(card, icap_go, 1);
    const bool done = wait_clock::poll_until(
        icap_limit,
        [&card] {
            if (read_register(card, icap_status) & 1) return true;
            spdlog::trace("Waiting for icap_done\n");
            return false;
        },
        [] { wait_clock::sleep_for(icap_poll); });
    if (!done) {
        // Go is cleared on a timeout too, and IPROG is never issued in that case.
        write_register(card, icap_go, 0);
        spdlog::error("Timeout waiting for icap_done");
        return false;
    }
    write_register(card, icap_go, 0);
    write_register(card, icap_register, cmd);
    write_register(card, icap_data, iprog);
    // Returns as soon as IPROG is started, without waiting for it to finish; warm_boot then
    // watches the device node disappear.
    write_register(card, icap_go, 1);
    return true;
}

// Takes a fresh enumeration on every call, which is why warm_boot can use it as its polling
// predicate while the card reboots.
bool listed(const std::string& id) {
    const auto ids = xdma::list_devices();
    return std::ranges::find(ids, id) != ids.end();
}

bool runs_np_firmware(xdma::handler& card) {
    const auto status = read_status(card);
    return status && status->at("Mode") == "np";
}

}  // namespace

// np_mode is fixed here from one status read. It is not refreshed until warm_boot builds a new
// record.
KestDevice::handler::handler(xdma::handle_ptr opened) : handle(std::move(opened)), np_mode(runs_np_firmware(*handle)) {}

// The handler record is shared so that streams can outlive the device. Building it reads the
// status to decide np_mode before fpga_init is considered.
KestDevice::KestDevice(std::string id, bool skip_init) : device_id(std::move(id)) {
    spdlog::debug("KestDevice::KestDevice {} {}", fmt::ptr(this), device_id);
    auto opened = xdma::open(device_id);
    if (!opened) throw std::runtime_error(opened.error());
    shared_handler = std::make_shared<handler>(std::move(*opened));
    if (!shared_handler->np_mode && !skip_init) fpga_init();
}

KestDevice::~KestDevice() { spdlog::debug("KestDevice::~KestDevice() {}", fmt::ptr(this)); }

std::vector<std::string> KestDevice::list_devices() { return xdma::list_devices(); }

xdma::handler* KestDevice::opened(std::string_view operation) const {
    // The record always exists; only its handle becomes null, when warm_boot has closed it and the
    // reboot then failed.
    if (shared_handler->handle) return shared_handler->handle.get();
    spdlog::error("KestDevice::{} {}", operation, closed_text);
    return nullptr;
}

BasicDeviceStatus KestDevice::set_register(unsigned address, unsigned value, unsigned mask) {
    spdlog::debug("KestDevice::set_register({:X}, {:X}, {:X})", address, value, mask);
    auto* card = opened("set_register");
    if (card == nullptr) return 1;
    const auto offset = register_to_set(address, shared_handler->np_mode);
    if (!offset) {
        spdlog::error("KestDevice::set_register({:X}, {:X}, {:X}) out of range", address, value, mask);
        return 1;
    }
    // A full mask writes directly. Otherwise a read-modify-write keeps the unmasked bits: old
    // 0xF0, value 0x0F and mask 0x0C give 0x0C | 0xF0 = 0xFC.
    if (mask == 0xFFFFFFFF) {
        write_register(*card, *offset, value);
    } else {
        const std::uint32_t old = read_register(*card, *offset);
        write_register(*card, *offset, (value & mask) | (old & ~mask));
    }
    return 0;
}

// set_register writes immediately, so there is nothing to send and this always succeeds.
// read_registers forwards here for the same reason.
BasicDeviceStatus KestDevice::send_registers() { return 0; }

unsigned KestDevice::get_register(unsigned address) {
    auto* card = opened("get_register");
    // A closed card or an unmapped address reads as 0, with an error logged.
    if (card == nullptr) return 0;
    const auto offset = register_to_get(address, shared_handler->np_mode);
    if (!offset) {
        spdlog::error("KestDevice::get_register({:02x}) out of range", address);
        return 0;
    }
    const std::uint32_t value = read_register(*card, *offset);
    spdlog::trace("KestDevice::get_register({:02x}) = {:X}", *offset, value);
    return value;
}

BasicDeviceStatus KestDevice::read_registers() { return send_registers(); }

BasicDeviceStatus KestDevice::trigger(unsigned address, int bit) {
    spdlog::trace("KestDevice::trigger({:X}, {:X})", address, bit);
    auto* card = opened("trigger");
    if (card == nullptr) return 1;
    // The np firmware has no trigger endpoints, so every trigger fails in np_mode.
    if (shared_handler->np_mode) return 1;
    // Special case: the divider is set to half the wire-in 0x1F value minus one, so 10 gives 4.
    // Source values 0 to 2 return 1 and leave the divider unchanged, since 2 would give 0 and 0 or
    // 1 would wrap below zero.
    if (address == first_trigger && bit == divider_bit) {
        const std::uint32_t source = read_register(*card, divider_source);
        if (source <= 2) return 1;
        write_register(*card, divider, source / 2 - 1);
        return 0;
    }
    const auto offset = endpoint_register(address, first_trigger, last_trigger);
    if (!offset || bit < 0 || bit > 31) {
        spdlog::error("KestDevice::trigger({:X}, {:X}) out of range", address, bit);
        return 1;
    }
    // Writes a one-bit mask, so bit 31 gives 0x80000000. Bits outside 0 to 31 were refused above
    // because such a shift would be undefined.
    write_register(*card, *offset, 1u << bit);
    return 0;
}

unsigned long KestDevice::write(unsigned address, unsigned long length, const unsigned char* data) {
    spdlog::debug("KestDevice::write({:X}, {:X})", address, length);
    auto* card = opened("write");
    if (card == nullptr || shared_handler->np_mode) return 0;
    // A null buffer is accepted only with length 0. That writes no pipe word, or sends an empty
    // span over DMA.
    if (data == nullptr && length != 0) {
        spdlog::error("KestDevice::write({:X}, {:X}) null input buffer", address, length);
        return 0;
    }
    if (const auto index = pipe_index(address)) {
        const std::uint32_t data_register = pipe_data_base + 4 * *index;
        const std::uint32_t strobe = 1u << (*index + 1);
        // Packs four bytes per word little-endian and strobes after every word. A trailing partial
        // word is padded with zeros, so length 6 writes two words, the second holding bytes 4 and
        // 5. The full length is returned because the register writes report no result.
        for (unsigned long first = 0; first < length; first += 4) {
            std::uint32_t word = 0;
            for (unsigned long k = 0; k < 4 && first + k < length; ++k)
                word |= std::uint32_t{data[first + k]} << (8 * k);
            write_register(*card, data_register, word);
            write_register(*card, pipe_strobe, strobe);
        }
        return length;
    }
    // Every non-pipe address goes to the DMA channel. The address is not passed on, and the
    // returned count is the one send reports.
    const auto sent = xdma::send(*card, std::span<const unsigned char>(data, length));
    if (!sent) {
        spdlog::error("KestDevice::write({:X}, {:X}) failed: {}", address, length, sent.error());
        return 0;
    }
    return *sent;
}

unsigned long KestDevice::read(unsigned address, unsigned long length, unsigned char* buffer) {
    auto* card = opened("read");
    if (card == nullptr || shared_handler->np_mode) return 0;
    if (buffer == nullptr && length != 0) {
        spdlog::warn("KestDevice::read({:X}, {:X}) null output buffer", address, length);
        return 0;
    }
    spdlog::debug("KestDevice::read({:X}, {:X})", address, length);
    if (address != stream_pipe) {
        spdlog::error("Unknown ReadFromBlockPipeOut {:X} {:X}\n", address, length);
        return 0;
    }
    // Only length 0 drains; a non-zero length returns 0 without reading anything.
    if (length != 0) return 0;

    // Drain: until the FIFO reads empty after a failed read, or no bytes came for 2 ms.
    unsigned long total = 0;
    const auto start = wait_clock::now();
    auto mark = start;
    for (;;) {
        // A successful read adds its bytes and restarts the idle timer only when bytes came. A
        // failed read ends the drain only once the FIFO reads empty; otherwise the loop yields and
        // retries until a time limit is hit.
        if (auto received = xdma::receive(*card, 0)) {
            total += received->second;
            if (received->second != 0) mark = wait_clock::now();
        } else if (xdma::fifo_bytes(*card) == 0) {
            break;
        }
        sched_yield();
        const auto now = wait_clock::now();
        // The idle limit is measured from the last non-empty read, the 1 s hard limit from the
        // start of the drain.
        if (now - mark > drain_idle_limit) break;
        if (now - start > drain_limit) {
            spdlog::error("KestDevice::read({:X}, {:X}) drain timeout after {} bytes", address, length, total);
            break;
        }
    }
    return total;
}

void KestDevice::flush(unsigned long n) {
    auto* card = opened("flush");
    if (card == nullptr) return;
    // Kept as a wrapping 32-bit total and used only for the trace line.
    std::int32_t total = 0;
    const auto start = wait_clock::now();
    for (;;) {
        // Stops on the first failed or empty read, or after 1 s of reads that keep returning data.
        const auto received = xdma::receive(*card, n);
        if (!received) break;
        total = add_wrapping(total, received->second);
        if (received->second == 0) break;
        if (wait_clock::now() - start > flush_limit) {
            spdlog::error("Flush timeout after {} bytes", total);
            break;
        }
    }
    spdlog::trace("Flushed Total {}", total);
}

std::unique_ptr<Device::DataStream> KestDevice::start_read_stream(unsigned address,
                                                                  plio::DataStream::Callback&& callback,
                                                                  unsigned long size) {
    auto* card = opened("start_read_stream");
    if (card == nullptr) return nullptr;
    // The reader would call an empty callback.
    if (!callback) {
        spdlog::error("KestDevice::start_read_stream({:X}, {:X}) without a callback", address, size);
        return nullptr;
    }
    // Counted before the hold exists: a shared_ptr constructor that throws calls the deleter.
    shared_handler->streams.fetch_add(1, std::memory_order_relaxed);
    // The hold points at the record, and its deleter captures a shared copy of it. So the record
    // and its card handle live until the stream drops the hold, which also runs the decrement.
    std::shared_ptr<void> hold(shared_handler.get(), [record = shared_handler](void*) {
        record->streams.fetch_sub(1, std::memory_order_release);
    });
    // np_mode chooses the reader variant; the address plays no part.
    return xdma::get_stream(std::move(callback), card, size, shared_handler->np_mode, std::move(hold));
}

std::expected<std::string, std::string> KestDevice::get_status() {
    auto* card = opened("get_status");
    if (card == nullptr) return std::unexpected(std::string(closed_text));
    return device_status(*card);
}

std::expected<std::string, std::string> KestDevice::get_info() {
    auto* card = opened("get_info");
    if (card == nullptr) return std::unexpected(std::string(closed_text));
    return device_info(*card);
}

std::vector<unsigned char> KestDevice::read_flash(unsigned address, int length) {
    // np_mode is checked before the closed state, so in np_mode the error is always Not
    // implemented.
    if (shared_handler->np_mode) throw std::runtime_error("Not implemented");
    auto* card = opened("read_flash");
    if (card == nullptr) throw std::runtime_error(std::string(closed_text));
    return xdma::read_flash(*card, address, length);
}

void KestDevice::write_flash(int address, std::span<const unsigned char> data) {
    if (shared_handler->np_mode) throw std::runtime_error("Not implemented");
    auto* card = opened("write_flash");
    if (card == nullptr) throw std::runtime_error(std::string(closed_text));
    xdma::write_flash(*card, address, data);
}

void KestDevice::fpga_init() { initialise(0); }

void KestDevice::initialise(int recovery_depth) {
    auto* card = opened("fpga_init");
    if (card == nullptr) return;
    // The Mode decides the path: bootloader and np return at once, and API "0" only logs. The
    // clearing below runs for every other mode.
    auto status = read_status(*card);
    if (!status) throw std::runtime_error("Cannot Get Status");
    const std::string mode = (*status)["Mode"];
    if (mode == "bootloader") {
        spdlog::debug("Device in bootloader mode, skipping FPGA initialization");
        return;
    }
    if (mode == "np") {
        spdlog::debug("Neuropixels mode detected, skipping rhythm initialization");
        return;
    }
    if ((*status)["API"] == "0") {
        spdlog::error("Legacy firmware detected. Most features will not work. Please update the firmware.");
        return;
    }

    const auto info = read_info_block(*card);
    // The start-up word is written before the wires are cleared. The model comes from info word 4,
    // which holds bytes 16 to 19 of the block.
    if (const auto word = startup_word_for(info[model_word], mode)) write_register(*card, startup_word, *word);
    // Sampled before the wires are zeroed, so the wait and the drain below know whether data was
    // in flight.
    const bool was_running = read_register(*card, pipeline_running) & 1;
    write_register(*card, cleared_at_startup, 0);
    write_register(*card, divider, 0);
    for (std::uint32_t wire = 0; wire < wire_in_count; ++wire) write_register(*card, endpoint_base + 4 * wire, 0);
    write_register(*card, last_endpoint_cleared, 0);
    // Wire-in 0 is pulsed to 1 and back to 0 after all wire-ins have been zeroed.
    write_register(*card, endpoint_base, 1);
    write_register(*card, endpoint_base, 0);
    if (was_running) {
        spdlog::debug("pipeline was running");
        wait_for_pipeline_stop(*card);
    }
    for (std::uint32_t i = 0; i < cleared_block_words; ++i) write_register(*card, cleared_block + 4 * i, 0);
    write_register(*card, overflow_clear, 0);
    log_pipeline_status(*card);

    // Path without an overflow: drain only when the FIFO level register is non-zero or the
    // pipeline had been running, then log the status and finish.
    if (!(read_register(*card, pipeline_status) & 1)) {
        if (read_register(*card, xdma::fifo_level_register) != 0 || was_running) {
            spdlog::debug("Pipeline Clearing");
            (void)xdma::receive(*card, 0);
            flush(0);
        }
        log_pipeline_status(*card);
        return;
    }

    spdlog::warn("Overflow detected, clearing...");
    // Sets the overflow clear bit and polls every 10 ms, for up to 500 ms, until status bit 0
    // falls. The clear bit is written back to 0 only when that succeeds.
    write_register(*card, overflow_clear, 1);
    const bool cleared = wait_clock::poll_until(
        overflow_limit,
        [card] {
            if (!(read_register(*card, pipeline_status) & 1)) return true;
            const auto state = read_pipeline_state(*card);
            spdlog::debug("Overflow detected, clearing... wait ... {} {} {}", state.overflow, state.running,
                          state.buffered);
            return false;
        },
        [] { wait_clock::sleep_for(overflow_poll); });
    if (cleared) {
        write_register(*card, overflow_clear, 0);
        (void)xdma::receive(*card, 0);
        log_pipeline_status(*card);
        return;
    }
    // At depth 3 the chain ends without another reboot; the overflow remains and the call returns
    // normally.
    if (recovery_depth >= max_recovery_reboots) {
        spdlog::error("Overflow cannot be cleared, giving up after {} recovery reboots", recovery_depth);
        return;
    }
    spdlog::warn("Overflow cannot be cleared, rebooting...");
    // The Mode is read again so the reboot targets the image now running. An unknown Mode here
    // makes warm_boot throw.
    auto again = read_status(*card);
    if (!again) {
        spdlog::error("Cannot Get Status, cannot reboot");
        return;
    }
    // warm_boot closes the handle that card points into, so card is not used after this call.
    const int result = warm_boot(again->at("Mode"), recovery_depth + 1);
    spdlog::info("Reboot result: {}", result == 0 ? "Success" : "Failure");
}

int KestDevice::reboot(std::string mode) { return warm_boot(mode, 0); }

int KestDevice::warm_boot(const std::string& mode, int recovery_depth) {
    spdlog::debug("Start reboot\n");
    const auto image = image_address(mode);
    if (!image) throw std::runtime_error("Unknown Boot Mode\n");
    // A stream reads through the handle that the reboot closes.
    if (shared_handler->streams.load(std::memory_order_acquire) > 0) {
        spdlog::error("Cannot reboot while a read stream of the device exists");
        return 1;
    }
    auto* card = opened("reboot");
    if (card == nullptr) return 1;

    // A card that answers the np info query boots through the np command. Any other card goes
    // through the ICAP registers of the current firmware.
    if (xdma::np::get_np_info(*card)) {
        if (auto sent = xdma::np::icap_boot(*card, *image); !sent) {
            spdlog::error("Failed to send reboot {}", sent.error());
            return 1;
        }
    } else if (!icap_warm_boot(*card, *image)) {
        return 1;
    }
    // From here on the old record has a null handle. Every failure below returns 1 with the card
    // still closed; only a successful reopen replaces the record.
    shared_handler->handle.reset();

    const auto start = wait_clock::now();
    // The node must first vanish within 10 s and then reappear within 60 s. The code then waits
    // 500 ms more before reopening.
    while (listed(device_id)) {
        if (wait_clock::now() - start > vanish_limit) {
            spdlog::error("Timeout closing device");
            return 1;
        }
        wait_clock::sleep_for(vanish_poll);
    }
    spdlog::debug("Device closed");
    if (!await_nodes_back()) return 1;
    wait_clock::sleep_for(settle_time);

    auto reopened = xdma::open(device_id);
    if (!reopened) {
        spdlog::error("Failed to open device after reboot {}", reopened.error());
        return 1;
    }
    // The new record re-reads np_mode and starts with a stream count of 0. initialise may throw
    // Cannot Get Status, which then leaves reboot as an exception.
    shared_handler = std::make_shared<handler>(std::move(*reopened));
    initialise(recovery_depth);
    spdlog::debug("Reboot finished\n");
    return 0;
}

// The identifier counts as back only within the limit, even when the last listing found it.
bool KestDevice::await_nodes_back() {
    // The listing is taken before the time check, so a card found after 60 s still counts as a
    // failure. After a successful listing it still sleeps 100 ms before returning true.
    const auto start = wait_clock::now();
    for (;;) {
        const bool found = listed(device_id);
        if (wait_clock::now() - start > return_limit) {
            spdlog::error("Timeout open device");
            return false;
        }
        wait_clock::sleep_for(return_poll);
        if (found) return true;
    }
}

}  // namespace plio
