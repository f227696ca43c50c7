#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace std23 {
using std::move_only_function;
}

namespace plio {

// The status code of register, trigger and reboot operations: 0 success, 1 failure.
using BasicDeviceStatus = std::uint32_t;

namespace DataStream {
namespace Events {

// The stream has ended; when sent, it is the stream's last event.
struct Stop {};

// A read failed; the stream goes on.
struct Error {
    std::string message;
};

// A block of stream data. The buffer travels with the function that frees it, so the
// receiver may keep it (move `data` out) or leave it to be freed with the event.
struct OwnedData {
    std::unique_ptr<unsigned char[], void (*)(unsigned char*)> data;
    unsigned long length;
};

// Data that stays owned by the producer; it needs no destruction.
struct DataView {
    const unsigned char* data = nullptr;
    unsigned long length = 0;
};

}  // namespace Events

using Event = std::variant<Events::Stop, Events::Error, Events::OwnedData, Events::DataView>;
using Callback = std23::move_only_function<void(Event&&)>;

}  // namespace DataStream

// The device interface the host drives. The order of the virtual operations is part of the
// binary contract with the host: never reorder them.
template <typename Address, typename Value, typename Status>
class BasicDevice {
public:
    class DataStream {
    public:
        virtual ~DataStream() = default;
        // Asks the producer to finish and returns at once.
        virtual void stop() = 0;
        // Blocks until the producer has finished.
        virtual void wait_stop() = 0;
    };

    virtual ~BasicDevice() = default;

    virtual Status set_register_sync(Address address, Value value, Value mask) {
        if (set_register(address, value, mask) != 0) return 1;
        return send_registers();
    }
    virtual Status set_register(Address address, Value value, Value mask) = 0;
    virtual Status send_registers() = 0;
    virtual std::optional<Value> get_register_sync(Address address) {
        if (read_registers() != 0) return std::nullopt;
        return get_register(address);
    }
    virtual Value get_register(Address address) = 0;
    virtual Status read_registers() = 0;
    virtual Status trigger(Address address, int bit) = 0;
    virtual unsigned long write(Address address, unsigned long length, const unsigned char* data) = 0;
    virtual unsigned long read(Address address, unsigned long length, unsigned char* buffer) = 0;
    virtual std::unique_ptr<DataStream> start_read_stream(Address address, plio::DataStream::Callback&& callback,
                                                          unsigned long size) = 0;
    virtual std::expected<std::string, std::string> get_status() = 0;
    virtual std::expected<std::string, std::string> get_info() = 0;
};

using Device = BasicDevice<unsigned, unsigned, BasicDeviceStatus>;

}  // namespace plio
