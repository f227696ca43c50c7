#pragma once

#include "platform/card/firmware.hpp"
#include "platform/card/private_dev.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plio::card {

inline constexpr std::uint32_t window_bytes = 0x4000;
inline constexpr std::uint32_t fifo_level_register = 0x1498;  // 16-bit words waiting in the FIFO
inline constexpr std::size_t fifo_capacity = 1 << 20;

// The card's side of its register window: a mapping of its own of the user node, so it
// shares the memory of every mapping the plug-in makes. Each call is one atomic 32-bit
// access of the register that holds `offset`.
class RegisterFile {
public:
    explicit RegisterFile(std::uint32_t* window) : window(window) {}
    std::uint32_t read(std::uint32_t offset) const;
    void write(std::uint32_t offset, std::uint32_t value) const;

private:
    std::uint32_t* window;
};

// A simulated PCIe card in the private /dev: the register window node plio<N>_user (a
// 16 KiB file, mapped as the driver's node is), the card-to-host node plio<N>_c2h_0 (a FIFO)
// and a firmware thread that plays the card. The firmware writes the card's sample output
// into the FIFO and keeps the FIFO level register at the bytes written and not yet read.
//
// What the firmware plays through the shared window, whatever register accessors the code
// under test links:
// - the running image's registers (status text, information block, or the legacy identity);
// - the pipeline's running bit (0x14A0 bit 0) and overflow bit (0x1410 bit 0), which clears
//   once the overflow clear register (0x140C) reads 1;
// - the ICAP warm boot of the current firmware: 0x400 = 0x10 (WBSTAR), 0x404 = image
//   address, 0x408 = 1 sets icap_done (0x40C bit 0); then 0x400 = 4 (CMD), 0x404 = 0xF
//   (IPROG), 0x408 = 1 boots the image: the nodes leave /dev, and after the boot time come
//   back with a fresh window that shows the new image.
// Programs that link plio_card_bus in place of the real accessors also let the card see each
// access as it happens: the legacy firmware's configuration port (words queued at 0x1500, a
// send started by 0x150C = 1; WBSTAR and IPROG packets boot as above) works only there, and
// only there does the FIFO level never lag behind a read.
class Card {
public:
    enum class Node { user, c2h };
    // How the card takes a warm boot.
    enum class BootFault {
        none,
        icap_never_done,     // the WBSTAR write of the ICAP never completes
        nodes_stay,          // IPROG is ignored: the nodes never leave /dev
        nodes_never_return,  // the nodes leave /dev for good
    };

    // Throws std::runtime_error outside the private /dev or when a node cannot be made.
    explicit Card(unsigned number, Firmware first_image = Firmware::current("rhd"));
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const std::string& id() const { return identifier; }
    std::filesystem::path node(Node which) const;
    // The window of the running image; copies stay usable after a warm boot (they then show
    // the window of the image they were taken from).
    RegisterFile registers() const { return RegisterFile(window.load()); }

    // The sample output is a 16-bit counter: word k of it holds k mod 2^16.
    static std::uint16_t sample(std::uint64_t word) { return static_cast<std::uint16_t>(word); }
    // Queues `bytes` more output; the firmware writes it into the FIFO as room allows.
    void produce(std::size_t bytes);
    // While on, the firmware keeps the FIFO full.
    void produce_continuously(bool on);
    // Waits until the queued output is in the FIFO and the level register shows it.
    bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sets the level register to what the FIFO holds now. The firmware does so at every pass
    // (every 200 us when idle); a consumer calls it right after its read so that the level
    // drops before its next look. A reader that looks again before either may see the old
    // level and then wait in its read until more output arrives.
    void sync_fifo_level();
    // Pins the level register to `words`, whatever the FIFO holds, until released.
    void hold_fifo_level(std::uint32_t words);
    void release_fifo_level();

    // Sets the pipeline's running bit; the firmware clears it `stop_after` later, or never.
    void run_pipeline(std::optional<std::chrono::milliseconds> stop_after);
    // Sets the overflow bit; it clears once the clear request is seen, unless `clears` is false.
    void raise_overflow(bool clears = true);

    // The image that a warm boot from `address` starts. By default 0x000000 boots the
    // bootloader, 0x300000 rhd, 0x700000 rhs and 0xB00000 np, all current firmware; any
    // other address boots the bootloader.
    void flash_image(std::uint32_t address, Firmware firmware);
    void fail_boots(BootFault fault);
    // How long the nodes stay away during a warm boot (250 ms unless set: a plug-in that polls
    // /dev every 10 ms must see them away even when a busy machine holds its thread up).
    void boot_time(std::chrono::milliseconds away);
    // Warm boots completed, and the image address of the last one started.
    unsigned boots() const;
    std::optional<std::uint32_t> boot_address() const;
    // The firmware that runs now.
    Firmware running() const;

    // Runs `hook` on the firmware thread at every pass, with the card unlocked: the place for
    // register behaviours.
    void every_pass(std::function<void(Card&)> hook);

    // Takes a node out of /dev, as the driver does; what is open or mapped stays usable.
    void remove_node(Node which);

    // Accesses through the bus (plio_card_bus), by whoever has `user_node` open, which
    // identifies the card. The read is told before it happens, the write after.
    static void bus_read(const struct stat& user_node, std::uint32_t offset);
    static void bus_write(const struct stat& user_node, std::uint32_t offset, std::uint32_t value);

private:
    struct Unmap {
        void operator()(std::uint32_t* window) const;
    };
    struct Descriptor {
        explicit Descriptor(int fd) : fd(fd) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int fd;
    };
    using Hooks = std::vector<std::function<void(Card&)>>;
    using Clock = std::chrono::steady_clock;

    void make_nodes(const Firmware& next_image);
    void firmware();
    bool write_output();
    std::size_t fifo_bytes() const;
    void update_level();
    void play_pipeline();
    void play_icap();
    void configuration_port(std::uint32_t offset, std::uint32_t value);
    void request_boot(std::uint32_t address);
    // A warm boot in its steps: false while the nodes are away.
    bool play_boot();
    bool owns(const struct stat& user_node);

    std::string identifier;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable passed;
    std::optional<DevEntry> user_entry;
    std::optional<DevEntry> c2h_entry;
    struct stat user_identity {};
    // Every window the card has had stays mapped while the card lives, for RegisterFile copies.
    std::vector<std::unique_ptr<std::uint32_t, Unmap>> windows;
    std::atomic<std::uint32_t*> window{nullptr};
    std::unique_ptr<Descriptor> fifo;
    std::size_t pending = 0;
    std::uint64_t produced = 0;
    std::uint64_t passes = 0;
    bool continuous = false;
    bool level_held = false;
    bool quit = false;
    std::shared_ptr<const Hooks> hooks = std::make_shared<const Hooks>();

    Firmware image;
    std::vector<std::pair<std::uint32_t, Firmware>> flash;
    // When a started pipeline stops by itself; none while it runs on or stands.
    std::optional<Clock::time_point> running_until;
    bool overflow_clears = true;
    std::uint32_t wbstar = 0;
    std::vector<std::uint32_t> port_words;
    BootFault boot_fault = BootFault::none;
    Clock::duration away = std::chrono::milliseconds(250);
    std::optional<std::uint32_t> boot_requested;
    std::optional<Clock::time_point> back_at;
    std::optional<std::uint32_t> last_boot;
    unsigned boot_count = 0;

    std::thread firmware_thread;
};

}  // namespace plio::card
