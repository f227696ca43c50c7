#pragma once

#include "thunderbolt/xdma_linux.hpp"

#include <span>
#include <vector>

// The card's configuration flash: a 16 MiB SPI NOR flash behind a byte-wide SPI master in the
// register window. Both operations throw std::runtime_error, before any register access, for
// a negative length or start and for a range that reaches beyond the flash, and when the SPI
// master stops answering.
namespace plio::xdma {

// `length` bytes of the flash from `address` on.
std::vector<unsigned char> read_flash(handler& device, unsigned address, int length);

// Erases the units that `data` covers from `address` on, in the unit that the address is
// aligned to (64, 32 or 4 KiB), then programs `data` page by page. Throws on a start that is
// not a multiple of 4 KiB and when the flash stays busy too long.
void write_flash(handler& device, int address, std::span<const unsigned char> data);

}  // namespace plio::xdma
