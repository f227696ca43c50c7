#pragma once

// Endpoints and values of the board's design that several parts of the USB device use.
namespace plio::ok_board {

inline constexpr unsigned fifo_level_wire_out = 0x20;  // words of 16 bits waiting in pipe-out 0xA0
inline constexpr unsigned mode_wire_out = 0x3E;
inline constexpr unsigned long rhd_mode = 700;
inline constexpr unsigned long rhs_mode = 800;
// Block-pipe transfers move whole blocks of this many bytes.
inline constexpr unsigned long usb_block = 1024;

}  // namespace plio::ok_board
