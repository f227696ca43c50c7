/*
 * Opens a card through its two device nodes, the user node mapped as the register window and the
 * card-to-host node read for DMA data, and releases both in close. receive makes one transfer
 * sized by the FIFO level. XDMA_DataStream runs a reader thread: the level-gated reader sets the
 * transfer size, waits for a chunk in the FIFO and reads it, while the legacy reader reads without
 * checking the level; both hand each filled buffer to the callback and end when the running flag
 * is cleared.
 */
#include "thunderbolt/xdma_linux.hpp"

#include "plugin_api/stream_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <unordered_set>

namespace plio::xdma {
namespace {

namespace events = plio::DataStream::Events;

constexpr unsigned min_transfer_exponent = 12;  // 4 KiB
constexpr unsigned max_transfer_exponent = 20;  // 1 MiB
constexpr unsigned long legacy_buffer_size = 1ul << 20;
constexpr unsigned long legacy_read_size = 1ul << 18;

// floor(log2(bytes)) clamped to the transfer sizes the card supports; bytes > 0.
unsigned transfer_exponent(unsigned long bytes) {
    // bit_width(bytes) - 1 is floor(log2): 6000 gives 12, 3000 gives 11 raised to 12, and
    // 5,000,000 gives 22 lowered to 20.
    return std::clamp<unsigned>(std::bit_width(bytes) - 1, min_transfer_exponent, max_transfer_exponent);
}

// Null when the memory cannot be had.
unsigned char* allocate_buffer(unsigned long size) {
    // Aligned and nothrow, so a shortage shows as null rather than an exception; the free
    // functions pass the same alignment back.
    return new (std::align_val_t{buffer_alignment}, std::nothrow) unsigned char[size];
}

// Each producer frees its buffers with a function of its own.
void free_received_buffer(unsigned char* buffer) { ::operator delete[](buffer, std::align_val_t{buffer_alignment}); }
void free_chunk_buffer(unsigned char* buffer) { ::operator delete[](buffer, std::align_val_t{buffer_alignment}); }
void free_legacy_buffer(unsigned char* buffer) { ::operator delete[](buffer, std::align_val_t{buffer_alignment}); }

// False when not even the event could be had.
bool deliver_error(plio::DataStream::Callback& callback, int error) {
    return plio::DataStream::deliver_error(callback, "Kest datastream error: {}\n", std::strerror(error));
}

// One pass of a reader: a read of up to read_size bytes into a new buffer of buffer_size
// bytes, and its outcome delivered. Returns whether the reader should yield before the next
// pass: after a short read, and when memory for the buffer or for an error event was short.
bool read_and_deliver(plio::DataStream::Callback& callback, int fd, unsigned long buffer_size, unsigned long read_size,
                      void (*free_buffer)(unsigned char*)) {
    // The deleter frees the buffer on every path that does not hand it to the callback.
    buffer_ptr buffer(allocate_buffer(buffer_size), free_buffer);
    if (!buffer) {
        deliver_error(callback, ENOMEM);
        return true;
    }
    const ssize_t count = ::read(fd, buffer.get(), read_size);
    // After a failed read the reader yields only when even the error event could not be delivered.
    if (count < 0) return !deliver_error(callback, errno);
    if (count == 0) return false;
    callback(events::OwnedData{std::move(buffer), static_cast<unsigned long>(count)});
    // The legacy reader asks for 256 KiB, so a read of 100000 bytes counts as short and makes it
    // yield.
    return static_cast<unsigned long>(count) < read_size;
}

}  // namespace

std::uint32_t fifo_bytes(handler& device) { return 2u * read_register(device, fifo_level_register); }

std::vector<std::string> list_devices() {
    std::unordered_set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        if (entry.path().native().find("plio") == std::string::npos) continue;
        const std::string stem = entry.path().stem();
        // "plio" only in the extension: the stem has no identifier to give.
        if (stem.size() < 4) continue;
        // The identifier is the single character after the first four of the stem: plio0_user and
        // plio0_c2h_0 both give 0, and the set keeps it once.
        ids.insert(stem.substr(4, 1));
    }
    return {ids.begin(), ids.end()};
}

std::expected<handle_ptr, std::string> open(const std::string& id) {
    // Owned from the start, so that every failure releases what was acquired.
    handle_ptr device(new handler, close);
    device->user_fd = ::open(fmt::format("/dev/plio{}_user", id).c_str(), O_RDWR | O_SYNC);
    if (device->user_fd < 0) return std::unexpected(fmt::format("Failed to open device: {}", std::strerror(errno)));
    void* window = ::mmap(nullptr, window_size, PROT_READ | PROT_WRITE, MAP_SHARED, device->user_fd, 0);
    if (window == MAP_FAILED) return std::unexpected(fmt::format("Failed to map device: {}", std::strerror(errno)));
    device->registers = static_cast<std::uint32_t*>(window);
    device->c2h_fd = ::open(fmt::format("/dev/plio{}_c2h_0", id).c_str(), O_RDWR);
    if (device->c2h_fd < 0) {
        return std::unexpected(fmt::format("Failed to open c2h device: {}", std::strerror(errno)));
    }
    return device;
}

void close(handler* device) {
    // Each resource is released only when it holds a value other than handler's default, so close
    // also works on a handler that open left half done.
    if (device->registers != nullptr) ::munmap(device->registers, window_size);
    if (device->user_fd >= 0) ::close(device->user_fd);
    if (device->c2h_fd >= 0) ::close(device->c2h_fd);
    delete device;
}

std::expected<unsigned long, std::string> send(handler&, std::span<const unsigned char>) {
    return std::unexpected(std::string("Not implemented"));
}

std::expected<std::pair<buffer_ptr, unsigned long>, std::string> receive(handler& device, unsigned long) {
    const std::uint32_t available = fifo_bytes(device);
    // Zero bytes waiting gives an error, never a zero-length read.
    if (available == 0) return std::unexpected(std::string("No enough data to read"));
    const unsigned exponent = transfer_exponent(available);
    // The transfer size is written before the read and can exceed what is waiting: both 3000 and
    // 6000 waiting bytes give a 4096-byte transfer.
    write_register(device, transfer_exponent_register, exponent);
    const unsigned long size = 1ul << exponent;
    buffer_ptr buffer(allocate_buffer(size), free_received_buffer);
    if (!buffer) return std::unexpected(fmt::format("Failed to read from device: {}", std::strerror(ENOMEM)));
    const ssize_t count = ::read(device.c2h_fd, buffer.get(), size);
    if (count < 0) return std::unexpected(fmt::format("Failed to read from device: {}", std::strerror(errno)));
    return std::pair{std::move(buffer), static_cast<unsigned long>(count)};
}

XDMA_DataStream::XDMA_DataStream(plio::DataStream::Callback&& callback, handler* device, unsigned long chunk_size,
                                 bool np_mode, std::shared_ptr<void> keep_alive)
    : running(true), device(device), keep_alive(std::move(keep_alive)) {
    // In np mode the transfer size register is left as it is.
    if (np_mode) {
        reader = std::thread(
            [this, callback = std::move(callback)]() mutable { read_legacy(callback, legacy_buffer_size); });
        return;
    }
    unsigned long chunk;
    if (chunk_size != 0) {
        const unsigned exponent = transfer_exponent(chunk_size);
        write_register(*device, transfer_exponent_register, exponent);
        // The chunk is the power of two actually set: chunk_size 100000 gives exponent 16 and
        // chunks of 65536 bytes.
        chunk = 1ul << exponent;
    } else {
        // The card's own setting, taken as it is.
        chunk = 1ul << (read_register(*device, transfer_exponent_register) & 0x3F);
    }
    reader =
        std::thread([this, callback = std::move(callback), chunk]() mutable { read_level_gated(callback, chunk); });
}

XDMA_DataStream::~XDMA_DataStream() {
    // Clearing the flag first lets the reader leave its loop; join then waits for its last pass to
    // finish.
    running = false;
    if (reader.joinable()) reader.join();
    // keep_alive goes with the members, after the reader has ended.
}

// Only asks the reader to end; wait_stop or the destructor joins it.
void XDMA_DataStream::stop() { running = false; }

void XDMA_DataStream::wait_stop() {
    if (reader.joinable()) reader.join();
}

bool XDMA_DataStream::wait_for_chunk(unsigned long chunk_size) {
    while (fifo_bytes(*device) < chunk_size) {
        // Yields between level reads and checks the flag after each, so a stop is noticed even
        // while the FIFO stays below a chunk.
        sched_yield();
        if (!running) return false;
    }
    return true;
}

void XDMA_DataStream::read_level_gated(plio::DataStream::Callback& callback, unsigned long chunk_size) {
    while (running) {
        if (!wait_for_chunk(chunk_size)) break;
        if (read_and_deliver(callback, device->c2h_fd, chunk_size, chunk_size, free_chunk_buffer)) sched_yield();
    }
    // Only the level-gated reader ends with a Stop event; the legacy reader returns without one.
    callback(events::Stop{});
}

void XDMA_DataStream::read_legacy(plio::DataStream::Callback& callback, unsigned long buffer_size) {
    while (running) {
        // Each pass offers a 1 MiB buffer but reads at most 256 KiB into it.
        if (read_and_deliver(callback, device->c2h_fd, buffer_size, legacy_read_size, free_legacy_buffer)) {
            sched_yield();
        }
    }
}

std::unique_ptr<XDMA_DataStream> get_stream(plio::DataStream::Callback&& callback, handler* device,
                                            unsigned long chunk_size, bool np_mode, std::shared_ptr<void> keep_alive) {
    return std::make_unique<XDMA_DataStream>(std::move(callback), device, chunk_size, np_mode, std::move(keep_alive));
}

}  // namespace plio::xdma
