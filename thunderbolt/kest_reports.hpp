#pragma once

#include "thunderbolt/xdma_linux.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace plio {

// The information block, 0x1800-0x187C, read in ascending order: vendor, flash memory and
// model texts, serial number, channel counts.
using InfoBlock = std::array<std::uint32_t, 32>;
InfoBlock read_info_block(xdma::handler& device);

// The device status as one line of JSON: firmware version, build, date, mode, API level,
// expander and time-stamp capabilities. Error "Failed to read status" when the status text
// cannot be read, "Incomplete status information" when it names no version.
std::expected<std::string, std::string> device_status(xdma::handler& device);

// The board's identity as one line of JSON, from the information block and the device ID or,
// on the legacy Neuropixels firmware, from its identity registers. A vendor text containing
// "Invalid" gives an error holding a JSON text with the vendor text and the device ID.
std::expected<std::string, std::string> device_info(xdma::handler& device);

}  // namespace plio
