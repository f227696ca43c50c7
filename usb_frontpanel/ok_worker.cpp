/*
 * The board's worker thread: each cycle runs up to 64 queued FrontPanel commands, then, under the
 * handler's mutex, ends streams whose stop was requested and reads pipes that hold enough data.
 * Commands arrive through the lock-free queue; the stream list is only touched under the mutex. On
 * stop, waiting commands drain first, then every remaining stream gets Stop and its done promise
 * is fulfilled. The destructor and release_panel both join the worker before they reset, close or
 * hand out the board.
 */
#include "usb_frontpanel/ok_worker.hpp"

#include "plugin_api/stream_error.hpp"
#include "plugin_api/wait_clock.hpp"
#include "usb_frontpanel/ok_board.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <new>
#include <optional>

namespace plio {
namespace {

using namespace std::chrono_literals;

// Keeps the streams served under a heavy command load.
constexpr int commands_per_cycle = 64;
using ok_board::fifo_level_wire_out;
using ok_board::usb_block;
// A read shorter than a stream's block size waits until this much time has passed since that
// stream's last read.
constexpr auto partial_read_delay = 10ms;
constexpr auto slow_read = 10ms;

void free_read_buffer(unsigned char* data) { delete[] data; }

// Stop goes out before done is set, so wait_stop returns only after the callback's last event.
void deliver_stop(DataStreamHandler& stream) {
    (*stream.callback)(plio::DataStream::Event{plio::DataStream::Events::Stop{}});
    stream.done.set_value();
}

}  // namespace

OkDevice::handler::handler(std::unique_ptr<OpalKellyLegacy::okCFrontPanel> opened) : panel(std::move(opened)) {}

OkDevice::handler::~handler() {
    // The worker ends before the board is reset and closed, so no two library calls on the
    // board ever overlap; a handler whose board was handed out leaves it alone.
    stop_worker();
    if (panel) {
        panel->ResetFPGA();
        panel->Close();
    }
}

std::unique_ptr<OpalKellyLegacy::okCFrontPanel> OkDevice::handler::release_panel() {
    stop_worker();
    return std::move(panel);
}

void OkDevice::handler::stop_worker() {
    thread.request_stop();
    if (thread.joinable()) thread.join();
}

void OkDevice::handler::work(std::stop_token stop) {
    while (!stop.stop_requested()) {
        int ran = 0;
        while (ran < commands_per_cycle && !stop.stop_requested() && run_next_command()) ++ran;
        // Hitting the limit means commands may still be waiting; the loop still moves on to the
        // stream passes, so reads are not starved.
        if (ran == commands_per_cycle) spdlog::warn("Unable to keep up with events");

        std::lock_guard lock(mutex);
        stop_pass();
        if (!streams.empty()) read_pass();
    }
    // Exit sequence: every waiting command runs, then every remaining stream ends.
    while (run_next_command()) {
    }
    std::lock_guard lock(mutex);
    for (auto& stream : streams) deliver_stop(stream);
}

bool OkDevice::handler::run_next_command() {
    std::optional<Command> command;
    if (!queue.try_dequeue(command)) return false;
    std::visit(
        [this](auto& cmd) {
            cmd.promise.set_value(
                std::apply([&](auto... arguments) { return (panel.get()->*cmd.method)(arguments...); }, cmd.args));
        },
        *command);
    return true;
}

void OkDevice::handler::stop_pass() {
    // Removes stopped streams from the vector, so the read pass never sees them.
    std::erase_if(streams, [](DataStreamHandler& stream) {
        if (!stream.stop_token.stop_requested()) return false;
        deliver_stop(stream);
        return true;
    });
}

void OkDevice::handler::read_pass() {
    auto t = wait_clock::now();
    for (auto& stream : streams) {
        panel->UpdateWireOuts();
        std::uint64_t avail = 2 * std::uint64_t(panel->GetWireOutValue(fifo_level_wire_out));
        // avail is twice the wire-out value; below one usb_block nothing is read.
        if (avail < usb_block) continue;
        if (avail < stream.block_size && t - stream.last_read < partial_read_delay) continue;

        // Rounds down to a whole number of usb_blocks, assuming usb_block is a power of two: with
        // usb_block 1024, avail 5000 and block_size 4096, n is 4096.
        std::uint64_t n = std::min<std::uint64_t>(stream.block_size, avail & ~(usb_block - 1));
        std::unique_ptr<unsigned char[], void (*)(unsigned char*)> data(new (std::nothrow) unsigned char[n],
                                                                        free_read_buffer);
        if (!data) {
            // Tried again at the next pass, under the same conditions, with or without an event.
            plio::DataStream::deliver_error(*stream.callback, "Unable to allocate {} bytes for a read", n);
            continue;
        }
        // Set before reading, so a failed read also restarts the partial-read delay.
        stream.last_read = t;
        long r = panel->ReadFromBlockPipeOut(int(stream.address), int(usb_block), long(n), data.get());
        if (r > 0)
            (*stream.callback)(
                plio::DataStream::Event{plio::DataStream::Events::OwnedData{std::move(data), (unsigned long)r}});
        else if (r < 0)
            plio::DataStream::deliver_error(*stream.callback, "Read error {}", r);

        auto u = wait_clock::now();
        if (u - t > slow_read)
            spdlog::warn("Read took {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(u - t).count());
        // Each stream's delay and the slow-read check use the time after the previous read.
        t = u;
    }
}

}  // namespace plio
