#pragma once

#include "platform/card/private_dev.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
class Card {
public:
    enum class Node { user, c2h };

    // Throws std::runtime_error outside the private /dev or when a node cannot be made.
    explicit Card(unsigned number);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const std::string& id() const { return identifier; }
    std::filesystem::path node(Node which) const;
    RegisterFile registers() const { return RegisterFile(window.get()); }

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

    // Runs `hook` on the firmware thread at every pass, with the card unlocked: the place for
    // register behaviours.
    void every_pass(std::function<void(Card&)> hook);

    // Takes a node out of /dev, as the driver does; what is open or mapped stays usable.
    void remove_node(Node which);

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

    void firmware();
    bool write_output();
    std::size_t fifo_bytes() const;
    void update_level();

    std::string identifier;
    DevEntry user_entry;
    DevEntry c2h_entry;
    std::unique_ptr<std::uint32_t, Unmap> window;
    Descriptor fifo;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable passed;
    std::size_t pending = 0;
    std::uint64_t produced = 0;
    std::uint64_t passes = 0;
    bool continuous = false;
    bool level_held = false;
    bool quit = false;
    std::shared_ptr<const Hooks> hooks = std::make_shared<const Hooks>();

    std::thread firmware_thread;
};

}  // namespace plio::card
