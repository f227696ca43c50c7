// A small plug-in with a manager and a device of its own, so that the host, the wrappers
// across a real dlopen boundary and the plug-in file's path are exercised end to end.
// Life-cycle steps go to the default logger, which host and plug-in share.
#include "plugin_api/device_manager.hpp"
#include "plugin_api/this_module_path.hpp"
#include "plugin_api/validate_and_set_default.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

namespace plio::testing {
namespace {

// Served as-is by get_device_options and used to validate create_device's options. id is required;
// blocks must be at least 0 and defaults to 3, so {"id": 0} yields a device whose stream delivers
// three blocks.
constexpr const char* schema = R"({
    "type": "object",
    "properties": {
        "id": {"type": "integer", "default": 0},
        "blocks": {"type": "integer", "minimum": 0, "default": 3}
    },
    "required": ["id"]
})";

// Buffers are freed by the plug-in's own code, which is why a host holding one must keep the
// library loaded until it lets go.
void free_block(unsigned char* block) { delete[] block; }

// Delivers `blocks` OwnedData events of 16 bytes, each filled with its index, then waits
// for stop and delivers Stop.
class TestStream : public Device::DataStream {
public:
    // The reader thread starts in the constructor. running is declared before reader and is
    // therefore initialized first; reordering the members would let the thread read running before
    // it is set.
    TestStream(plio::DataStream::Callback&& callback, unsigned long blocks)
        : reader([this, callback = std::move(callback), blocks]() mutable {
              // running is checked before every block, so a stop ends delivery early; each
              // buffer's ownership passes into the event handed to the callback.
              for (unsigned long i = 0; i < blocks && running; ++i) {
                  std::unique_ptr<unsigned char[], void (*)(unsigned char*)> block(new unsigned char[16], free_block);
                  std::memset(block.get(), static_cast<int>(i), 16);
                  callback(plio::DataStream::Events::OwnedData{std::move(block), 16});
              }
              while (running) std::this_thread::yield();
              callback(plio::DataStream::Events::Stop{});
          }) {}
    ~TestStream() override {
        // Stopping and joining before the log line ensures the Stop callback has run and the
        // thread is gone before "test stream destroyed" appears.
        stop();
        wait_stop();
        spdlog::debug("test stream destroyed");
    }
    void stop() override { running = false; }
    void wait_stop() override {
        // The joinable check makes a second wait_stop harmless; the destructor calls it again
        // after any call the host made.
        if (reader.joinable()) reader.join();
    }

private:
    std::atomic<bool> running{true};
    std::thread reader;
};

class TestDevice : public Device {
public:
    explicit TestDevice(unsigned long blocks) : blocks(blocks) {}
    ~TestDevice() override { spdlog::debug("test device destroyed"); }

    BasicDeviceStatus set_register(unsigned address, unsigned value, unsigned mask) override {
        // Addresses from 64 upward return status 1 and change nothing.
        if (address >= registers.size()) return 1;
        // Only bits set in mask take the new value: register 0x00 holding 0, value 0xFFFFFFFF and
        // mask 0x1 leave 0x1.
        registers[address] = (value & mask) | (registers[address] & ~mask);
        return 0;
    }
    BasicDeviceStatus send_registers() override { return 0; }
    unsigned get_register(unsigned address) override { return address < registers.size() ? registers[address] : 0; }
    BasicDeviceStatus read_registers() override { return 0; }
    // Bits outside 0 to 31 give status 1; the address is ignored.
    BasicDeviceStatus trigger(unsigned, int bit) override { return bit >= 0 && bit < 32 ? 0 : 1; }
    unsigned long write(unsigned, unsigned long length, const unsigned char*) override { return length; }
    unsigned long read(unsigned, unsigned long length, unsigned char* buffer) override {
        // A null buffer reads nothing and returns 0; otherwise the whole length is filled with
        // 0xA5 and reported as read.
        if (buffer) std::memset(buffer, 0xA5, length);
        return buffer ? length : 0;
    }
    std::unique_ptr<DataStream> start_read_stream(unsigned address, plio::DataStream::Callback&& callback,
                                                  unsigned long) override {
        // Pipes other than 0xA0 have no stream; the buffer-size argument is ignored.
        if (address != 0xA0) return nullptr;
        return std::make_unique<TestStream>(std::move(callback), blocks);
    }
    std::expected<std::string, std::string> get_status() override { return R"({"Mode": "test"})"; }
    std::expected<std::string, std::string> get_info() override { return std::unexpected("no information"); }

private:
    std::array<unsigned, 64> registers{};
    unsigned long blocks;
};

class test_device_manager : public DeviceManager {
public:
    ~test_device_manager() override { spdlog::debug("test manager destroyed"); }
    std::string info() const override { return R"({"name":"PLIO Test"})"; }
    std::filesystem::path location() const override { return this_module_path(); }
    std::string list_devices() const override { return R"([{"id": 0}])"; }
    std::string get_device_options() const override { return schema; }
    std::unique_ptr<Device> create_device(const std::string& options) override {
        auto configuration = validate_and_set_default(options, schema);
        // The defaults have been applied by this point, so "blocks" is present even when the
        // options leave it out.
        if (configuration["id"].get<long>() != 0) throw std::out_of_range("no such device");
        auto device = std::make_unique<TestDevice>(configuration["blocks"].get<unsigned long>());
        // shared_from_this throws std::bad_weak_ptr when no std::shared_ptr owns the manager; the
        // TestDevice built just above is then destroyed as the exception leaves.
        return std::make_unique<ManagedDevice>(shared_from_this(), std::move(device));
    }
};

}  // namespace
}  // namespace plio::testing

// The caller takes ownership of the returned raw pointer.
extern "C" PLIO_EXPORT plio::DeviceManager* create_manager() { return new plio::testing::test_device_manager(); }
