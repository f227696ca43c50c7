#pragma once

#include "thunderbolt/xdma_linux.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The legacy Neuropixels firmware: its identity, and its configuration port, which passes
// configuration packets to the FPGA's internal configuration access port.
namespace plio::xdma::np {

struct NP_Info {
    int np_count;
    int rhd_count;
    std::uint32_t serial_number;
    std::string model;
    // "YYYY-MM-DD hh:mm:ss"
    std::string build_date;
};

// Each poll reads its register at most 100 times, back to back.
// True once status register bit 0 (done) reads 1.
bool poll_SR_done_bit(handler& device);
// True once the control register ANDed with `mask` reads 0.
bool poll_CR_bit_clear(handler& device, unsigned int mask);

// Queues `words` and starts sending them; waits for the send to finish unless `no_wait`.
std::expected<void, std::string> send_command_sequence(handler& device, std::span<const unsigned int> words,
                                                       bool no_wait);
// Fetches `count` words from the configuration logic.
std::expected<std::vector<unsigned int>, std::string> read_data_sequence(handler& device, unsigned int count);
// Warm-boots the FPGA from the flash image at `address`; waits for nothing.
std::expected<void, std::string> icap_boot(handler& device, unsigned int address);
// The FPGA's IDCODE.
std::expected<unsigned int, std::string> read_id_test(handler& device);

// The identity of the legacy firmware, or nothing when the card does not run it.
std::optional<NP_Info> get_np_info(handler& device);

}  // namespace plio::xdma::np
