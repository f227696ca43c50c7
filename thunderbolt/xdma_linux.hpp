#pragma once

#include "plugin_api/basic_device.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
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

// Registers of the card-to-host channel.
inline constexpr std::uint32_t transfer_exponent_register = 0x1404;  // transfers of 2^value bytes
inline constexpr std::uint32_t fifo_level_register = 0x1498;         // FIFO fill level in 16-bit words

// Every DMA buffer is aligned to this many bytes.
inline constexpr std::size_t buffer_alignment = 4096;

// One 32-bit access of the register at byte `offset` (below window_size; the two low bits
// are dropped). These two live in a translation unit of their own so that unit tests can
// link a register model in their place.
std::uint32_t read_register(handler& device, std::uint32_t offset);
void write_register(handler& device, std::uint32_t offset, std::uint32_t value);

// Bytes waiting in the card's FIFO: one read of the level. The doubling is 32-bit, as the
// card counts: bit 31 of the level never counts.
std::uint32_t fifo_bytes(handler& device);

// Identifiers of the cards whose nodes are in /dev, each once, in no particular order.
// Throws std::filesystem::filesystem_error when /dev cannot be listed.
std::vector<std::string> list_devices();
std::expected<handle_ptr, std::string> open(const std::string& id);
void close(handler* device);
std::expected<unsigned long, std::string> send(handler& device, std::span<const unsigned char> data);
// One DMA read sized by the card's FIFO level; `size` is not used.
std::expected<std::pair<buffer_ptr, unsigned long>, std::string> receive(handler& device, unsigned long size);

// A read stream of the card-to-host channel: a reader thread that reads the channel into
// new 4096-aligned buffers and hands each one to the callback as OwnedData.
class XDMA_DataStream : public Device::DataStream {
public:
    // np_mode selects the legacy reader (reads blindly, ignores chunk_size); otherwise the
    // level-gated reader reads one chunk whenever the FIFO holds one. keep_alive is held until
    // the stream is destroyed, so that `device` stays open.
    XDMA_DataStream(plio::DataStream::Callback&& callback, handler* device, unsigned long chunk_size, bool np_mode,
                    std::shared_ptr<void> keep_alive);
    ~XDMA_DataStream() override;
    XDMA_DataStream(const XDMA_DataStream&) = delete;
    XDMA_DataStream& operator=(const XDMA_DataStream&) = delete;

    void stop() override;
    void wait_stop() override;

private:
    void read_level_gated(plio::DataStream::Callback& callback, unsigned long chunk_size);
    void read_legacy(plio::DataStream::Callback& callback, unsigned long buffer_size);
    bool wait_for_chunk(unsigned long chunk_size);

    std::thread reader;
    std::atomic<bool> running;
    handler* device;
    std::shared_ptr<void> keep_alive;
};

std::unique_ptr<XDMA_DataStream> get_stream(plio::DataStream::Callback&& callback, handler* device,
                                            unsigned long chunk_size, bool np_mode, std::shared_ptr<void> keep_alive);

}  // namespace plio::xdma
