/*
 * Simulates one card, whose firmware thread shares the card's state with its public setters
 * through `mutex`. The constructor makes the nodes, which are the /dev entries, a mapped register
 * window and the card's end of the FIFO, then puts the card on the bus list and starts the thread.
 * Each firmware pass, under the lock, steps any warm boot, tops up the FIFO, refreshes the level
 * register, and plays the pipeline and ICAP registers. It then runs the hooks unlocked and waits.
 * Setters lock, change state and notify `wake`, and `passed` tells waiters that a pass or a boot
 * finished. Bus accesses find their card by the identity of its user node.
 */
#include "platform/card/card.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace plio::card {
namespace {

using namespace std::chrono_literals;

// The counter holds 65536 16-bit words before it wraps, which is 131072 bytes, the value of 1 <<
// 17.
constexpr std::size_t pattern_period = 1 << 17;  // bytes of the counter before it wraps
// Caps the writes in one pass, so the lock and the hooks get their turn. An empty 1 MiB FIFO takes
// 8 writes of at most 128 KiB.
constexpr int writes_per_pass = 16;

constexpr std::uint32_t pipeline_running = 0x14A0;  // bit 0
constexpr std::uint32_t pipeline_status = 0x1410;   // bit 0: overflow
constexpr std::uint32_t overflow_clear = 0x140C;

constexpr std::uint32_t icap_register = 0x400;
constexpr std::uint32_t icap_data = 0x404;
constexpr std::uint32_t icap_go = 0x408;
constexpr std::uint32_t icap_status = 0x40C;  // bit 0: icap_done
constexpr std::uint32_t icap_wbstar = 0x10;
constexpr std::uint32_t icap_cmd = 0x04;
constexpr std::uint32_t iprog = 0xF;

constexpr std::uint32_t port_write_fifo = 0x1500;
constexpr std::uint32_t port_control = 0x150C;
constexpr std::uint32_t port_status = 0x1510;  // bit 0: done

// The cards that the bus reaches.
std::mutex bus_mutex;
std::vector<Card*> bus_cards;

// Two periods of the counter, so that a write of up to one period may start at any phase.
const unsigned char* pattern() {
    // Holds pattern_period words, which is 2^18 bytes. A write at phase 131071 of up to 131072
    // bytes ends at byte 262143, still inside the buffer.
    static const std::vector<std::uint16_t> words = [] {
        std::vector<std::uint16_t> counter(pattern_period);
        for (std::size_t word = 0; word < counter.size(); ++word) counter[word] = Card::sample(word);
        return counter;
    }();
    return reinterpret_cast<const unsigned char*>(words.data());
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Sizes the file to 16 KiB and maps it shared, so it shares its memory with every other mapping of
// the node. The mapping outlives the closed descriptor.
std::uint32_t* map_window(const std::filesystem::path& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + node.native());
    void* window = MAP_FAILED;
    if (::ftruncate(fd, window_bytes) == 0) {
        window = ::mmap(nullptr, window_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // close() may change errno, so the error of ftruncate or mmap is kept for fail().
    const int error = errno;
    ::close(fd);
    errno = error;
    if (window == MAP_FAILED) fail("cannot map " + node.native());
    return static_cast<std::uint32_t*>(window);
}

// The card's end of the FIFO: never blocks, and keeps the pipe alive while the card lives.
int open_fifo(const std::filesystem::path& node) {
    // Opening with O_RDWR does not wait for a reader. The write end it holds keeps the pipe open
    // when consumers close theirs.
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + node.native());
    // Grows the pipe to fifo_capacity, 1 MiB, which write_output's room arithmetic assumes.
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(fifo_capacity)) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        fail("cannot size " + node.native());
    }
    return fd;
}

}  // namespace

std::uint32_t RegisterFile::read(std::uint32_t offset) const {
    // A byte offset selects the word that holds it. For example, 0x1498 and 0x1499 both give index
    // 0x526.
    return std::atomic_ref<std::uint32_t>(window[offset >> 2]).load();
}

void RegisterFile::write(std::uint32_t offset, std::uint32_t value) const {
    std::atomic_ref<std::uint32_t>(window[offset >> 2]).store(value);
}

void Card::Unmap::operator()(std::uint32_t* window) const { ::munmap(window, window_bytes); }

Card::Descriptor::~Descriptor() { ::close(fd); }

// The nodes and the FIFO exist before the card joins the bus and before the firmware thread, which
// uses both, starts.
Card::Card(unsigned number, Firmware first_image) : identifier(std::to_string(number)) {
    for (auto [address, mode] : flash_images) flash.emplace_back(address, Firmware::current(std::string(mode)));
    make_nodes(first_image);
    {
        std::lock_guard lock(bus_mutex);
        bus_cards.push_back(this);
    }
    firmware_thread = std::thread([this] { this->firmware(); });
}

// Leaves the bus first, so no bus access reaches the card while it is being destroyed, then stops
// and joins the thread.
Card::~Card() {
    {
        std::lock_guard lock(bus_mutex);
        std::erase(bus_cards, this);
    }
    {
        std::lock_guard lock(mutex);
        quit = true;
    }
    wake.notify_all();
    firmware_thread.join();
}

// The nodes, a fresh window that shows `image`, and the card's end of a new FIFO.
void Card::make_nodes(const Firmware& next_image) {
    // Re-emplacing an entry replaces the previous one. The identity taken by stat() is what owns()
    // matches.
    user_entry.emplace(fmt::format("plio{}_user", identifier));
    c2h_entry.emplace(fmt::format("plio{}_c2h_0", identifier), DevEntry::Kind::fifo);
    if (::stat(user_entry->path().c_str(), &user_identity) != 0) fail("cannot stat " + user_entry->path().native());
    windows.emplace_back(map_window(user_entry->path()));
    next_image.load(RegisterFile(windows.back().get()));
    // The image is loaded before `window` is switched, so registers() never shows a window that
    // has no image in it yet.
    window = windows.back().get();
    fifo = std::make_unique<Descriptor>(open_fifo(c2h_entry->path()));
    image = next_image;
}

std::filesystem::path Card::node(Node which) const {
    return std::filesystem::path("/dev") /
           (which == Node::user ? fmt::format("plio{}_user", identifier) : fmt::format("plio{}_c2h_0", identifier));
}

void Card::produce(std::size_t bytes) {
    {
        std::lock_guard lock(mutex);
        pending += bytes;
    }
    wake.notify_all();
}

void Card::produce_continuously(bool on) {
    {
        std::lock_guard lock(mutex);
        continuous = on;
    }
    wake.notify_all();
}

bool Card::settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // A whole pass that starts after this call has seen everything queued before it.
    const std::uint64_t target = passes + 1;
    wake.notify_all();
    return passed.wait_for(lock, limit, [&] { return pending == 0 && passes >= target; });
}

void Card::sync_fifo_level() {
    std::lock_guard lock(mutex);
    update_level();
}

void Card::hold_fifo_level(std::uint32_t words) {
    std::lock_guard lock(mutex);
    level_held = true;
    // update_level leaves this value alone while level_held is set.
    registers().write(fifo_level_register, words);
}

void Card::release_fifo_level() {
    std::lock_guard lock(mutex);
    level_held = false;
    update_level();
}

void Card::run_pipeline(std::optional<std::chrono::milliseconds> stop_after) {
    std::lock_guard lock(mutex);
    // With no stop_after the deadline is cleared, so play_pipeline never drops the running bit.
    running_until = stop_after ? std::optional(Clock::now() + *stop_after) : std::nullopt;
    registers().write(pipeline_running, registers().read(pipeline_running) | 1);
}

void Card::raise_overflow(bool clears) {
    std::lock_guard lock(mutex);
    overflow_clears = clears;
    registers().write(pipeline_status, registers().read(pipeline_status) | 1);
}

void Card::flash_image(std::uint32_t address, Firmware firmware) {
    std::lock_guard lock(mutex);
    // A second image for the same address replaces the first.
    std::erase_if(flash, [address](const auto& stored) { return stored.first == address; });
    flash.emplace_back(address, std::move(firmware));
}

void Card::fail_boots(BootFault fault) {
    std::lock_guard lock(mutex);
    boot_fault = fault;
}

void Card::boot_time(std::chrono::milliseconds time) {
    std::lock_guard lock(mutex);
    away = time;
}

unsigned Card::boots() const {
    std::lock_guard lock(mutex);
    return boot_count;
}

std::optional<std::uint32_t> Card::boot_address() const {
    std::lock_guard lock(mutex);
    return last_boot;
}

Firmware Card::running() const {
    std::lock_guard lock(mutex);
    return image;
}

void Card::every_pass(std::function<void(Card&)> hook) {
    std::lock_guard lock(mutex);
    // Copy-on-write: the firmware thread may be running its own snapshot of the hooks unlocked, so
    // that vector is never modified.
    auto extended = std::make_shared<Hooks>(*hooks);
    extended->push_back(std::move(hook));
    hooks = std::move(extended);
}

void Card::remove_node(Node which) {
    std::error_code ignored;
    std::filesystem::remove(node(which), ignored);
}

std::size_t Card::fifo_bytes() const {
    int queued = 0;
    ::ioctl(fifo->fd, FIONREAD, &queued);
    return static_cast<std::size_t>(queued);
}

// Only ever lowered by the consumer's reads, never raised before the bytes are in the FIFO.
void Card::update_level() {
    // Bytes become 16-bit words, so 4097 bytes read as 2048. The level stays frozen while it is
    // held or while a boot keeps the nodes away.
    if (!level_held && !back_at) registers().write(fifo_level_register, static_cast<std::uint32_t>(fifo_bytes() / 2));
}

// Writes queued output (or, while continuous, endless output) as far as the FIFO has room.
// Returns false when the FIFO filled up. The room is taken once: only reads change it
// meanwhile, and they only add to it.
bool Card::write_output() {
    // With 900 KiB queued, room is 124 KiB, and the first write takes min(124 KiB, 128 KiB). The
    // min() keeps room at 0 if the pipe holds more than fifo_capacity.
    std::size_t room = fifo_capacity - std::min(fifo_capacity, fifo_bytes());
    for (int write = 0; write < writes_per_pass && room > 0 && (continuous || pending > 0); ++write) {
        std::size_t size = std::min(room, pattern_period);
        if (!continuous) size = std::min(size, pending);
        // Starting at produced modulo the period keeps the stream continuous: output byte n is
        // always byte n of the counter.
        const ssize_t written = ::write(fifo->fd, pattern() + produced % pattern_period, size);
        if (written <= 0) return false;  // no free page left
        produced += static_cast<std::size_t>(written);
        // Continuous output can write more than is pending, so pending stops at zero.
        pending -= std::min(pending, static_cast<std::size_t>(written));
        room -= std::min(room, static_cast<std::size_t>(written));
    }
    return room > 0;
}

void Card::play_pipeline() {
    const auto file = registers();
    if (running_until && Clock::now() >= *running_until) {
        running_until.reset();
        file.write(pipeline_running, file.read(pipeline_running) & ~1u);
    }
    // The clear register is written by the consumer through its own mapping. Nothing here resets
    // it.
    if (overflow_clears && (file.read(pipeline_status) & 1) && file.read(overflow_clear) == 1) {
        file.write(pipeline_status, file.read(pipeline_status) & ~1u);
    }
}

// The data register is read before the register select: the plug-in writes the select
// first, so a data word of the next command is never taken with the select of the last.
void Card::play_icap() {
    const auto file = registers();
    if (image.legacy || !(file.read(icap_go) & 1)) return;
    const std::uint32_t data = file.read(icap_data);
    const std::uint32_t selected = file.read(icap_register);
    // Under icap_never_done the WBSTAR write is dropped: no address is stored and icap_done never
    // sets.
    if (selected == icap_wbstar && boot_fault != BootFault::icap_never_done) {
        wbstar = data;
        file.write(icap_status, file.read(icap_status) | 1);
    } else if (selected == icap_cmd && data == iprog) {
        request_boot(wbstar);
    }
}

// A send of the legacy configuration port: configuration packets after the sync word.
void Card::configuration_port(std::uint32_t offset, std::uint32_t value) {
    if (offset == port_write_fifo) {
        port_words.push_back(value);
        return;
    }
    // Only a write of bit 0 to the control register starts a send. The queued words are taken and
    // cleared, and the send ends with done set and the start bit cleared.
    if (offset != port_control || !(value & 1)) return;
    const auto request = read_configuration_packets(std::exchange(port_words, {}));
    // Without a WBSTAR packet, IPROG boots from the address of an earlier WBSTAR.
    if (request.wbstar) wbstar = *request.wbstar;
    if (request.iprog) request_boot(wbstar);
    const auto file = registers();
    file.write(port_status, file.read(port_status) | 1);
    file.write(port_control, file.read(port_control) & ~1u);
}

void Card::request_boot(std::uint32_t address) {
    // No request is taken under nodes_stay or while a boot is already away.
    if (boot_fault == BootFault::nodes_stay || back_at) return;
    boot_requested = address;
    wake.notify_all();
}

// A boot starts by dropping both entries and setting the return time. The card then stays away
// until that time, or for good under nodes_never_return. On return it loads the flashed image for
// the address, or the bootloader, with its run state reset.
bool Card::play_boot() {
    if (boot_requested && !back_at) {
        last_boot = *boot_requested;
        boot_requested.reset();
        user_entry.reset();
        c2h_entry.reset();
        back_at = Clock::now() + away;
    }
    if (!back_at) return true;
    if (boot_fault == BootFault::nodes_never_return || Clock::now() < *back_at) return false;
    back_at.reset();
    auto found =
        std::find_if(flash.begin(), flash.end(), [&](const auto& stored) { return stored.first == *last_boot; });
    // make_nodes replaces `fifo`, so the pipe made before the boot is closed and a new one is
    // made.
    const Firmware next = found != flash.end() ? found->second : Firmware::current("bootloader");
    pending = 0;
    running_until.reset();
    overflow_clears = true;
    level_held = false;
    make_nodes(next);
    ++boot_count;
    // Wakes settle() waiters so they recheck their condition against the reset `pending`.
    passed.notify_all();
    return true;
}

void Card::firmware() {
    std::unique_lock lock(mutex);
    while (!quit) {
        if (!play_boot()) {
            // While away, the thread only rechecks the boot every 200 µs or when woken.
            wake.wait_for(lock, 200us);
            continue;
        }
        const bool room_left = write_output();
        update_level();
        play_pipeline();
        play_icap();
        ++passes;
        passed.notify_all();

        // A copy of the shared pointer keeps this vector of hooks alive even if every_pass swaps
        // in a new one meanwhile.
        const auto current_hooks = hooks;
        lock.unlock();
        for (const auto& hook : *current_hooks) hook(*this);
        lock.lock();
        // quit may have been set while the lock was released for the hooks.
        if (quit) break;

        if (continuous || pending > 0) {
            if (room_left) continue;
            // Full: wait for the consumer to make room.
            lock.unlock();
            // The wait happens without the lock, so consumers, setters and settle() proceed. It
            // ends when the FIFO turns writable or after 1 ms.
            pollfd writable{fifo->fd, POLLOUT, 0};
            ::poll(&writable, 1, 1);
            lock.lock();
        } else {
            wake.wait_for(lock, 200us);
        }
    }
}

bool Card::owns(const struct stat& user_node) {
    // While a boot has removed the entries, no card owns any node.
    return user_entry && user_node.st_dev == user_identity.st_dev && user_node.st_ino == user_identity.st_ino;
}

void Card::bus_read(const struct stat& user_node, std::uint32_t offset) {
    // The lock order is always the bus first, then the card. The firmware thread takes only the
    // card's lock.
    std::lock_guard bus(bus_mutex);
    for (Card* card : bus_cards) {
        std::lock_guard lock(card->mutex);
        if (!card->owns(user_node)) continue;
        // The card's level is live: a read of it sees every read of the FIFO before it.
        if ((offset & ~3u) == fifo_level_register) card->update_level();
        return;
    }
}

void Card::bus_write(const struct stat& user_node, std::uint32_t offset, std::uint32_t value) {
    std::lock_guard bus(bus_mutex);
    for (Card* card : bus_cards) {
        std::lock_guard lock(card->mutex);
        if (!card->owns(user_node)) continue;
        // Only legacy images listen to bus writes, and a write is rounded down to the register
        // that holds its offset.
        if (card->image.legacy) card->configuration_port(offset & ~3u, value);
        return;
    }
}

}  // namespace plio::card
