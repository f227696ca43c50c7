// Register, trigger and pipe operations of the USB device: each posts its library call to the
// board's worker and waits for the result with a time-out.

#include "plugin_api/wait_clock.hpp"
#include "usb_frontpanel/ok_board.hpp"
#include "usb_frontpanel/ok_device.hpp"
#include "usb_frontpanel/ok_worker.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

namespace plio {
namespace {

using namespace std::chrono_literals;
using OpalKellyLegacy::okCFrontPanel;

constexpr auto command_wait = 1s;
constexpr auto commit_wait = 10s;
using ok_board::fifo_level_wire_out;
using ok_board::usb_block;
constexpr unsigned stream_pipe_out = 0xA0;
constexpr int pipe_in_block = 16;
constexpr unsigned refill_bit = 0x10000;
constexpr unsigned flush_bit = 0x20000;

// The result of a command, or none when it did not finish within `limit` or when the queue
// dropped it (its promise broken).
template <typename T>
std::optional<T> result_within(std::future<T> future, std::chrono::nanoseconds limit) {
    if (future.wait_for(wait_clock::wait_limit(limit)) != std::future_status::ready) return std::nullopt;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

BasicDeviceStatus status_of(std::future<okCFrontPanel::ErrorCode> future, std::string_view timeout_message) {
    auto code = result_within(std::move(future), command_wait);
    if (!code) {
        spdlog::error("{}", timeout_message);
        return 1;
    }
    return *code == 0 ? 0 : 1;
}

// The byte count of a pipe command, or none, with an error line, when it did not finish
// within a second or failed.
std::optional<unsigned long> bytes_moved(std::future<long> future, std::string_view timeout_message,
                                         fmt::format_string<long> failure_format) {
    auto result = result_within(std::move(future), command_wait);
    if (!result) {
        spdlog::error("{}", timeout_message);
        return std::nullopt;
    }
    if (*result < 0) {
        spdlog::error(failure_format, long{*result});
        return std::nullopt;
    }
    return static_cast<unsigned long>(*result);
}

bool is_block_pipe_in(unsigned address) {
    return address == 0x81 || address == 0x83 || address == 0x85 || address == 0x87;
}

unsigned long round_up(unsigned long length, unsigned long block) { return (length + block - 1) / block * block; }

// A length that the library's transfers cannot take, even rounded up to whole USB blocks,
// is refused as an allocation that cannot be made.
void check_transfer_length(unsigned long length) {
    if (length > static_cast<unsigned long>(std::numeric_limits<long>::max()) - usb_block)
        throw std::length_error("transfer length out of range");
}

// A wire-out value as the host sees it: the FIFO count includes the words that wait in the
// host buffer.
unsigned wire_out_value(const OkDevice::handler& h, unsigned address, unsigned long value) {
    return unsigned(address == fifo_level_wire_out ? value + h.buffered.load(std::memory_order_relaxed) / 2 : value);
}

}  // namespace

BasicDeviceStatus OkDevice::set_register(unsigned address, unsigned value, unsigned mask) noexcept {
    auto* h = board();
    if (!h) return 1;
    return status_of(h->send_event(Cmd<&okCFrontPanel::SetWireInValue>(int(address), value, mask)),
                     "set_register timeout");
}

BasicDeviceStatus OkDevice::send_registers() noexcept {
    auto* h = board();
    if (!h) return 1;
    return status_of(h->send_event(Cmd<&okCFrontPanel::UpdateWireIns>()), "send_registers timeout");
}

BasicDeviceStatus OkDevice::read_registers() noexcept {
    auto* h = board();
    if (!h) return 1;
    return status_of(h->send_event(Cmd<&okCFrontPanel::UpdateWireOuts>()), "read_registers timeout");
}

BasicDeviceStatus OkDevice::trigger(unsigned address, int bit) noexcept {
    auto* h = board();
    if (!h) return 1;
    return status_of(h->send_event(Cmd<&okCFrontPanel::ActivateTriggerIn>(int(address), bit)), "trigger timeout");
}

unsigned OkDevice::get_register(unsigned address) noexcept {
    auto* h = board();
    if (!h) return 0;
    auto value = result_within(h->send_event(Cmd<&okCFrontPanel::GetWireOutValue>(int(address))), command_wait);
    if (!value) {
        spdlog::error("get_register timeout");
        return 0;
    }
    return wire_out_value(*h, address, *value);
}

BasicDeviceStatus OkDevice::set_register_sync(unsigned address, unsigned value, unsigned mask) noexcept {
    auto* h = board();
    if (!h) return 1;
    auto latch = h->send_event(Cmd<&okCFrontPanel::SetWireInValue>(int(address), value, mask));
    auto commit = h->send_event(Cmd<&okCFrontPanel::UpdateWireIns>());
    auto committed = result_within(std::move(commit), commit_wait);
    if (!committed) {
        spdlog::error("set_register sync timeout {} {:X} {:#X}", address, value, mask);
        return 1;
    }
    auto latched = result_within(std::move(latch), 0s);
    if (!latched) {
        spdlog::error("set_register timeout {} {:X} {:#X}", address, value, mask);
        return 1;
    }
    if (*latched != 0) return 1;
    return *committed == 0 ? 0 : 1;
}

std::optional<unsigned> OkDevice::get_register_sync(unsigned address) noexcept {
    auto* h = board();
    if (!h) return std::nullopt;
    auto refresh = h->send_event(Cmd<&okCFrontPanel::UpdateWireOuts>());
    auto read = h->send_event(Cmd<&okCFrontPanel::GetWireOutValue>(int(address)));
    auto value = result_within(std::move(read), command_wait);
    if (!value) {
        spdlog::error("get_register_sync timeout {:X}", address);
        return std::nullopt;
    }
    auto refreshed = result_within(std::move(refresh), 0s);
    if (!refreshed) {
        spdlog::error("get_register_sync sync timeout {:X}", address);
        return std::nullopt;
    }
    if (*refreshed != 0) {
        spdlog::error("get_register_sync sync error {:X}", address);
        return std::nullopt;
    }
    return wire_out_value(*h, address, *value);
}

unsigned long OkDevice::write(unsigned address, unsigned long length, const unsigned char* data) {
    auto* h = board();
    if (!h) return 0;
    if (length > 0 && !data) {
        spdlog::warn("write({:X},{}) null data", address, length);
        return 0;
    }
    check_transfer_length(length);
    std::future<long> written;
    if (is_block_pipe_in(address)) {
        // The board takes the first 32-bit word behind the rest; the payload is padded with
        // zeros to whole 16-byte blocks.
        if (length < 4) {
            spdlog::error("write({:X},{}) too short for a block pipe", address, length);
            return 0;
        }
        Cmd<&okCFrontPanel::WriteToBlockPipeIn> cmd{int(address), pipe_in_block, long(round_up(length, pipe_in_block))};
        unsigned char* payload = cmd.memory.get();
        std::copy(data + 4, data + length, payload);
        std::copy(data, data + 4, payload + length - 4);
        std::fill(payload + length, payload + std::get<2>(cmd.args), 0);
        written = h->send_event(std::move(cmd));
    } else {
        Cmd<&okCFrontPanel::WriteToPipeIn> cmd{int(address), long(length)};
        std::copy(data, data + length, cmd.memory.get());
        written = h->send_event(std::move(cmd));
    }
    return bytes_moved(std::move(written), "write timeout", "Write error: {}\n").value_or(0);
}

unsigned long OkDevice::read(unsigned address, unsigned long length, unsigned char* buffer) {
    auto* h = board();
    if (!h) return 0;
    if (address == stream_pipe_out && length == 0) {
        // Flush: the host buffer and the board's FIFO are discarded.
        unsigned long discarded = h->buffered.exchange(0, std::memory_order_relaxed);
        auto words = get_register_sync(fifo_level_wire_out);
        set_register_sync(0x00, flush_bit, flush_bit);
        set_register_sync(0x00, 0, flush_bit);
        return discarded + 2 * static_cast<unsigned long>(words.value_or(0));
    }
    if (length > 0 && !buffer) {
        spdlog::warn("read({:X},{}) null buffer", address, length);
        return 0;
    }
    check_transfer_length(length);
    if (address != stream_pipe_out) {
        Cmd<&okCFrontPanel::ReadFromPipeOut> cmd{int(address), long(length)};
        auto memory = cmd.memory;
        auto result = bytes_moved(h->send_event(std::move(cmd)), "read timeout", "Read error {}");
        if (!result) return 0;
        auto moved = std::min(*result, length);
        std::copy_n(memory.get(), moved, buffer);
        return moved;
    }

    // Pipe 0xA0: the unread bytes of the host buffer first, whole blocks straight from the
    // board, and a tail under 1024 bytes through the host buffer.
    const std::uint64_t buffered = h->buffered.load(std::memory_order_relaxed);
    auto tail = h->buffer.end() - static_cast<std::ptrdiff_t>(buffered);
    if (buffered >= length) {
        std::copy_n(tail, length, buffer);
        h->buffered.store(buffered - length, std::memory_order_relaxed);
        return length;
    }
    unsigned long served = buffered;
    std::copy_n(tail, served, buffer);
    h->buffered.store(0, std::memory_order_relaxed);
    unsigned long rest = length - served;

    auto words = get_register_sync(fifo_level_wire_out);
    if (!words) return served;
    unsigned long have = 2 * static_cast<unsigned long>(*words);
    if (round_up(have, usb_block) / usb_block < round_up(rest, usb_block) / usb_block) {
        spdlog::debug("Not enough data (have {} bytes, need {})", have, rest);
        return served;
    }

    if (rest >= usb_block) {
        unsigned long direct = rest / usb_block * usb_block;
        Cmd<&okCFrontPanel::ReadFromBlockPipeOut> cmd{int(stream_pipe_out), int(usb_block), long(direct)};
        auto memory = cmd.memory;
        auto result = bytes_moved(h->send_event(std::move(cmd)), "block read timeout", "Read error {}");
        if (!result) return served;
        auto moved = std::min(*result, direct);
        std::copy_n(memory.get(), moved, buffer + served);
        served += moved;
        if (served == length) return length;
    }

    rest = length - served;
    unsigned long size = round_up(rest, usb_block);
    h->buffer.assign(size, 0);
    set_register_sync(0x00, refill_bit, refill_bit);
    Cmd<&okCFrontPanel::ReadFromBlockPipeOut> cmd{int(stream_pipe_out), int(usb_block), long(size)};
    auto memory = cmd.memory;
    auto refill = h->send_event(std::move(cmd));
    set_register_sync(0x00, 0, refill_bit);
    auto result = bytes_moved(std::move(refill), "buffer refill timeout", "Read error {}");
    if (!result) return served;
    // A refill that brought fewer bytes than needed serves what arrived; the rest of a full
    // one stays at the end of the host buffer for later calls.
    auto arrived = std::min(*result, size);
    auto taken = std::min(arrived, rest);
    std::copy_n(memory.get(), taken, buffer + served);
    const auto kept = arrived - taken;
    std::copy_n(memory.get() + taken, kept, h->buffer.end() - static_cast<std::ptrdiff_t>(kept));
    h->buffered.store(kept, std::memory_order_relaxed);
    return served + taken;
}

}  // namespace plio
