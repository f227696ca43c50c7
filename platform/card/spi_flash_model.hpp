#pragma once

#include "platform/card/register_model.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace plio::testing {

// A 16 MiB SPI NOR flash with 3-byte addresses behind the card's byte-wide SPI master, played
// through the hooks of a RegisterModel (select 0x804, data 0x80C, status 0x810).
//
// The master: a byte written to 0x80C is exchanged at once while select is 1; the reply
// waits in a receive queue that 0x80C reads empty; status bit 0 = ready to send, bit 1 = a
// received byte waits. The flash acts when select returns to 0, on the bytes of that
// transaction: 0x99 reset, 0x06 write enable, 0xD8/0x52/0x20 erase 64/32/4 KiB, 0x02 page
// program (wraps within its 256-byte page), 0x03 read, 0x05 status (bit 0 write in progress,
// bit 1 write-enable latch), 0x70 flag status (bit 7 ready). Erase and program need the
// latch, clear it, and keep write-in-progress set for a number of status reads. A command the
// flash refuses (no latch, busy, unknown, malformed, or a byte sent outside a transaction)
// changes nothing and is kept in rejected().
//
// Thread-safe like the register model. Lives no longer than the register model it is set on.
class SpiFlashModel {
public:
    static constexpr std::uint32_t size = 0x1000000;

    // Ways to make the master or the flash hang, for time-out tests.
    enum class Stall {
        none,
        never_ready_to_send,    // status bit 0 never sets
        never_received,         // status bit 1 never sets
        endless_receive,        // status bit 1 never clears; 0x80C then reads 0xFF
        erase_never_finishes,   // write in progress stays set after the next erase
        program_never_finishes  // write in progress stays set after the next page program
    };

    // Installs the hooks; every byte of the flash reads 0xFF.
    explicit SpiFlashModel(RegisterModel& registers);
    ~SpiFlashModel();
    SpiFlashModel(const SpiFlashModel&) = delete;
    SpiFlashModel& operator=(const SpiFlashModel&) = delete;

    // Both throw std::out_of_range for a range beyond the flash.
    std::vector<unsigned char> contents(std::uint32_t address, std::size_t length) const;
    // Writes the flash array directly, as if it had been programmed earlier.
    void fill(std::uint32_t address, std::span<const unsigned char> bytes);

    // Number of status reads that show write in progress after an erase or a page program.
    void set_busy_reads(unsigned after_erase, unsigned after_program);
    // Number of status reads of 0x810 after a byte is sent before its reply shows (default 0).
    void set_receive_delay(unsigned status_reads);
    // Bytes waiting in the receive queue as if left over from an earlier exchange.
    void queue_received(std::vector<unsigned char> bytes);
    void stall(Stall how);

    // The bytes of every transaction in the order they ended, and those the flash refused.
    std::vector<std::vector<unsigned char>> transactions() const;
    std::vector<std::vector<unsigned char>> rejected() const;

private:
    void select(std::uint32_t value);
    void send(unsigned char byte);
    unsigned char reply_to_next_byte() const;
    std::uint32_t master_status();
    std::uint32_t receive();
    void execute(const std::vector<unsigned char>& bytes);
    bool start_write(unsigned busy_reads, bool stalled);
    unsigned char flash_status() const;

    RegisterModel& registers;
    mutable std::mutex mutex;
    std::vector<unsigned char> memory;
    bool selected = false;
    std::vector<unsigned char> current;
    std::deque<unsigned char> receive_queue;
    unsigned receive_delay = 0;
    unsigned pending_delay = 0;
    bool write_enabled = false;
    unsigned busy_reads_left = 0;
    bool busy_forever = false;
    unsigned erase_busy_reads = 3;
    unsigned program_busy_reads = 2;
    Stall stalled = Stall::none;
    std::vector<std::vector<unsigned char>> done;
    std::vector<std::vector<unsigned char>> refused;
};

}  // namespace plio::testing
