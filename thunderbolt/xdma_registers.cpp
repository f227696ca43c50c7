#include "thunderbolt/xdma_linux.hpp"

namespace plio::xdma {

// The window is device memory: every access must happen, once, in program order (volatile).
// Reader threads and the caller's thread reach the same registers at once; the relaxed
// atomic form says that each access is the single indivisible 32-bit load or store it
// compiles to anyway.
std::uint32_t read_register(handler& device, std::uint32_t offset) {
    return __atomic_load_n(static_cast<volatile std::uint32_t*>(device.registers + (offset >> 2)), __ATOMIC_RELAXED);
}

void write_register(handler& device, std::uint32_t offset, std::uint32_t value) {
    __atomic_store_n(static_cast<volatile std::uint32_t*>(device.registers + (offset >> 2)), value, __ATOMIC_RELAXED);
}

}  // namespace plio::xdma
