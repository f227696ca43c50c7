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

namespace plio::card {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t pattern_period = 1 << 17;  // bytes of the counter before it wraps
constexpr int writes_per_pass = 16;

// Two periods of the counter, so that a write of up to one period may start at any phase.
const unsigned char* pattern() {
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

std::uint32_t* map_window(const std::filesystem::path& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + node.native());
    void* window = MAP_FAILED;
    if (::ftruncate(fd, window_bytes) == 0) {
        window = ::mmap(nullptr, window_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    if (window == MAP_FAILED) fail("cannot map " + node.native());
    return static_cast<std::uint32_t*>(window);
}

// The card's end of the FIFO: never blocks, and keeps the pipe alive while the card lives.
int open_fifo(const std::filesystem::path& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + node.native());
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
    return std::atomic_ref<std::uint32_t>(window[offset >> 2]).load();
}

void RegisterFile::write(std::uint32_t offset, std::uint32_t value) const {
    std::atomic_ref<std::uint32_t>(window[offset >> 2]).store(value);
}

void Card::Unmap::operator()(std::uint32_t* window) const { ::munmap(window, window_bytes); }

Card::Descriptor::~Descriptor() { ::close(fd); }

Card::Card(unsigned number)
    : identifier(std::to_string(number)),
      user_entry(fmt::format("plio{}_user", number)),
      c2h_entry(fmt::format("plio{}_c2h_0", number), DevEntry::Kind::fifo),
      window(map_window(user_entry.path())),
      fifo(open_fifo(c2h_entry.path())) {
    firmware_thread = std::thread([this] { firmware(); });
}

Card::~Card() {
    {
        std::lock_guard lock(mutex);
        quit = true;
    }
    wake.notify_all();
    firmware_thread.join();
}

std::filesystem::path Card::node(Node which) const {
    return which == Node::user ? user_entry.path() : c2h_entry.path();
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
    registers().write(fifo_level_register, words);
}

void Card::release_fifo_level() {
    std::lock_guard lock(mutex);
    level_held = false;
    update_level();
}

void Card::every_pass(std::function<void(Card&)> hook) {
    std::lock_guard lock(mutex);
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
    ::ioctl(fifo.fd, FIONREAD, &queued);
    return static_cast<std::size_t>(queued);
}

// Only ever lowered by the consumer's reads, never raised before the bytes are in the FIFO.
void Card::update_level() {
    if (!level_held) registers().write(fifo_level_register, static_cast<std::uint32_t>(fifo_bytes() / 2));
}

// Writes queued output (or, while continuous, endless output) as far as the FIFO has room.
// Returns false when the FIFO filled up. The room is taken once: only reads change it
// meanwhile, and they only add to it.
bool Card::write_output() {
    std::size_t room = fifo_capacity - std::min(fifo_capacity, fifo_bytes());
    for (int write = 0; write < writes_per_pass && room > 0 && (continuous || pending > 0); ++write) {
        std::size_t size = std::min(room, pattern_period);
        if (!continuous) size = std::min(size, pending);
        const ssize_t written = ::write(fifo.fd, pattern() + produced % pattern_period, size);
        if (written <= 0) return false;  // no free page left
        produced += static_cast<std::size_t>(written);
        pending -= std::min(pending, static_cast<std::size_t>(written));
        room -= std::min(room, static_cast<std::size_t>(written));
    }
    return room > 0;
}

void Card::firmware() {
    std::unique_lock lock(mutex);
    while (!quit) {
        const bool room_left = write_output();
        update_level();
        ++passes;
        passed.notify_all();

        const auto current_hooks = hooks;
        lock.unlock();
        for (const auto& hook : *current_hooks) hook(*this);
        lock.lock();
        if (quit) break;

        if (continuous || pending > 0) {
            if (room_left) continue;
            // Full: wait for the consumer to make room.
            lock.unlock();
            pollfd writable{fifo.fd, POLLOUT, 0};
            ::poll(&writable, 1, 1);
            lock.lock();
        } else {
            wake.wait_for(lock, 200us);
        }
    }
}

}  // namespace plio::card
