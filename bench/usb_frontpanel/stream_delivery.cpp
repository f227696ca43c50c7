// Where the data flows on a USB board, on the simulated library with a pipe-out source that
// never runs dry: the bytes per second that a stream delivers through the board's worker,
// against a plain loop of the same library calls on the calling thread (the library's own
// rate), and the bytes per second of the device's read of pipe 0xA0.

#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "usb_frontpanel/ok_board.hpp"
#include "usb_frontpanel/ok_device.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using OpalKellyLegacy::okCFrontPanel;

const std::string serial = "BENCH00001";
using plio::ok_board::fifo_level_wire_out;
using plio::ok_board::usb_block;
constexpr int stream_pipe_out = 0xA0;

void attach_producing_board() {
    frontpanel_sim::reset();
    frontpanel_sim::set_recording(false);
    frontpanel_sim::attach(plio::OkDevice::supported_model_code, serial);
    frontpanel_sim::produce(serial, stream_pipe_out, 0);
}

// What the worker does for one stream in a cycle, without the worker: refresh the FIFO
// level, read a block into a fresh buffer, hand it on.
void library_read_loop(benchmark::State& state) {
    attach_producing_board();
    auto block = std::size_t(state.range(0));
    okCFrontPanel board;
    if (board.OpenBySerial(serial) != 0) state.SkipWithError("the simulated board did not open");
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        board.UpdateWireOuts();
        auto avail = 2 * std::uint64_t(board.GetWireOutValue(fifo_level_wire_out));
        if (avail < block) continue;
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[block]);
        long r = board.ReadFromBlockPipeOut(stream_pipe_out, int(usb_block), long(block), buffer.get());
        benchmark::DoNotOptimize(buffer.get());
        if (r > 0) bytes += std::uint64_t(r);
    }
    board.Close();
    state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(library_read_loop)->Arg(4096)->Arg(65536)->Arg(262144)->UseRealTime();

// A read stream of the device: each iteration waits for the next buffer that the worker
// hands to the callback.
void stream_delivery(benchmark::State& state) {
    attach_producing_board();
    auto device = std::make_unique<plio::OkDevice>("bench.bit", serial);
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> buffers{0};
    auto stream = device->start_read_stream(
        stream_pipe_out,
        [&](plio::DataStream::Event&& event) {
            if (auto* data = std::get_if<plio::DataStream::Events::OwnedData>(&event)) {
                bytes.fetch_add(data->length, std::memory_order_relaxed);
                buffers.fetch_add(1, std::memory_order_release);
            }
        },
        std::size_t(state.range(0)));
    std::uint64_t seen = buffers.load();
    auto first = bytes.load();
    for (auto _ : state) {
        while (buffers.load(std::memory_order_acquire) == seen) std::this_thread::yield();
        ++seen;
    }
    state.SetBytesProcessed(std::int64_t(bytes.load() - first));
    stream.reset();
}
BENCHMARK(stream_delivery)->Arg(4096)->Arg(65536)->Arg(262144)->UseRealTime();

// The device's read of pipe 0xA0: whole blocks straight to the caller, the tail through the
// host buffer.
void read_a0(benchmark::State& state) {
    attach_producing_board();
    auto device = std::make_unique<plio::OkDevice>("bench.bit", serial);
    std::vector<unsigned char> buffer(std::size_t(state.range(0)));
    std::uint64_t bytes = 0;
    for (auto _ : state) bytes += device->read(stream_pipe_out, buffer.size(), buffer.data());
    state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(read_a0)->Arg(1000)->Arg(3000)->Arg(65536)->Arg(262144)->UseRealTime();

}  // namespace
