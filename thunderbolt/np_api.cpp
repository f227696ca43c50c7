/*
 * Drives the legacy Neuropixels firmware's configuration port through a few registers. Packet
 * words go into a write FIFO, a start bit in the control register sends them, and completion shows
 * as status bit 0 set and the start bit cleared again; reads use the same handshake with a word
 * count and a read FIFO. icap_boot and read_id_test build packet sequences on these two, and
 * get_np_info decodes that firmware's identity and build-time registers.
 */
#include "thunderbolt/np_api.hpp"

#include <fmt/format.h>

#include <array>

namespace plio::xdma::np {
namespace {

constexpr std::uint32_t write_fifo = 0x1500;
constexpr std::uint32_t read_fifo = 0x1504;
constexpr std::uint32_t read_count = 0x1508;
constexpr std::uint32_t control = 0x150C;
constexpr std::uint32_t status = 0x1510;

constexpr std::uint32_t start_send = 1;
constexpr std::uint32_t start_read = 2;
constexpr int poll_limit = 100;

constexpr std::uint32_t identity = 0x208;
constexpr std::uint32_t build_time = 0x008;
constexpr std::uint32_t serial = 0x1600;
constexpr std::uint32_t legacy_marker = 0x4E50;  // "NP"

// Configuration packets.
constexpr unsigned int dummy = 0xFFFFFFFF;
constexpr unsigned int sync = 0xAA995566;
constexpr unsigned int noop = 0x20000000;
constexpr unsigned int write_wbstar = 0x30020001;
constexpr unsigned int write_cmd = 0x30008001;
constexpr unsigned int iprog = 0x0000000F;
constexpr unsigned int read_idcode = 0x28018001;

// Extracts bits high..low inclusive, shifted down: bits(0x4E50ABCD, 31, 16) gives 0x4E50. Every
// field taken here is at most 16 bits wide.
unsigned bits(std::uint32_t value, int high, int low) { return (value >> low) & ((1u << (high - low + 1)) - 1); }

}  // namespace

bool poll_SR_done_bit(handler& device) {
    for (int i = 0; i < poll_limit; ++i)
        if (read_register(device, status) & 1) return true;
    return false;
}

bool poll_CR_bit_clear(handler& device, unsigned int mask) {
    for (int i = 0; i < poll_limit; ++i)
        if ((read_register(device, control) & mask) == 0) return true;
    return false;
}

std::expected<void, std::string> send_command_sequence(handler& device, std::span<const unsigned int> words,
                                                       bool no_wait) {
    for (auto word : words) write_register(device, write_fifo, word);
    write_register(device, control, start_send);
    // With no_wait the result is always success, since nothing after the start bit is checked.
    if (no_wait) return {};
    if (!poll_SR_done_bit(device)) return std::unexpected("write done timeout");
    if (!poll_CR_bit_clear(device, start_send)) return std::unexpected("write CR bit clear timeout");
    return {};
}

std::expected<std::vector<unsigned int>, std::string> read_data_sequence(handler& device, unsigned int count) {
    write_register(device, read_count, count);
    write_register(device, control, start_read);
    if (!poll_SR_done_bit(device)) return std::unexpected("read done timeout");
    if (!poll_CR_bit_clear(device, start_read)) return std::unexpected("read CR bit clear timeout");
    std::vector<unsigned int> words;
    // Words are fetched only after both polls succeed; a count of 0 still runs the handshake and
    // returns an empty vector.
    for (unsigned int i = 0; i < count; ++i) words.push_back(read_register(device, read_fifo));
    return words;
}

std::expected<void, std::string> icap_boot(handler& device, unsigned int address) {
    const std::array<unsigned int, 8> words{dummy, sync, noop, write_wbstar, address, write_cmd, iprog, noop};
    // Sent with no_wait, so no timeout can be reported: the call succeeds once the words are
    // queued and the start bit is written.
    return send_command_sequence(device, words, true);
}

std::expected<unsigned int, std::string> read_id_test(handler& device) {
    constexpr std::array<unsigned int, 6> words{dummy, sync, noop, noop, read_idcode, noop};
    if (auto sent = send_command_sequence(device, words, false); !sent) return std::unexpected(sent.error());
    // A failed send returns its error before anything is read back.
    auto read = read_data_sequence(device, 1);
    if (!read) return std::unexpected(read.error());
    return read->front();
}

std::optional<NP_Info> get_np_info(handler& device) {
    auto id = read_register(device, identity);
    // Only the top 16 bits identify the legacy firmware; any other value there means the card runs
    // different firmware.
    if (bits(id, 31, 16) != legacy_marker) return std::nullopt;
    auto built = read_register(device, build_time);
    auto serial_number = read_register(device, serial);
    // Fields of the build-time word, high to low: day 31..27, month 26..23, year offset 22..17
    // added to 2000, hour 16..12, minute 11..6, second 5..0.
    auto build_date =
        fmt::format("{:4d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", bits(built, 22, 17) + 2000, bits(built, 26, 23),
                    bits(built, 31, 27), bits(built, 16, 12), bits(built, 11, 6), bits(built, 5, 0));
    // Counts come from identity bits 7..4 and 11..8; bits 3..0 equal to 1 pick the first model
    // text, any other value the second.
    return NP_Info{static_cast<int>(bits(id, 7, 4)), static_cast<int>(bits(id, 11, 8)), serial_number,
                   bits(id, 3, 0) == 1 ? "Eko 2" : "Vask 2", std::move(build_date)};
}

}  // namespace plio::xdma::np
