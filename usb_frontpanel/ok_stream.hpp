#pragma once

#include "usb_frontpanel/ok_device.hpp"

#include <cstddef>
#include <future>
#include <memory>
#include <stop_token>

namespace plio {

// The largest read of a stream for a size hint: 1024 below 1024 bytes, else the largest
// power of two not above the hint, at most 262144.
std::size_t stream_block_size(unsigned long size);

// A read stream of a USB board. The board's worker calls `callback` through the stream's
// record, so the stream stays where it was created; it keeps the handler, its worker and the
// board alive while it exists.
class OK_DataStream : public Device::DataStream {
public:
    OK_DataStream(plio::DataStream::Callback&& callback, std::shared_ptr<OkDevice::handler> keep_alive);
    // Asks for the end when nobody has waited for it yet, and waits for it.
    ~OK_DataStream() override;

    // Asks the worker to end the stream; returns at once.
    void stop() override;
    // Waits until the worker has delivered Stop, then releases the callback.
    void wait_stop() override;

private:
    friend struct OkDevice::handler;

    plio::DataStream::Callback callback;
    std::stop_source stop_source;
    std::future<void> done;
    std::shared_ptr<OkDevice::handler> keep_alive;
};

}  // namespace plio
