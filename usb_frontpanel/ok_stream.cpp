/*
 * Lets read streams of the USB device be started and stopped. handler::new_stream adds an entry to
 * the handler's list under its mutex; the entry points at the new stream's callback, holds its
 * stop token and keeps the promise whose future the stream holds as `done`. Stopping is only a
 * request through the stop source, and wait_stop then waits on `done` before clearing the
 * callback.
 */
#include "usb_frontpanel/ok_stream.hpp"

#include "plugin_api/wait_clock.hpp"
#include "usb_frontpanel/ok_worker.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>

namespace plio {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t smallest_block = 1024;
constexpr std::size_t largest_block = 262144;
constexpr auto stop_wait = 1s;

}  // namespace

// Block sizes are powers of two between 1024 and 262144: 500 gives 1024, 3000 gives 2048 and
// 1000000 gives 262144.
std::size_t stream_block_size(unsigned long size) {
    if (size < smallest_block) return smallest_block;
    return std::min<std::size_t>(std::bit_floor(size), largest_block);
}

OK_DataStream::OK_DataStream(plio::DataStream::Callback&& callback, std::shared_ptr<OkDevice::handler> keep_alive)
    : callback(std::move(callback)), keep_alive(std::move(keep_alive)) {}

OK_DataStream::~OK_DataStream() {
    // get() in wait_stop leaves `done` invalid, so a stream already waited on does nothing here.
    if (!done.valid()) return;
    stop_source.request_stop();
    wait_stop();
}

void OK_DataStream::stop() {
    // Any thread may call this while the owner waits in wait_stop(), so it leaves `done`
    // alone; a stop request on a stream that has ended changes nothing.
    stop_source.request_stop();
}

void OK_DataStream::wait_stop() {
    if (!done.valid()) return;
    // The time-out only logs; get() below still blocks until the promise is fulfilled or broken.
    if (done.wait_for(wait_clock::wait_limit(stop_wait)) != std::future_status::ready)
        spdlog::error("Stream stop timeout");
    done.get();
    // Cleared only after `done` is ready, because the list entry points at this callback.
    callback = nullptr;
}

std::unique_ptr<Device::DataStream> OkDevice::handler::new_stream(unsigned address,
                                                                  plio::DataStream::Callback&& callback,
                                                                  unsigned long size, std::shared_ptr<handler> self) {
    std::lock_guard lock(mutex);
    auto stream = std::make_unique<OK_DataStream>(std::move(callback), std::move(self));
    streams.push_back(DataStreamHandler{.address = address,
                                        .block_size = stream_block_size(size),
                                        .callback = &stream->callback,
                                        .stop_token = stream->stop_source.get_token(),
                                        .done = {},
                                        .last_read = wait_clock::now()});
    // The future is taken while the lock is still held, before another thread can reach the new
    // entry.
    stream->done = streams.back().done.get_future();
    return stream;
}

}  // namespace plio
