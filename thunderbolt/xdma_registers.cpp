#include "thunderbolt/xdma_linux.hpp"

namespace plio::xdma {

// The window is device memory: every access must happen, once, in program order.
std::uint32_t read_register(handler& device, std::uint32_t offset) {
    return *static_cast<volatile std::uint32_t*>(device.registers + (offset >> 2));
}

void write_register(handler& device, std::uint32_t offset, std::uint32_t value) {
    *static_cast<volatile std::uint32_t*>(device.registers + (offset >> 2)) = value;
}

}  // namespace plio::xdma
