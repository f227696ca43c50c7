#include "tests/usb_frontpanel/support/board_fixture.hpp"

#include "tests/usb_frontpanel/support/fake_clock.hpp"

#include <variant>

namespace plio::testing {

BoardTest::BoardTest() {
    frontpanel_sim::reset();
    fake_clock::reset();
    frontpanel_sim::attach(supported_model, board_serial);
}

BoardTest::~BoardTest() { frontpanel_sim::release(); }

void BoardTest::wait_passes(std::size_t streams, std::size_t passes) {
    // Each pass refreshes the wire-outs once per stream. The pass after the next one began
    // after this call, and it has finished once the one after it begins.
    auto target = frontpanel_sim::count("UpdateWireOuts") + streams * (passes + 2);
    ASSERT_TRUE(frontpanel_sim::wait_for_count("UpdateWireOuts", target, std::chrono::seconds(10)));
}

std::vector<unsigned char> BoardTest::pattern(std::size_t count, unsigned first) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((first + i) * 7 + (first + i) / 251);
    return bytes;
}

plio::DataStream::Callback StreamEvents::callback() {
    return [this](plio::DataStream::Event&& event) {
        Record record{};
        if (auto* data = std::get_if<plio::DataStream::Events::OwnedData>(&event)) {
            record.kind = Record::data;
            record.bytes.assign(data->data.get(), data->data.get() + data->length);
        } else if (auto* error = std::get_if<plio::DataStream::Events::Error>(&event)) {
            record.kind = Record::error;
            record.message = error->message;
        } else {
            record.kind = Record::stop;
        }
        std::lock_guard lock(mutex);
        received.push_back(std::move(record));
        changed.notify_all();
    };
}

std::vector<StreamEvents::Record> StreamEvents::records() const {
    std::lock_guard lock(mutex);
    return received;
}

std::vector<unsigned char> StreamEvents::bytes() const {
    std::lock_guard lock(mutex);
    std::vector<unsigned char> all;
    for (auto& record : received) all.insert(all.end(), record.bytes.begin(), record.bytes.end());
    return all;
}

std::size_t StreamEvents::stops() const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& record : received) n += record.kind == Record::stop;
    return n;
}

bool StreamEvents::wait_for(std::size_t events, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return received.size() >= events; });
}

}  // namespace plio::testing
