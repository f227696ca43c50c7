#pragma once

#include "platform/card/card.hpp"
#include "plugin_api/basic_device.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plio::testing {

// What a stream delivered so far.
struct StreamLog {
    std::string kinds;                   // one letter per event: D(ata), E(rror), S(top), V(iew)
    std::vector<unsigned long> lengths;  // of the data events, in order
    std::vector<std::string> errors;     // the first few error messages
    std::size_t error_count = 0;
    std::size_t stop_count = 0;
    unsigned long bytes = 0;
    std::size_t smallest_buffer = SIZE_MAX;  // usable size of the smallest data buffer
    bool aligned = true;                     // every data buffer 4096-aligned
    bool samples_in_order = true;            // the data continues the card's counter
    bool one_thread = true;                  // every event on one thread
    std::thread::id thread;                  // the thread of the first event

    std::size_t data_count() const { return lengths.size(); }
    bool ends_with_single_stop() const { return stop_count == 1 && !kinds.empty() && kinds.back() == 'S'; }
};

// Collects a stream's events from the stream's thread for the test thread to wait on. It
// must outlive the streams it serves.
class StreamRecorder {
public:
    // With a card, the FIFO level is brought up to date after each event, before the reader
    // looks at it again, as the hardware lowers it while the transfer runs.
    explicit StreamRecorder(card::Card* card = nullptr) : card(card) {}

    // The data must continue the card's counter from sample word `word` on.
    void expect_samples_from(std::uint64_t word);
    // Runs after each event has been recorded, on the stream's thread. Set it before the
    // stream starts.
    void on_event(std::function<void(const plio::DataStream::Event&)> hook) { after_event = std::move(hook); }

    plio::DataStream::Callback callback();
    StreamLog log() const;
    // Waits (bounded) until `condition` holds for the log.
    bool wait_until(const std::function<bool(const StreamLog&)>& condition,
                    std::chrono::seconds limit = std::chrono::seconds(20)) const;

private:
    void record(plio::DataStream::Event& event);
    void check_samples(const unsigned char* data, unsigned long length);

    card::Card* card;
    std::function<void(const plio::DataStream::Event&)> after_event;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    StreamLog events;
    bool checking_samples = false;
    std::uint64_t next_byte = 0;
};

}  // namespace plio::testing
