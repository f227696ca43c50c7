// Round trip of a board command: posted on the calling thread, run by the board's worker on
// the simulated library, result back through the future; from one and from several threads.

#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "usb_frontpanel/ok_worker.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using OpalKellyLegacy::okCFrontPanel;

const std::string serial = "BENCH00001";

void attach_board() {
    frontpanel_sim::reset();
    frontpanel_sim::set_recording(false);
    frontpanel_sim::attach(plio::OkDevice::supported_model_code, serial);
}

std::shared_ptr<plio::OkDevice::handler> handler;
std::unique_ptr<plio::OkDevice> device;

// The command alone: send_event, the worker's run, the future.
void command_round_trip(benchmark::State& state) {
    if (state.thread_index() == 0) {
        attach_board();
        auto panel = std::make_unique<okCFrontPanel>();
        if (panel->OpenBySerial(serial) != 0) state.SkipWithError("the simulated board did not open");
        handler = std::make_shared<plio::OkDevice::handler>(std::move(panel));
    }
    unsigned value = 0;
    for (auto _ : state) {
        auto result = handler->send_event(plio::Cmd<&okCFrontPanel::SetWireInValue>(1, ++value, 0xFFFF));
        benchmark::DoNotOptimize(result.get());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) handler.reset();
}
BENCHMARK(command_round_trip)->ThreadRange(1, 8)->UseRealTime();

// The same through the device operation, with its time-out wait and status.
void set_register(benchmark::State& state) {
    if (state.thread_index() == 0) {
        attach_board();
        device = std::make_unique<plio::OkDevice>("bench.bit", serial);
    }
    unsigned value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(device->set_register(1, ++value, 0xFFFF));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) device.reset();
}
BENCHMARK(set_register)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
