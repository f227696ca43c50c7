#pragma once

#include "plugin_api/basic_device.hpp"
#include "thunderbolt/xdma_linux.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plio {

// A PCI Express card as a device: the host's endpoints become single accesses of the card's
// register window; pipe 0xA0 is the card-to-host DMA channel, read through streams. The
// device also brings the card's acquisition pipeline up and warm-boots the card into another
// firmware image.
//
// It has no lock of its own: the caller serialises the calls on one device. A stream holds
// the device's handler record, so the card stays open until the device and all of its
// streams are gone, whatever thread lets go last.
class KestDevice : public Device {
public:
    // The opened card, shared by the device and its streams.
    struct handler {
        // Takes the opened card and reads its status once: np_mode when its Mode is "np".
        explicit handler(xdma::handle_ptr handle);

        xdma::handle_ptr handle;
        // The card runs the legacy Neuropixels firmware: raw register offsets, no triggers,
        // pipes or start-up, the legacy stream reader.
        bool np_mode;
        // Streams not yet released. A release decrements with release ordering after its
        // reader has ended, so that a reboot that reads 0 (acquire) finds the reader's work done.
        std::atomic<unsigned> streams{0};
    };

    // Opens card `id` and, unless skip_init or np_mode, runs fpga_init. Throws
    // std::runtime_error with the open error's text, and lets fpga_init's exceptions through.
    KestDevice(std::string id, bool skip_init);
    ~KestDevice() override;
    KestDevice(const KestDevice&) = delete;
    KestDevice& operator=(const KestDevice&) = delete;

    // The identifiers of the cards present, in the device-node layer's order.
    static std::vector<std::string> list_devices();

    BasicDeviceStatus set_register(unsigned address, unsigned value, unsigned mask) override;
    BasicDeviceStatus send_registers() override;
    unsigned get_register(unsigned address) override;
    BasicDeviceStatus read_registers() override;
    BasicDeviceStatus trigger(unsigned address, int bit) override;
    unsigned long write(unsigned address, unsigned long length, const unsigned char* data) override;
    // Pipe 0xA0 with length 0 drains the DMA channel and returns the bytes thrown away; its
    // data reaches the host only through streams.
    unsigned long read(unsigned address, unsigned long length, unsigned char* buffer) override;
    // Any address streams the DMA channel; `size` is the chunk size hint.
    std::unique_ptr<DataStream> start_read_stream(unsigned address, plio::DataStream::Callback&& callback,
                                                  unsigned long size) override;
    std::expected<std::string, std::string> get_status() override;
    std::expected<std::string, std::string> get_info() override;

    // Reads the DMA channel until it runs empty; `n` is handed to each read and not used.
    void flush(unsigned long n);
    // The configuration flash; both throw std::runtime_error "Not implemented" in np_mode.
    std::vector<unsigned char> read_flash(unsigned address, int length);
    void write_flash(int address, std::span<const unsigned char> data);

    // Brings the pipeline into a known, idle and empty state; an overflow that does not clear
    // ends in a reboot into the running mode. Throws std::runtime_error "Cannot Get Status"
    // when the status cannot be read.
    void fpga_init();
    // Warm-boots the card into the image of `mode` ("bootloader", "rhd", "rhs", "np"), waits
    // for its nodes to leave and return, reopens it and runs fpga_init. 0 on success, 1 on a
    // failure (logged); throws std::runtime_error "Unknown Boot Mode\n" for another mode.
    // Refused while a stream of the device exists. After a failure that closed the card,
    // every operation of the device fails.
    int reboot(std::string mode);

private:
    // fpga_init and reboot call each other when an overflow resists clearing; the depth
    // counts the recovery reboots of that chain and bounds it.
    void initialise(int recovery_depth);
    int warm_boot(const std::string& mode, int recovery_depth);
    bool await_nodes_back();
    // The opened card, or null with an error line when a failed reboot has closed it.
    xdma::handler* opened(std::string_view operation) const;

    std::shared_ptr<handler> shared_handler;
    std::string device_id;
};

}  // namespace plio
