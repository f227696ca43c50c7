/*
 * Records each stream event into a StreamLog under one mutex, from whichever thread the stream
 * calls back on, and wakes test threads blocked in wait_until. The lambda from callback captures
 * this recorder, so record runs on the stream's thread while log hands the test thread a copy.
 * After the log is updated, the card's FIFO level is synced, waiters are notified and the event
 * hook runs, all outside the lock.
 */
#include "tests/thunderbolt/support/stream_recorder.hpp"

#include <malloc.h>

#include <cstdint>

namespace plio::testing {
namespace {

namespace events = plio::DataStream::Events;

// Only the first 16 error messages are kept, while error_count still counts every error.
constexpr std::size_t kept_errors = 16;
constexpr std::size_t kept_kinds = 4096;

}  // namespace

void StreamRecorder::expect_samples_from(std::uint64_t word) {
    std::lock_guard lock(mutex);
    checking_samples = true;
    // Counts bytes, not words: each sample word is two bytes, low byte first, so word 5 starts at
    // byte 10.
    next_byte = 2 * word;
}

plio::DataStream::Callback StreamRecorder::callback() {
    return [this](plio::DataStream::Event&& event) { record(event); };
}

StreamLog StreamRecorder::log() const {
    std::lock_guard lock(mutex);
    return events;
}

bool StreamRecorder::wait_until(const std::function<bool(const StreamLog&)>& condition,
                                std::chrono::seconds limit) const {
    std::unique_lock lock(mutex);
    // The condition is checked under the lock, at once and after each notify. The result is false
    // only if it still fails when the limit runs out.
    return changed.wait_for(lock, limit, [&] { return condition(events); });
}

void StreamRecorder::check_samples(const unsigned char* data, unsigned long length) {
    // next_byte advances with each matching byte and stops at the first mismatch. samples_in_order
    // then stays false, so record checks no later data.
    for (unsigned long i = 0; i < length; ++i, ++next_byte) {
        const std::uint16_t word = card::Card::sample(next_byte / 2);
        const auto expected = static_cast<unsigned char>(next_byte % 2 == 0 ? word & 0xFF : word >> 8);
        if (data[i] != expected) {
            events.samples_in_order = false;
            return;
        }
    }
}

void StreamRecorder::record(plio::DataStream::Event& event) {
    {
        std::lock_guard lock(mutex);
        // Only the first event finds kinds empty, because trimming never empties it, so the thread
        // is taken once.
        if (events.kinds.empty()) events.thread = std::this_thread::get_id();
        if (events.thread != std::this_thread::get_id()) events.one_thread = false;
        char kind = 'V';
        if (const auto* data = std::get_if<events::OwnedData>(&event)) {
            kind = 'D';
            events.lengths.push_back(data->length);
            events.bytes += data->length;
            const auto address = reinterpret_cast<std::uintptr_t>(data->data.get());
            if (address % 4096 != 0) events.aligned = false;
            events.smallest_buffer = std::min(events.smallest_buffer, ::malloc_usable_size(data->data.get()));
            if (checking_samples && events.samples_in_order) check_samples(data->data.get(), data->length);
        } else if (const auto* error = std::get_if<events::Error>(&event)) {
            kind = 'E';
            if (events.errors.size() < kept_errors) events.errors.push_back(error->message);
            ++events.error_count;
        } else if (std::holds_alternative<events::Stop>(event)) {
            kind = 'S';
            ++events.stop_count;
        }
        // A long run keeps its latest kinds; the tail is what the checks look at.
        if (events.kinds.size() == kept_kinds) events.kinds.erase(0, kept_kinds / 2);
        events.kinds += kind;
    }
    // The lock is already released here, so a hook may call log without deadlocking.
    if (card != nullptr) card->sync_fifo_level();
    changed.notify_all();
    if (after_event) after_event(event);
}

}  // namespace plio::testing
