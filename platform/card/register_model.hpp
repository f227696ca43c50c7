#pragma once

#include "thunderbolt/xdma_linux.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plio::testing {

// A scriptable stand-in for the card's 16 KiB register window. A test program links the
// library plio_register_model in place of the real register accessors; then
// plio::xdma::read_register and plio::xdma::write_register act on the model whose device()
// they are given. Several models may live at once, each with its own window.
//
// A read through the accessors returns, by precedence:
//   1. the value its read hook returns, when the register has one;
//   2. the next value scripted with script_reads, while any remain;
//   3. the stored value (0 until set or written).
// A write stores the value, then calls the register's write hook, when it has one.
// Every access through the accessors is appended to the log with the value read or written.
// Offsets are byte offsets with the two low bits dropped, as the real accessors do; an access
// at or beyond the end of the window throws std::out_of_range.
//
// All members may be called from several threads at once (a reader thread and the test).
// Hooks run under the model's lock: they may call the model's members, but must not wait for
// another thread that uses the model.
class RegisterModel {
public:
    enum class Kind { read, write };

    struct Access {
        Kind kind;
        std::uint32_t offset;
        std::uint32_t value;

        static Access read(std::uint32_t offset, std::uint32_t value) { return {Kind::read, offset, value}; }
        static Access write(std::uint32_t offset, std::uint32_t value) { return {Kind::write, offset, value}; }
        bool operator==(const Access&) const = default;
    };

    // Returns the value of a read of the register it is set on.
    using ReadHook = std::function<std::uint32_t()>;
    // Sees the value just written to the register it is set on.
    using WriteHook = std::function<void(std::uint32_t value)>;

    RegisterModel();
    ~RegisterModel();
    RegisterModel(const RegisterModel&) = delete;
    RegisterModel& operator=(const RegisterModel&) = delete;

    // The opened card to hand to the code under test: its window is this model, its
    // descriptors are -1. Its `registers` point at the stored values, so code that touches
    // the mapped window directly sees them, without log, hooks, sequences or lock.
    xdma::handler& device() { return handle; }

    // Serves, besides device(), every opened card whose user node is the file at `user_node`:
    // code that opens that node through the device-node layer reaches this model with each
    // register access. The name is looked up at each such access, so a node made anew under
    // it is served as well.
    void serve_node(std::filesystem::path user_node);

    // Stored values, set and looked at without logging or hooks.
    void set(std::uint32_t offset, std::uint32_t value);
    std::uint32_t get(std::uint32_t offset) const;
    // Stores `text` one character per register from `offset` on, in bits 7-0.
    void load_text(std::uint32_t offset, std::string_view text);
    // Stores `bytes` four per register from `offset` on, the first byte in bits 7-0; the
    // unused high bytes of a final partial register are 0.
    void load_packed(std::uint32_t offset, std::span<const unsigned char> bytes);

    // Appends values that the next reads of the register return, one per read.
    void script_reads(std::uint32_t offset, std::vector<std::uint32_t> values);
    // Sets or, with an empty function, removes the register's hook.
    void on_read(std::uint32_t offset, ReadHook hook);
    void on_write(std::uint32_t offset, WriteHook hook);
    // The register's read hook, empty when it has none: a test may wrap it in one of its own.
    ReadHook read_hook(std::uint32_t offset) const;

    // Every access through the accessors so far, in order.
    std::vector<Access> log() const;
    void clear_log();

    // The accesses that the accessors make: hooked, scripted and logged.
    std::uint32_t read(std::uint32_t offset);
    void write(std::uint32_t offset, std::uint32_t value);

private:
    static constexpr std::size_t register_count = xdma::window_size / 4;

    mutable std::recursive_mutex mutex;
    std::array<std::uint32_t, register_count> window{};
    xdma::handler handle{-1, window.data(), -1};
    std::unordered_map<std::uint32_t, std::deque<std::uint32_t>> scripted;
    std::unordered_map<std::uint32_t, ReadHook> read_hooks;
    std::unordered_map<std::uint32_t, WriteHook> write_hooks;
    std::vector<Access> accesses;
};

void PrintTo(const RegisterModel::Access& access, std::ostream* out);

}  // namespace plio::testing
