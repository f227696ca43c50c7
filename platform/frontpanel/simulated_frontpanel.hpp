#pragma once

// Control of the simulated FrontPanel library, for tests and benchmarks that link it. The
// model holds attached boards (model code, serial), opens them by serial and plays their
// design: configuration results, readiness (wire-out 0x22 bit 2 clear) after a scripted
// number of wire-out refreshes, wire-ins latched by UpdateWireIns, wire-outs latched by
// UpdateWireOuts, triggers, pipe-in capture and pipe-out FIFOs; the level of pipe-out 0xA0
// shows in wire-out 0x20 in 16-bit words. It records every call in order and can fail or
// hold a chosen call. Boards are named by their serial.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define FRONTPANEL_SIM_API __attribute__((visibility("default")))

namespace frontpanel_sim {

// One library call as the model saw it: the function's name without the "okFrontPanel_"
// prefix, its integer arguments after the handle, and its text argument (serial or bitfile).
struct Call {
    std::string function;
    std::vector<long long> args = {};
    std::string text = {};
    bool operator==(const Call&) const = default;
};

// The result of a call the model refuses: no board open on the handle, an endpoint outside
// the call's range, a length that is not a whole number of blocks, an unknown serial.
inline constexpr int refused = -1;
// For ready_after: the design never reports ready.
inline constexpr int never = -1;
// The model code of the acquisition boards, the ones the USB plug-in drives.
inline constexpr int acquisition_board = 43;

// No boards, no calls recorded, nothing injected or held; recording on.
FRONTPANEL_SIM_API void reset();
// Attaches a board at the end of the library's device list.
FRONTPANEL_SIM_API void attach(int model, const std::string& serial);

// Results of the board's next ConfigureFPGA calls, in order; 0 once they are used up.
FRONTPANEL_SIM_API void configure_results(const std::string& serial, const std::vector<int>& results);
// What IsFrontPanelEnabled answers (1 unless set).
FRONTPANEL_SIM_API void frontpanel_enabled(const std::string& serial, int answer);
// The design reports ready from the (polls + 1)th UpdateWireOuts after a successful
// configuration (0 unless set: ready at the first poll), or never.
FRONTPANEL_SIM_API void ready_after(const std::string& serial, int polls);
// The board's live wire-out value; the next UpdateWireOuts latches it. Wire-out 0x20 and bit
// 2 of 0x22 come from the model.
FRONTPANEL_SIM_API void set_wire_out(const std::string& serial, int endpoint, std::uint32_t value);
// The wire-in value as the last UpdateWireIns sent it.
FRONTPANEL_SIM_API std::uint32_t wire_in(const std::string& serial, int endpoint);
FRONTPANEL_SIM_API void push_pipe_out(const std::string& serial, int endpoint, const std::vector<unsigned char>& bytes);
// The most a source keeps waiting in its pipe-out FIFO.
inline constexpr std::size_t source_capacity = std::size_t(1) << 20;
// From now on pipe-out `endpoint` keeps producing, behind what was pushed, little-endian
// 16-bit words counting up from where it stopped: `bytes_per_second`, or with 0 as fast as it
// is read (the FIFO then always holds source_capacity bytes). What a source produces while
// its FIFO is full is lost, and the count jumps.
FRONTPANEL_SIM_API void produce(const std::string& serial, int endpoint, double bytes_per_second);
// Byte `position` of what a source produces, counted from where it started.
inline unsigned char source_byte(std::uint64_t position) {
    return static_cast<unsigned char>((position / 2) >> (position % 2 * 8));
}
// Bytes waiting in a pipe-out FIFO. A read, block reads included, takes what waits up to
// the length asked.
FRONTPANEL_SIM_API std::size_t pipe_out_level(const std::string& serial, int endpoint);
// Every transfer written to a pipe-in, in order.
FRONTPANEL_SIM_API std::vector<std::vector<unsigned char>> pipe_in(const std::string& serial, int endpoint);
FRONTPANEL_SIM_API bool is_open(const std::string& serial);

// Calls recorded since the last reset or clear_calls, in order.
FRONTPANEL_SIM_API std::vector<Call> calls();
FRONTPANEL_SIM_API void clear_calls();
// Recording off keeps counting calls but stores none (for long runs); a call then allocates
// nothing, once its function has been called before.
FRONTPANEL_SIM_API void set_recording(bool on);
// Calls of `function` since the last reset.
FRONTPANEL_SIM_API std::size_t count(std::string_view function);
// Waits until `function` has been called at least `n` times since the last reset.
FRONTPANEL_SIM_API bool wait_for_count(std::string_view function, std::size_t n, std::chrono::milliseconds limit);

// The next calls of `function` return `result` without any other effect (in the order
// injected). Calls without a result cannot be injected.
FRONTPANEL_SIM_API void inject(std::string_view function, long result);
// The next call of `function` is held, after it has been recorded, until release().
FRONTPANEL_SIM_API void stall(std::string_view function);
// Waits until a call is held.
FRONTPANEL_SIM_API bool wait_stalled(std::chrono::milliseconds limit);
// Lets the held call go on; a stall that no call has reached yet is withdrawn.
FRONTPANEL_SIM_API void release();

// Calls (Destruct included) that began on a handle while another call on it was running.
FRONTPANEL_SIM_API std::size_t overlapping_calls();
// Handles constructed and not yet destructed.
FRONTPANEL_SIM_API std::size_t live_handles();

}  // namespace frontpanel_sim
