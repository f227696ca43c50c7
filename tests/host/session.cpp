/*
 * Drives one run of the host against a plug-in file. run loads the library, takes a manager owned
 * by a std::shared_ptr and prints its description; then, only when the session carries options, it
 * creates a device, optionally exercises three register operations and optionally streams pipe
 * 0xA0 for a set time. The two helpers only print what the device returns. run returns false
 * solely when device creation gave no device.
 */
#include "tests/host/session.hpp"

#include "tests/host/plugin_host.hpp"

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

namespace plio::host {
namespace {

void exercise_registers(Device& device, std::ostream& out) {
    out << "set_register_sync(0x00, 0x1, 0xFFFFFFFF): " << device.set_register_sync(0x00, 0x1, 0xFFFFFFFF) << '\n';
    auto level = device.get_register_sync(0x20);
    // An empty optional is printed as "empty" rather than as a number, so a failed read stays
    // distinguishable from a register that holds 0.
    out << "get_register_sync(0x20): " << (level ? std::to_string(*level) : std::string("empty")) << '\n';
    out << "trigger(0x40, 0): " << device.trigger(0x40, 0) << '\n';
}

void stream(Device& device, double seconds, std::ostream& out) {
    // The counters are atomic because the callback may run on the stream's own thread while this
    // function waits and later reads them.
    std::atomic<unsigned long> bytes{0}, events{0}, errors{0}, stops{0};
    auto started = std::chrono::steady_clock::now();
    auto handle = device.start_read_stream(
        0xA0,
        [&](DataStream::Event&& event) {
            ++events;
            // Each event is counted once in events, and exactly one of bytes, errors or stops
            // grows with it; DataView events raise only the total.
            if (auto* data = std::get_if<DataStream::Events::OwnedData>(&event))
                bytes += data->length;
            else if (std::holds_alternative<DataStream::Events::Error>(event))
                ++errors;
            else if (std::holds_alternative<DataStream::Events::Stop>(event))
                ++stops;
        },
        65536);
    // A null handle means the device offers no stream on this pipe; nothing is counted and no rate
    // is printed.
    if (!handle) {
        out << "start_read_stream: no stream\n";
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    handle->stop();
    // wait_stop follows stop so that no callback is still running when the counters are read. The
    // callback captures these locals by reference, so the stream must be finished before they go
    // out of scope.
    handle->wait_stop();
    // The clock started before start_read_stream and stops after wait_stop, so setup and shutdown
    // count too: 10,000,000 bytes over 2 s prints 5 MB/s.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out << "stream: " << bytes << " bytes in " << events << " events (" << errors << " errors, " << stops
        << " stop) over " << elapsed << " s: " << static_cast<double>(bytes) / elapsed / 1e6 << " MB/s\n";
}

}  // namespace

bool run(const std::filesystem::path& plugin, const Session& session, std::ostream& out) {
    // The Plugin is declared before the manager and device, so it is destroyed after them and the
    // library's code stays loaded while their destructors run.
    Plugin library(plugin);
    auto manager = library.create_manager();
    describe(*manager, out);
    // With no options the session ends after the description, and that counts as success.
    if (!session.options) return true;
    auto device = create(*manager, *session.options, out);
    if (!device) return false;
    if (session.registers) exercise_registers(*device, out);
    if (session.stream_seconds > 0) stream(*device, session.stream_seconds, out);
    return true;
}

}  // namespace plio::host
