/*
 * Reads and writes the configuration flash through a byte-wide SPI master. Each exchange waits for
 * the master to accept a byte, writes it, then waits for and reads the byte clocked back, so a
 * transaction returns as many bytes as it sent, all under the Selected chip-select guard. Both
 * public operations check the range and set up the master first; reads drain stale bytes and drop
 * the command's four reply bytes, while writes reset the flash, erase every unit the data touches,
 * then program page by page, polling the busy bit.
 */
#include "thunderbolt/xdma_flash.hpp"

#include "plugin_api/wait_clock.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace plio::xdma {
namespace {

// The SPI master.
constexpr std::uint32_t spi_enable = 0xC00;
constexpr std::uint32_t spi_setup = 0x808;
constexpr std::uint32_t spi_select = 0x804;
constexpr std::uint32_t spi_data = 0x80C;
constexpr std::uint32_t spi_status = 0x810;
constexpr std::uint32_t ready_to_send = 1;
constexpr std::uint32_t byte_received = 2;
constexpr std::uint32_t spi_setup_value = 0x10108;

// A byte takes microseconds; a working master never comes near this.
constexpr auto spi_wait_limit = std::chrono::milliseconds(100);

// The flash.
constexpr std::int64_t flash_size = 0x1000000;
constexpr unsigned char reset_memory = 0x99;
constexpr unsigned char read_data = 0x03;
constexpr unsigned char write_enable = 0x06;
constexpr unsigned char page_program = 0x02;
constexpr unsigned char read_status = 0x05;
constexpr unsigned char read_flag_status = 0x70;
constexpr unsigned char write_in_progress = 1;
constexpr std::size_t page_size = 256;
constexpr auto erase_limit = std::chrono::nanoseconds(1'000'000'000);
constexpr auto program_limit = std::chrono::nanoseconds(100'000'000);

struct EraseUnit {
    std::uint32_t size;
    unsigned char opcode;
};

// A start at the end or beyond is refused even for length 0; start 0xFFFFFF with 2 bytes ends at
// 0x1000001 and is refused too.
void check_range(std::int64_t address, std::int64_t length) {
    if (length < 0) throw std::runtime_error(fmt::format("Flash length must not be negative: {}", length));
    if (address < 0) throw std::runtime_error(fmt::format("Flash address must not be negative: {}", address));
    if (address >= flash_size || address + length > flash_size)
        throw std::runtime_error(
            fmt::format("Flash range of {} bytes at address {:X} reaches beyond the 16 MiB flash", length, address));
}

void fail(const char* message) {
    spdlog::error("{}", message);
    throw std::runtime_error(message);
}

// Reads the master's status until `settled` accepts it. The first read takes no clock
// reading: a ready master costs one access.
template <typename Settled>
void poll_status(handler& device, Settled settled, const char* timeout_message) {
    const auto read_settled = [&] { return settled(read_register(device, spi_status)); };
    if (read_settled()) return;
    if (!wait_clock::poll_until(spi_wait_limit, read_settled, [] {})) fail(timeout_message);
}

void wait_for_spi(handler& device, std::uint32_t bit, const char* timeout_message) {
    poll_status(
        device, [bit](std::uint32_t status) { return (status & bit) != 0; }, timeout_message);
}

// Received bytes left over from an earlier exchange would shift every reply.
void drain_received(handler& device) {
    poll_status(
        device,
        [&device](std::uint32_t status) {
            // Each stale byte is read and discarded; the poll settles only once no received byte
            // is pending, and the one timeout bounds the whole drain.
            if (!(status & byte_received)) return true;
            read_register(device, spi_data);
            return false;
        },
        "Timeout draining stale bytes from the SPI master");
}

unsigned char exchange(handler& device, unsigned char byte) {
    // Full duplex: one byte comes back for each byte sent, so read data arrive as the replies to
    // the zero bytes sent after a command.
    wait_for_spi(device, ready_to_send, "Timeout waiting for the SPI master to accept a byte");
    write_register(device, spi_data, byte);
    wait_for_spi(device, byte_received, "Timeout waiting for a byte from the SPI master");
    return static_cast<unsigned char>(read_register(device, spi_data));
}

// Chip select held for the guard's lifetime, released also when an exchange throws.
class Selected {
public:
    explicit Selected(handler& device) : device(device) { write_register(device, spi_select, 1); }
    ~Selected() { write_register(device, spi_select, 0); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    handler& device;
};

std::vector<unsigned char> transaction(handler& device, std::span<const unsigned char> bytes) {
    Selected selected(device);
    std::vector<unsigned char> received;
    received.reserve(bytes.size());
    for (auto byte : bytes) received.push_back(exchange(device, byte));
    return received;
}

std::vector<unsigned char> transaction(handler& device, std::initializer_list<unsigned char> bytes) {
    return transaction(device, std::span(bytes.begin(), bytes.size()));
}

// Opcode and the three address bytes, most significant first.
std::vector<unsigned char> addressed(unsigned char opcode, std::uint32_t address) {
    // Only the low 24 bits are sent; check_range keeps every address used here below 0x1000000, so
    // none are lost.
    return {opcode, static_cast<unsigned char>(address >> 16), static_cast<unsigned char>(address >> 8),
            static_cast<unsigned char>(address)};
}

// The status arrives in reply to a byte sent after the opcode; index 3 is the last reply byte, and
// its bit 0 marks a write in progress.
bool flash_busy(handler& device) { return transaction(device, {read_status, 0x00, 0x00, 0x00})[3] & write_in_progress; }

void start_flash_operation(handler& device) {
    write_register(device, spi_enable, 1);
    write_register(device, spi_setup, spi_setup_value);
}

EraseUnit erase_unit_for(std::uint32_t address) {
    // The largest unit the address is aligned to wins: 0x30000 gives 64 KiB, 0x38000 gives 32 KiB,
    // 0x39000 gives 4 KiB, and 0x39100 throws.
    if (address % 0x10000 == 0) return {0x10000, 0xD8};
    if (address % 0x8000 == 0) return {0x8000, 0x52};
    if (address % 0x1000 == 0) return {0x1000, 0x20};
    throw std::runtime_error("Invalid address for erase");
}

void erase(handler& device, EraseUnit unit, std::uint32_t address) {
    spdlog::trace("Erasing sector at address {:X}", address);
    transaction(device, {write_enable});
    transaction(device, addressed(unit.opcode, address));
    const bool erased = wait_clock::poll_until(
        erase_limit,
        [&device] {
            const bool busy = flash_busy(device);
            // The flag status is read on every poll and its reply discarded; the erase counts as
            // done when the busy read just before it showed no write in progress.
            transaction(device, {read_flag_status, 0x00, 0x00, 0x00});
            return !busy;
        },
        [] { wait_clock::sleep_for(std::chrono::microseconds(1)); });
    if (!erased) fail("Timeout waiting for erase");
}

void program_page(handler& device, std::uint32_t address, std::span<const unsigned char> bytes) {
    spdlog::trace("Writing page at address {:X}", address);
    transaction(device, {write_enable});
    auto command = addressed(page_program, address);
    command.insert(command.end(), bytes.begin(), bytes.end());
    transaction(device, command);
    if (!wait_clock::poll_until(
            program_limit, [&device] { return !flash_busy(device); }, [] {})) {
        spdlog::error("Timeout waiting for page program");
        throw std::runtime_error("Timeout waiting for write");
    }
}

}  // namespace

std::vector<unsigned char> read_flash(handler& device, unsigned address, int length) {
    check_range(address, length);
    start_flash_operation(device);
    drain_received(device);
    auto command = addressed(read_data, address);
    // Zero bytes are appended to clock in `length` data bytes after the 4 command bytes: 16 bytes
    // at 0x100 send 20 bytes and get 20 back.
    command.resize(command.size() + static_cast<std::size_t>(length), 0x00);
    auto received = transaction(device, command);
    // The first four replies came back while the command was being sent and carry no data.
    received.erase(received.begin(), received.begin() + 4);
    return received;
}

void write_flash(handler& device, int address, std::span<const unsigned char> data) {
    check_range(address, static_cast<std::int64_t>(data.size()));
    auto start = static_cast<std::uint32_t>(address);
    auto size = data.size();
    start_flash_operation(device);
    // Sent after start_flash_operation but before erase_unit_for, so a misaligned start throws
    // only after the reset has gone out.
    transaction(device, {reset_memory});
    spdlog::debug("Erasing {} bytes to flash at address {:X}", size, start);
    auto unit = erase_unit_for(start);
    // Whole units are erased: 40000 bytes at 0x8000 erase the 32 KiB units at 0x8000 and 0x10000,
    // wiping up to 0x17FFF though the data end at 0x11C3F.
    for (std::uint32_t at = start; at < start + size; at += unit.size) erase(device, unit, at);
    spdlog::debug("Writing {} bytes to flash at address {:X}", size, start);
    // The start is a multiple of 4 KiB, so each page write begins on a 256-byte boundary; only the
    // last may be short, e.g. 600 bytes give pages of 256, 256 and 88.
    for (std::size_t offset = 0; offset < size; offset += page_size)
        program_page(device, start + static_cast<std::uint32_t>(offset),
                     data.subspan(offset, std::min(page_size, size - offset)));
    spdlog::debug("Finished writing {} bytes to flash at address {:X}", size, start);
}

}  // namespace plio::xdma
