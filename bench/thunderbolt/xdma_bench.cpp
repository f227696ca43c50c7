#include "platform/card/card.hpp"
#include "platform/card/private_dev.hpp"
#include "thunderbolt/kest_device.hpp"
#include "thunderbolt/xdma_linux.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

namespace {

using plio::card::Card;

// The one simulated card of the run, its FIFO kept full by the firmware: the source that
// both readers below drain.
std::unique_ptr<Card> source;

plio::xdma::handle_ptr open_source(benchmark::State& state) {
    auto opened = plio::xdma::open(source->id());
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return {nullptr, plio::xdma::close};
    }
    return std::move(*opened);
}

// The baseline: read() of the DMA node into one reused buffer, a chunk per iteration.
void plain_read_loop(benchmark::State& state) {
    const auto chunk = static_cast<unsigned long>(state.range(0));
    const int fd = ::open(source->node(Card::Node::c2h).c_str(), O_RDWR);
    auto* buffer = new (std::align_val_t{plio::xdma::buffer_alignment}) unsigned char[chunk];
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        for (unsigned long got = 0; got < chunk;) {
            const ssize_t count = ::read(fd, buffer + got, chunk - got);
            if (count <= 0) {
                state.SkipWithError("read of the DMA node failed");
                break;
            }
            got += static_cast<unsigned long>(count);
        }
        bytes += chunk;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    ::operator delete[](buffer, std::align_val_t{plio::xdma::buffer_alignment});
    ::close(fd);
}
BENCHMARK(plain_read_loop)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->UseRealTime();

// A level-gated stream: each iteration waits until one more chunk has reached the callback.
void level_gated_stream(benchmark::State& state) {
    const auto chunk = static_cast<unsigned long>(state.range(0));
    auto device = open_source(state);
    if (!device) return;
    std::atomic<std::uint64_t> delivered{0};
    auto stream = plio::xdma::get_stream(
        [&delivered](plio::DataStream::Event&& event) {
            if (auto* data = std::get_if<plio::DataStream::Events::OwnedData>(&event)) {
                delivered.fetch_add(data->length, std::memory_order_release);
            }
        },
        device.get(), chunk, false, nullptr);
    std::uint64_t target = delivered.load(std::memory_order_acquire);
    const std::uint64_t start = target;
    for (auto _ : state) {
        target += chunk;
        while (delivered.load(std::memory_order_acquire) < target) sched_yield();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(target - start));
    stream.reset();
}
BENCHMARK(level_gated_stream)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->UseRealTime();

void read_register(benchmark::State& state) {
    auto device = open_source(state);
    if (!device) return;
    for (auto _ : state) benchmark::DoNotOptimize(plio::xdma::read_register(*device, 0x1418));
}
BENCHMARK(read_register);

void write_register(benchmark::State& state) {
    auto device = open_source(state);
    if (!device) return;
    std::uint32_t value = 0;
    for (auto _ : state) {
        plio::xdma::write_register(*device, 0x1418, ++value);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(write_register);

// The device's register operations at the default log level: an endpoint translated into one
// access (a read and a write for a masked write), the debug line not formatted.
void device_set_register(benchmark::State& state) {
    plio::KestDevice device(source->id(), true);
    const auto mask = static_cast<unsigned>(state.range(0));
    unsigned value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(device.set_register(0x05, ++value, mask));
}
BENCHMARK(device_set_register)->Arg(0xFFFFFFFF)->Arg(0x0000FFFF);

void device_get_register(benchmark::State& state) {
    plio::KestDevice device(source->id(), true);
    for (auto _ : state) benchmark::DoNotOptimize(device.get_register(0x21));
}
BENCHMARK(device_get_register);

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: only threads started afterwards see the private /dev.
    if (auto entered = plio::card::enter_private_dev(); !entered) {
        std::fprintf(stderr, "no private /dev: %s\n", entered.error().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    source = std::make_unique<Card>(0);
    source->produce_continuously(true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    source.reset();
    return 0;
}
