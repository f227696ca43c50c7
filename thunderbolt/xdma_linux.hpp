#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace plio::xdma {

// An opened card: both device nodes open and the 16 KiB register window mapped.
struct handler {
    int user_fd = -1;
    std::uint32_t* registers = nullptr;
    int c2h_fd = -1;
};

using handle_ptr = std::unique_ptr<handler, void (*)(handler*)>;
using buffer_ptr = std::unique_ptr<unsigned char[], void (*)(unsigned char*)>;

// Size of the register window in bytes.
inline constexpr std::uint32_t window_size = 0x4000;

// One 32-bit access of the register at byte `offset` (below window_size; the two low bits
// are dropped). These two live in a translation unit of their own so that unit tests can
// link a register model in their place.
std::uint32_t read_register(handler& device, std::uint32_t offset);
void write_register(handler& device, std::uint32_t offset, std::uint32_t value);

std::vector<std::string> list_devices();
std::expected<handle_ptr, std::string> open(const std::string& id);
void close(handler* device);
std::expected<unsigned long, std::string> send(handler& device, std::span<const unsigned char> data);
std::expected<std::pair<buffer_ptr, unsigned long>, std::string> receive(handler& device, unsigned long size);

}  // namespace plio::xdma
