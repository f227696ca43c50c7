// The main of the USB benchmarks.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

int main(int argc, char** argv) {
    // Several posting threads outrun the worker's 64 commands a cycle by design, and the
    // simulated source keeps a stream busy; their warning lines would only add console time
    // to the figures.
    spdlog::set_level(spdlog::level::err);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
