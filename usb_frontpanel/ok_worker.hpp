#pragma once

#include "platform/frontpanel/frontpanel.hpp"
#include "usb_frontpanel/ok_device.hpp"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plio {

// One FrontPanel call for the board worker: the method's arguments and the promise of its
// result. A pipe command owns the bytes it moves: it allocates them itself and its data
// argument points at them, so a command that runs after its caller stopped waiting touches
// only memory of its own. The caller keeps a second reference through `memory`: it fills a
// write before posting and reads a read once the future is ready.
template <auto Method>
struct Cmd;

template <typename R, typename... Args, R (OpalKellyLegacy::okCFrontPanel::*Method)(Args...)>
struct Cmd<Method> {
    using return_t = R;
    static constexpr auto method = Method;
    static constexpr bool moves_data = (std::is_same_v<Args, unsigned char*> || ...);

    explicit Cmd(Args... arguments) requires(!moves_data) : args(arguments...) {}
    Cmd(int endpoint, long length) requires(moves_data && sizeof...(Args) == 3) : memory(allocate(length)) {
        args = std::tuple<Args...>(endpoint, length, memory.get());
    }
    Cmd(int endpoint, int block_size, long length) requires(moves_data && sizeof...(Args) == 4)
        : memory(allocate(length)) {
        args = std::tuple<Args...>(endpoint, block_size, length, memory.get());
    }

    std::tuple<Args...> args;
    std::promise<return_t> promise;
    std::shared_ptr<unsigned char[]> memory;

private:
    // A length that does not fit in memory throws std::bad_alloc, a negative one
    // std::length_error.
    static std::shared_ptr<unsigned char[]> allocate(long length) {
        if (length < 0) throw std::length_error("negative transfer length");
        return std::make_shared_for_overwrite<unsigned char[]>(static_cast<std::size_t>(length));
    }
};

// The nine commands of the board worker.
using Command = std::variant<
    Cmd<&OpalKellyLegacy::okCFrontPanel::SetWireInValue>, Cmd<&OpalKellyLegacy::okCFrontPanel::UpdateWireIns>,
    Cmd<&OpalKellyLegacy::okCFrontPanel::GetWireOutValue>, Cmd<&OpalKellyLegacy::okCFrontPanel::UpdateWireOuts>,
    Cmd<&OpalKellyLegacy::okCFrontPanel::ActivateTriggerIn>, Cmd<&OpalKellyLegacy::okCFrontPanel::WriteToBlockPipeIn>,
    Cmd<&OpalKellyLegacy::okCFrontPanel::WriteToPipeIn>, Cmd<&OpalKellyLegacy::okCFrontPanel::ReadFromBlockPipeOut>,
    Cmd<&OpalKellyLegacy::okCFrontPanel::ReadFromPipeOut>>;

// Adds a command to the queue through the calling thread's own producer and returns its
// future. A queue that cannot take the command (no memory) leaves it to be destroyed here,
// which breaks its promise: the future is then ready at once with a broken-promise error.
template <typename Traits, auto Method>
std::future<typename Cmd<Method>::return_t> post(moodycamel::ConcurrentQueue<Command, Traits>& queue,
                                                 Cmd<Method>&& command) {
    auto future = command.promise.get_future();
    queue.enqueue(Command(std::in_place_type<Cmd<Method>>, std::move(command)));
    return future;
}

// The worker's record of a running read stream.
struct DataStreamHandler {
    std::uint32_t address;
    std::size_t block_size;
    plio::DataStream::Callback* callback;
    std::stop_token stop_token;
    std::promise<void> done;
    std::chrono::system_clock::time_point last_read;
};

// An opened board and the worker that makes every library call for it. Members are built in
// this order and destroyed in the reverse order; the worker, built last, starts only once
// everything else exists.
struct OkDevice::handler {
    explicit handler(std::unique_ptr<OpalKellyLegacy::okCFrontPanel> opened);
    // Ends the worker, then resets and closes the board on this thread.
    ~handler();
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    // Posts a command for the worker; any thread, never waits.
    template <auto Method>
    std::future<typename Cmd<Method>::return_t> send_event(Cmd<Method>&& command) {
        return post(queue, std::move(command));
    }

    // Registers a read stream of pipe `address`; `self` is kept by the stream.
    std::unique_ptr<Device::DataStream> new_stream(unsigned address, plio::DataStream::Callback&& callback,
                                                   unsigned long size, std::shared_ptr<handler> self);

    // Ends the worker and hands the board out, neither reset nor closed. The worker's exit
    // sequence runs every waiting command and ends every stream; afterwards nothing of the
    // handler touches the board.
    std::unique_ptr<OpalKellyLegacy::okCFrontPanel> release_panel();

    moodycamel::ConcurrentQueue<Command> queue;
    std::vector<unsigned char> buffer;
    // Only read() changes it; get_register reads it from any thread, hence atomic.
    std::atomic<std::uint64_t> buffered{0};
    std::unique_ptr<OpalKellyLegacy::okCFrontPanel> panel;
    std::mutex mutex;
    std::vector<DataStreamHandler> streams;
    std::jthread thread{[this](std::stop_token stop) { work(stop); }};

private:
    void work(std::stop_token stop);
    // Takes one waiting command and runs it; false when none waits.
    bool run_next_command();
    void stop_pass();
    void read_pass();
    void stop_worker();
};

}  // namespace plio
