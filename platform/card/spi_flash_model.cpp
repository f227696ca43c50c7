/*
 * Plays a SPI flash through hooks on a RegisterModel's select, data and status registers. A data
 * write goes to send(), which adds the byte to the open transaction and queues its reply; data and
 * status reads drain that queue. When select drops, execute() applies the whole transaction at
 * once. Hooks take this model's non-recursive mutex under the register model's lock. The helpers
 * reply_to_next_byte, flash_status, start_write and execute take no lock and need the caller to
 * hold it.
 */
#include "platform/card/spi_flash_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace plio::testing {
namespace {

constexpr std::uint32_t select_register = 0x804;
constexpr std::uint32_t data_register = 0x80C;
constexpr std::uint32_t status_register = 0x810;

constexpr std::uint32_t ready_to_send = 1;
constexpr std::uint32_t byte_received = 2;

// What the data line carries when nothing drives it.
constexpr unsigned char idle_line = 0xFF;

// Needs at least four bytes: {0x03, 0x12, 0x34, 0x56} gives 0x123456.
std::uint32_t address_of(const std::vector<unsigned char>& bytes) {
    return std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Comparing length against size - address keeps the sum from overflowing: at 0xFFFFFF one byte
// fits but two do not.
void check_range(std::uint32_t address, std::size_t length) {
    if (address > SpiFlashModel::size || length > SpiFlashModel::size - address)
        throw std::out_of_range(fmt::format("{} bytes at {:X} lie outside the flash", length, address));
}

}  // namespace

// The hooks capture this, so the destructor removes them, and the register model must still be
// alive at that point.
SpiFlashModel::SpiFlashModel(RegisterModel& registers) : registers(registers), memory(size, 0xFF) {
    registers.on_write(select_register, [this](std::uint32_t value) { select(value); });
    registers.on_write(data_register, [this](std::uint32_t value) { send(static_cast<unsigned char>(value)); });
    registers.on_read(data_register, [this] { return receive(); });
    registers.on_read(status_register, [this] { return master_status(); });
}

SpiFlashModel::~SpiFlashModel() {
    registers.on_write(select_register, nullptr);
    registers.on_write(data_register, nullptr);
    registers.on_read(data_register, nullptr);
    registers.on_read(status_register, nullptr);
}

std::vector<unsigned char> SpiFlashModel::contents(std::uint32_t address, std::size_t length) const {
    check_range(address, length);
    std::lock_guard lock(mutex);
    auto first = memory.begin() + address;
    return {first, first + static_cast<std::ptrdiff_t>(length)};
}

void SpiFlashModel::fill(std::uint32_t address, std::span<const unsigned char> bytes) {
    check_range(address, bytes.size());
    std::lock_guard lock(mutex);
    std::copy(bytes.begin(), bytes.end(), memory.begin() + address);
}

void SpiFlashModel::set_busy_reads(unsigned after_erase, unsigned after_program) {
    std::lock_guard lock(mutex);
    erase_busy_reads = after_erase;
    program_busy_reads = after_program;
}

void SpiFlashModel::set_receive_delay(unsigned status_reads) {
    std::lock_guard lock(mutex);
    receive_delay = status_reads;
}

void SpiFlashModel::queue_received(std::vector<unsigned char> bytes) {
    std::lock_guard lock(mutex);
    receive_queue.insert(receive_queue.end(), bytes.begin(), bytes.end());
}

void SpiFlashModel::stall(Stall how) {
    std::lock_guard lock(mutex);
    stalled = how;
}

std::vector<std::vector<unsigned char>> SpiFlashModel::transactions() const {
    std::lock_guard lock(mutex);
    return done;
}

std::vector<std::vector<unsigned char>> SpiFlashModel::rejected() const {
    std::lock_guard lock(mutex);
    return refused;
}

// Only bit 0 counts, and only a change from 1 to 0 ends a transaction. The transaction goes into
// done even when execute() refuses it, and a select pulse with no bytes records an empty one.
void SpiFlashModel::select(std::uint32_t value) {
    std::lock_guard lock(mutex);
    bool now_selected = value & 1;
    if (selected && !now_selected) {
        done.push_back(current);
        execute(current);
        current.clear();
    }
    selected = now_selected;
}

void SpiFlashModel::send(unsigned char byte) {
    std::lock_guard lock(mutex);
    // Under never_ready_to_send the byte vanishes: it is neither recorded nor refused, and no
    // reply is queued.
    if (stalled == Stall::never_ready_to_send) return;
    unsigned char reply = idle_line;
    if (selected) {
        // The reply is chosen before the byte joins current, so it depends only on the bytes sent
        // earlier.
        reply = reply_to_next_byte();
        current.push_back(byte);
    } else {
        // A byte outside a transaction is refused on its own but is still answered with 0xFF
        // below.
        refused.push_back({byte});
    }
    if (stalled == Stall::never_received) return;
    receive_queue.push_back(reply);
    // Each send restarts the delay, so with a delay of 2 the next two status reads show only bit
    // 0.
    pending_delay = receive_delay;
}

// The flash drives the data line only for the reply bytes of a read or a status read.
unsigned char SpiFlashModel::reply_to_next_byte() const {
    if (current.empty()) return idle_line;
    // index counts the bytes already sent. For a read, the four header bytes get 0xFF and the
    // fifth byte returns the byte at the address. The address wraps modulo size, so a read going
    // on from 0xFFFFFF continues at 0. A status command answers each byte after the opcode.
    auto index = current.size();
    switch (current[0]) {
        case 0x03:
            if (index < 4 || flash_status() & 1) return idle_line;
            return memory[(address_of(current) + index - 4) % size];
        case 0x05:
            return flash_status();
        case 0x70:
            return flash_status() & 1 ? 0x00 : 0x80;
        default:
            return idle_line;
    }
}

std::uint32_t SpiFlashModel::master_status() {
    std::lock_guard lock(mutex);
    std::uint32_t status = stalled == Stall::never_ready_to_send ? 0 : ready_to_send;
    // Reports a waiting byte even when the queue is empty, and receive() then returns 0xFF.
    if (stalled == Stall::endless_receive) return status | byte_received;
    if (pending_delay > 0) {
        --pending_delay;
        return status;
    }
    return receive_queue.empty() ? status : status | byte_received;
}

std::uint32_t SpiFlashModel::receive() {
    std::lock_guard lock(mutex);
    if (receive_queue.empty()) return idle_line;
    auto byte = receive_queue.front();
    receive_queue.pop_front();
    return byte;
}

unsigned char SpiFlashModel::flash_status() const {
    bool busy = busy_forever || busy_reads_left > 0;
    return static_cast<unsigned char>((busy ? 1 : 0) | (write_enabled ? 2 : 0));
}

// Erase and program are accepted only with the latch set and the flash idle.
bool SpiFlashModel::start_write(unsigned busy_reads, bool stall_this) {
    // A refused erase or program leaves the latch as it was; only an accepted one clears it.
    if (!write_enabled || flash_status() & 1) return false;
    write_enabled = false;
    busy_reads_left = busy_reads;
    busy_forever = stall_this;
    return true;
}

void SpiFlashModel::execute(const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return;
    bool busy = flash_status() & 1;
    bool accepted = false;
    switch (bytes[0]) {
        case 0x99:
            accepted = bytes.size() == 1;
            if (accepted) write_enabled = false;
            break;
        case 0x06:
            accepted = bytes.size() == 1 && !busy;
            if (accepted) write_enabled = true;
            break;
        case 0xD8:
        case 0x52:
        case 0x20: {
            // The address is rounded down to the unit: 0x20 at 0x123456 erases 0x123000-0x123FFF,
            // and 0xD8 there erases 0x120000-0x12FFFF. The bytes change at once, and busy shows
            // only in the status.
            std::uint32_t unit = bytes[0] == 0xD8 ? 0x10000 : bytes[0] == 0x52 ? 0x8000 : 0x1000;
            accepted = bytes.size() == 4 && start_write(erase_busy_reads, stalled == Stall::erase_never_finishes);
            if (accepted) {
                auto first = memory.begin() + (address_of(bytes) & ~(unit - 1));
                std::fill(first, first + unit, 0xFF);
            }
            break;
        }
        case 0x02:
            accepted = bytes.size() > 4 && start_write(program_busy_reads, stalled == Stall::program_never_finishes);
            if (accepted) {
                auto address = address_of(bytes);
                auto page = address & ~0xFFu;
                // AND, so programming can clear bits but never set them. Bytes wrap inside the
                // page: four bytes at 0x1234FE land at 0x1234FE, 0x1234FF, 0x123400 and 0x123401.
                for (std::size_t i = 4; i < bytes.size(); ++i) memory[page | ((address + i - 4) & 0xFF)] &= bytes[i];
            }
            break;
        case 0x03:
            // The data already went out during send(), so here a read is only accepted or refused.
            accepted = bytes.size() >= 4 && !busy;
            break;
        case 0x05:
            accepted = true;
            // A status transaction counts as one status read only if it clocked a reply byte,
            // however many it clocked.
            if (busy_reads_left > 0 && bytes.size() > 1) --busy_reads_left;
            break;
        case 0x70:
            accepted = true;
            break;
    }
    // Opcodes with no case keep accepted false and are refused.
    if (!accepted) refused.push_back(bytes);
}

}  // namespace plio::testing
