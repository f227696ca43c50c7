#pragma once

#include "thunderbolt/xdma_linux.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace plio {

// Firmware status keys and their values, byte for byte as the card states them.
using StatusMap = std::unordered_map<std::string, std::string>;

// Reads the card's status text (one character per register in 0x000-0x3FC) and parses it.
// Every returned map holds Build, Mode, API, Date, internal_clock_timestamp and
// synclink_clock_timestamp; Version only when the text names it. For the legacy Neuropixels
// firmware, a fixed map with Mode "np". Empty when no usable status was found (logged).
std::optional<StatusMap> read_status(xdma::handler& device);

}  // namespace plio
