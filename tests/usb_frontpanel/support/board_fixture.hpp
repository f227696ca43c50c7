#pragma once

#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "plugin_api/basic_device.hpp"
#include "tests/support/log_capture.hpp"
#include "usb_frontpanel/ok_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plio::testing {

using frontpanel_sim::acquisition_board;
inline const std::string board_serial = "1A2B3C4D5E";

// A fresh simulation with one supported board attached, the fake clock at its start and the
// default logger captured.
class BoardTest : public ::testing::Test {
protected:
    BoardTest();
    ~BoardTest() override;

    // Waits until the worker has finished `passes` whole read passes that began after this
    // call, for a handler with `streams` read streams.
    static void wait_passes(std::size_t streams, std::size_t passes = 2);

    // `count` bytes of a pattern, from its byte `first` on.
    static std::vector<unsigned char> pattern(std::size_t count, unsigned first = 0);

    // A handler around the board, opened but not brought up.
    static std::shared_ptr<OkDevice::handler> open_handler();
    // A device brought up on the board (ready at the first poll), with the calls so far
    // cleared.
    static std::unique_ptr<OkDevice> open_device();
    // Holds the worker inside a command, outside any read pass, until
    // frontpanel_sim::release().
    static std::future<OpalKellyLegacy::okCFrontPanel::ErrorCode> hold_worker(OkDevice::handler& handler);
    static void wait_for_stop_request(OkDevice::handler& handler);
    // Calls of `function` in the record.
    static std::size_t recorded(std::string_view function);
    // Lengths asked of the block pipe-out so far.
    static std::vector<long long> block_reads();
    std::size_t lines(spdlog::level::level_enum level, const std::string& text) const;

    LogCapture log;
};

// The events a stream callback received, for checking on the test's thread.
class StreamEvents {
public:
    struct Record {
        enum Kind { data, error, stop } kind;
        std::vector<unsigned char> bytes;
        std::string message;
    };

    plio::DataStream::Callback callback();
    std::vector<Record> records() const;
    // Bytes of every data event, in order.
    std::vector<unsigned char> bytes() const;
    std::size_t stops() const;
    bool wait_for(std::size_t events, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Record> received;
};

}  // namespace plio::testing
