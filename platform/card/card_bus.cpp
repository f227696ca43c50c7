#include "platform/card/card.hpp"
#include "thunderbolt/xdma_linux.hpp"

#include <sys/stat.h>

// Register accessors for programs that drive the simulated card: the same single access of
// the mapped window as the real accessors, and the card that owns the opened node hears of
// it, as a bus brings every access to the device.
namespace plio::xdma {
namespace {

std::optional<struct stat> opened_node(const handler& device) {
    struct stat node {};
    if (::fstat(device.user_fd, &node) != 0) return std::nullopt;
    return node;
}

}  // namespace

std::uint32_t read_register(handler& device, std::uint32_t offset) {
    if (auto node = opened_node(device)) card::Card::bus_read(*node, offset);
    return __atomic_load_n(device.registers + (offset >> 2), __ATOMIC_SEQ_CST);
}

void write_register(handler& device, std::uint32_t offset, std::uint32_t value) {
    __atomic_store_n(device.registers + (offset >> 2), value, __ATOMIC_SEQ_CST);
    if (auto node = opened_node(device)) card::Card::bus_write(*node, offset, value);
}

}  // namespace plio::xdma
