// The simulated FrontPanel library: the library's C functions over an in-process board
// model, and the model's control functions for tests.

#include "platform/frontpanel/simulated_frontpanel.hpp"

#include "platform/frontpanel/frontpanel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace frontpanel_sim {
namespace {

// Wire-out endpoints start at 0x20, so this is index 0 of the wire-out arrays; UpdateWireOuts
// writes the 0xA0 FIFO level there.
constexpr int fifo_level_wire_out = 0x20;
constexpr int ready_wire_out = 0x22;
// Bit 2 of wire-out 0x22 stays set while the design is not ready.
constexpr std::uint32_t not_ready_bit = 1u << 2;
constexpr int stream_pipe_out = 0xA0;
// Matches the 11-byte serial buffer callers pass to GetDeviceListSerial.
constexpr std::size_t serial_buffer_size = 11;

// A pipe-out: the bytes pushed by tests, then what its source has produced and nobody has
// read yet.
struct PipeOut {
    // Bytes pushed by tests are always read before any source bytes.
    std::deque<unsigned char> pushed;
    bool producing = false;
    double rate = 0;  // bytes per second; 0: as fast as it is read
    // Together with produced_before, this marks where the current rate began, so production is
    // computed from elapsed time rather than ticked.
    std::chrono::steady_clock::time_point since;
    std::uint64_t produced_before = 0;  // pattern position where the rate began
    // Pattern positions of the next source byte to be read and of the first not produced.
    std::uint64_t next = 0;
    // After produce(), produced - next is the source's share of the FIFO and never exceeds
    // source_capacity.
    std::uint64_t produced = 0;

    // Brings the source up to date; what it produced beyond a full FIFO is lost.
    void produce() {
        if (!producing) return;
        if (rate == 0) {
            produced = next + source_capacity;
            return;
        }
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        produced = produced_before + std::uint64_t(std::floor(rate * seconds));
        if (produced - next > source_capacity) next = produced - source_capacity;
    }

    // Pushed bytes plus unread source bytes, after bringing the source up to date.
    std::size_t level() {
        produce();
        return pushed.size() + std::size_t(produced - next);
    }

    // Takes pushed bytes first, then source bytes, up to `length`. For example, length 10 with 4
    // pushed bytes waiting gives those 4, then at most 6 from the source. The return value can be
    // less than `length`, or 0 when nothing waits.
    long take(long length, unsigned char* data) {
        produce();
        auto from_pushed = std::min<std::size_t>(std::size_t(length), pushed.size());
        std::copy_n(pushed.begin(), from_pushed, data);
        pushed.erase(pushed.begin(), pushed.begin() + long(from_pushed));
        auto from_source = std::min<std::uint64_t>(std::uint64_t(length) - from_pushed, produced - next);
        // Bytes are generated from their pattern position, so the count continues across reads.
        for (std::uint64_t i = 0; i < from_source; ++i) data[from_pushed + i] = source_byte(next + i);
        next += from_source;
        return long(from_pushed + from_source);
    }
};

// One attached board; the model's list and the handle that opened it share ownership.
struct Board {
    int model = 0;
    std::string serial;
    bool open = false;
    // Results for upcoming ConfigureFPGA calls, consumed from the front; once it is empty a
    // configure succeeds.
    std::deque<int> configure_results;
    int enabled = 1;
    int ready_after = 0;
    bool configured = false;
    // UpdateWireOuts calls since the last open or configure; readiness is judged against it.
    long polls = 0;
    // Written by SetWireInValue and copied whole into wire_ins by UpdateWireIns.
    std::array<std::uint32_t, 32> held_wire_ins{};
    std::array<std::uint32_t, 32> wire_ins{};
    std::array<std::uint32_t, 32> wire_outs{};
    // The copy of wire_outs made by UpdateWireOuts, with the FIFO level and ready bit filled in;
    // GetWireOutValue reads only this copy.
    std::array<std::uint32_t, 32> latched_wire_outs{};
    // Entries appear on first use through operator[], so reading an unknown endpoint yields an
    // empty FIFO.
    std::map<int, PipeOut> pipe_out;
    // Each write is stored as its own transfer, in order.
    std::map<int, std::vector<std::vector<unsigned char>>> pipe_in;

    // With ready_after 2, polls must reach 3, so the third UpdateWireOuts after a successful
    // configure is the first to report ready.
    bool ready() const { return configured && ready_after != never && polls > ready_after; }
};

// All simulated state, guarded by one mutex. `changed` is notified when each call enters, when a
// call is held and when it is released.
struct Model {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Board>> boards;
    std::vector<Call> calls;
    bool recording = true;
    // The transparent comparator lets lookups by string_view avoid building a string.
    std::map<std::string, std::size_t, std::less<>> counts;
    std::map<std::string, std::deque<long>, std::less<>> injected;
    std::string stalled_function;
    bool holding = false;
    // Counts release() calls; a held call waits for this count to change rather than for a flag,
    // so a release is never missed.
    std::uint64_t releases = 0;
    std::size_t overlaps = 0;
    std::size_t handles = 0;
};

// A function-local static, built on first use by whichever side calls first.
Model& model() {
    static Model instance;
    return instance;
}

// Returns the first board with this serial. An unknown serial throws out_of_range, which control
// functions pass straight to the test.
Board& board_named(Model& m, const std::string& serial) {
    for (auto& board : m.boards)
        if (board->serial == serial) return *board;
    throw std::out_of_range("no simulated board with serial " + serial);
}

}  // namespace
}  // namespace frontpanel_sim

// `board` stays empty until OpenBySerial succeeds. `active` counts the calls currently running on
// this handle.
struct okFrontPanel_board {
    std::shared_ptr<frontpanel_sim::Board> board;
    std::atomic<int> active{0};
};

namespace frontpanel_sim {
namespace {

// One library call in progress: notes an overlap with another call on the same handle,
// records the call, holds it when a stall waits for it, and takes an injected result. The
// model's lock is held for the rest of the call. A real library cannot throw through its C
// functions, so with recording off a call allocates nothing once its function was counted.
class Entry {
public:
    // The lock is taken in the member initializers, so every step below and the rest of the
    // library call run under the model's mutex.
    Entry(okFrontPanel_board* handle, std::string_view function, std::initializer_list<long long> args = {},
          std::string_view text = {})
        : handle(handle), lock(model().mutex) {
        auto& m = model();
        if (handle && handle->active.fetch_add(1) != 0) ++m.overlaps;
        auto counted = m.counts.find(function);
        // Only a function's first call inserts into counts; later calls only increment.
        if (counted == m.counts.end()) counted = m.counts.emplace(function, 0).first;
        ++counted->second;
        if (m.recording) m.calls.push_back({std::string(function), args, std::string(text)});
        // Wakes wait_for_count.
        m.changed.notify_all();
        // Only the first call to reach a stall takes it. Waiting releases the mutex, so the test
        // can see `holding` and call release(), and other library calls can run meanwhile and be
        // counted as overlaps.
        if (m.stalled_function == function) {
            m.stalled_function.clear();
            m.holding = true;
            m.changed.notify_all();
            auto releases = m.releases;
            m.changed.wait(lock, [&] { return m.releases != releases; });
        }
        // Taken after any stall, so an injected result also applies to the held call.
        if (auto found = m.injected.find(function); found != m.injected.end() && !found->second.empty()) {
            injected = found->second.front();
            found->second.pop_front();
        }
    }
    // Runs before the lock member is destroyed, so the decrement still happens under the mutex.
    ~Entry() {
        if (handle) handle->active.fetch_sub(1);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // The board open on the handle, or none.
    Board* board() const { return handle ? handle->board.get() : nullptr; }

    std::optional<long> injected;

private:
    okFrontPanel_board* handle;
    std::unique_lock<std::mutex> lock;
};

// What a call on a board returns: the injected result, the refusal of a handle without a
// board, or what `act` makes of the board.
template <typename Result>
Result outcome(const Entry& entry, auto&& act) {
    // An injected result wins even on a handle with no open board.
    if (entry.injected) return Result(*entry.injected);
    Board* board = entry.board();
    if (!board) return refused;
    return act(*board);
}

// Both bounds are inclusive.
bool in_range(int endpoint, int first, int last) { return endpoint >= first && endpoint <= last; }

}  // namespace

// Handles still alive keep their shared_ptr to boards removed here, so those boards live on but
// can no longer be found by serial.
void reset() {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    m.boards.clear();
    m.calls.clear();
    m.recording = true;
    m.counts.clear();
    m.injected.clear();
    m.stalled_function.clear();
    m.overlaps = 0;
}

// Duplicate serials are allowed; control functions act only on the first.
void attach(int model_code, const std::string& serial) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    auto board = std::make_shared<Board>();
    board->model = model_code;
    board->serial = serial;
    m.boards.push_back(std::move(board));
}

void configure_results(const std::string& serial, const std::vector<int>& results) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    auto& board = board_named(m, serial);
    // Replaces any results still queued.
    board.configure_results.assign(results.begin(), results.end());
}

void frontpanel_enabled(const std::string& serial, int answer) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    board_named(m, serial).enabled = answer;
}

void ready_after(const std::string& serial, int polls) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    board_named(m, serial).ready_after = polls;
}

void set_wire_out(const std::string& serial, int endpoint, std::uint32_t value) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    // at() throws out_of_range for endpoints outside 0x20..0x3F.
    board_named(m, serial).wire_outs.at(endpoint - 0x20) = value;
}

std::uint32_t wire_in(const std::string& serial, int endpoint) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    // The endpoint is used directly as the index, so only 0x00..0x1F are valid.
    return board_named(m, serial).wire_ins.at(endpoint);
}

void push_pipe_out(const std::string& serial, int endpoint, const std::vector<unsigned char>& bytes) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    auto& fifo = board_named(m, serial).pipe_out[endpoint].pushed;
    fifo.insert(fifo.end(), bytes.begin(), bytes.end());
}

void produce(const std::string& serial, int endpoint, double bytes_per_second) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    auto& pipe = board_named(m, serial).pipe_out[endpoint];
    // Brings production up to date under the old rate before switching, so the pattern count
    // carries on without a jump.
    pipe.produce();
    pipe.producing = true;
    pipe.rate = bytes_per_second;
    pipe.since = std::chrono::steady_clock::now();
    pipe.produced_before = pipe.produced;
}

std::size_t pipe_out_level(const std::string& serial, int endpoint) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    // Asking for an endpoint never used creates an empty pipe.
    return board_named(m, serial).pipe_out[endpoint].level();
}

std::vector<std::vector<unsigned char>> pipe_in(const std::string& serial, int endpoint) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    // Returns a copy; the board keeps its record.
    return board_named(m, serial).pipe_in[endpoint];
}

bool is_open(const std::string& serial) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    return board_named(m, serial).open;
}

std::vector<Call> calls() {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    return m.calls;
}

void clear_calls() {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    m.calls.clear();
}

void set_recording(bool on) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    m.recording = on;
}

std::size_t count(std::string_view function) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    auto found = m.counts.find(function);
    return found == m.counts.end() ? 0 : found->second;
}

// Returns false if `limit` passes before the count reaches `n`.
bool wait_for_count(std::string_view function, std::size_t n, std::chrono::milliseconds limit) {
    auto& m = model();
    std::unique_lock lock(m.mutex);
    return m.changed.wait_for(lock, limit, [&] {
        auto found = m.counts.find(function);
        return found != m.counts.end() && found->second >= n;
    });
}

void inject(std::string_view function, long result) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    // Results queue per function and are used one per call, oldest first.
    m.injected[std::string(function)].push_back(result);
}

void stall(std::string_view function) {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    // Only one function can be stalled at a time; a new stall replaces one that no call has
    // reached yet.
    m.stalled_function = function;
}

bool wait_stalled(std::chrono::milliseconds limit) {
    auto& m = model();
    std::unique_lock lock(m.mutex);
    return m.changed.wait_for(lock, limit, [&] { return m.holding; });
}

void release() {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    m.stalled_function.clear();
    m.holding = false;
    // Changing `releases` is what wakes the held call in Entry.
    ++m.releases;
    m.changed.notify_all();
}

std::size_t overlapping_calls() {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    return m.overlaps;
}

std::size_t live_handles() {
    auto& m = model();
    std::lock_guard lock(m.mutex);
    return m.handles;
}

}  // namespace frontpanel_sim

using frontpanel_sim::Board;
using frontpanel_sim::Entry;
using frontpanel_sim::refused;

extern "C" {

// A null handle: Construct is counted and recorded but takes no part in overlap tracking.
okFrontPanel_board* okFrontPanel_Construct(void) {
    Entry entry(nullptr, "Construct");
    ++frontpanel_sim::model().handles;
    return new okFrontPanel_board;
}

void okFrontPanel_Destruct(okFrontPanel_board* handle) {
    {
        Entry entry(handle, "Destruct");
        auto& m = frontpanel_sim::model();
        --m.handles;
        if (handle->board) handle->board->open = false;
    }
    delete handle;
}

// Counts every attached board, open or not, and needs no open board on the handle.
int okFrontPanel_GetDeviceCount(okFrontPanel_board* handle) {
    Entry entry(handle, "GetDeviceCount");
    if (entry.injected) return int(*entry.injected);
    return int(frontpanel_sim::model().boards.size());
}

int okFrontPanel_GetDeviceListModel(okFrontPanel_board* handle, int index) {
    Entry entry(handle, "GetDeviceListModel", {index});
    if (entry.injected) return int(*entry.injected);
    auto& boards = frontpanel_sim::model().boards;
    // An index outside the list gives model 0.
    return index >= 0 && std::size_t(index) < boards.size() ? boards[index]->model : 0;
}

void okFrontPanel_GetDeviceListSerial(okFrontPanel_board* handle, int index, char* serial) {
    Entry entry(handle, "GetDeviceListSerial", {index});
    auto& boards = frontpanel_sim::model().boards;
    // An index outside the list writes an empty string. A serial shorter than the buffer is copied
    // with its zero, so "ABC" copies 4 bytes.
    std::string text = index >= 0 && std::size_t(index) < boards.size() ? boards[index]->serial : "";
    // A serial of 11 characters or more fills the buffer without a terminating zero.
    std::memcpy(serial, text.c_str(), std::min(text.size() + 1, frontpanel_sim::serial_buffer_size));
}

int okFrontPanel_OpenBySerial(okFrontPanel_board* handle, const char* serial) {
    Entry entry(handle, "OpenBySerial", {}, serial);
    if (entry.injected) return int(*entry.injected);
    // A handle that already has a board is refused; it must Close first.
    if (handle->board) return refused;
    for (auto& board : frontpanel_sim::model().boards) {
        // Skips boards already open elsewhere, so a second board with the same serial can still be
        // opened.
        if (board->serial != serial || board->open) continue;
        board->open = true;
        // Opening starts unconfigured with the poll count at zero, so readiness has to be earned
        // again.
        board->configured = false;
        board->polls = 0;
        handle->board = board;
        return 0;
    }
    return refused;
}

void okFrontPanel_Close(okFrontPanel_board* handle) {
    Entry entry(handle, "Close");
    // Closing a handle with no board does nothing.
    if (!handle->board) return;
    handle->board->open = false;
    handle->board.reset();
}

int okFrontPanel_ResetFPGA(okFrontPanel_board* handle) {
    Entry entry(handle, "ResetFPGA");
    return frontpanel_sim::outcome<int>(entry, [](Board& board) {
        // The board is then not ready until it is configured again.
        board.configured = false;
        return 0;
    });
}

int okFrontPanel_ConfigureFPGA(okFrontPanel_board* handle, const char* bitfile) {
    Entry entry(handle, "ConfigureFPGA", {}, bitfile);
    // With results {5, 0}, the first call returns 5 and leaves the board unconfigured; the second
    // returns 0 and configures it.
    return frontpanel_sim::outcome<int>(entry, [](Board& board) {
        int result = 0;
        if (!board.configure_results.empty()) {
            result = board.configure_results.front();
            board.configure_results.pop_front();
        }
        board.configured = result == 0;
        // Readiness counts polls from this configure.
        board.polls = 0;
        return result;
    });
}

int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_board* handle) {
    Entry entry(handle, "IsFrontPanelEnabled");
    if (entry.injected) return int(*entry.injected);
    // Without an open board the answer is 0, not refused.
    return entry.board() ? entry.board()->enabled : 0;
}

void okFrontPanel_SetTimeout(okFrontPanel_board* handle, int milliseconds) {
    // Only recorded; there is no result to inject.
    Entry entry(handle, "SetTimeout", {milliseconds});
}

int okFrontPanel_SetWireInValue(okFrontPanel_board* handle, int endpoint, unsigned value, unsigned mask) {
    Entry entry(handle, "SetWireInValue", {endpoint, value, mask});
    return frontpanel_sim::outcome<int>(entry, [&](Board& board) {
        if (!frontpanel_sim::in_range(endpoint, 0x00, 0x1F)) return refused;
        auto& held = board.held_wire_ins[endpoint];
        // Only bits set in the mask change. Held 0xFF with value 0x0A and mask 0x0F becomes 0xFA.
        held = (held & ~mask) | (value & mask);
        return 0;
    });
}

int okFrontPanel_UpdateWireIns(okFrontPanel_board* handle) {
    Entry entry(handle, "UpdateWireIns");
    return frontpanel_sim::outcome<int>(entry, [](Board& board) {
        board.wire_ins = board.held_wire_ins;
        return 0;
    });
}

// Without a board, or for an endpoint outside 0x20..0x3F, this returns 0 rather than refused.
unsigned long okFrontPanel_GetWireOutValue(okFrontPanel_board* handle, int endpoint) {
    Entry entry(handle, "GetWireOutValue", {endpoint});
    if (entry.injected) return static_cast<unsigned long>(*entry.injected);
    Board* board = entry.board();
    if (!board || !frontpanel_sim::in_range(endpoint, 0x20, 0x3F)) return 0;
    return board->latched_wire_outs[endpoint - 0x20];
}

// Counts a poll, then latches the live wire-outs and overwrites the FIFO level and ready bit.
int okFrontPanel_UpdateWireOuts(okFrontPanel_board* handle) {
    Entry entry(handle, "UpdateWireOuts");
    return frontpanel_sim::outcome<int>(entry, [](Board& board) {
        using namespace frontpanel_sim;
        ++board.polls;
        board.latched_wire_outs = board.wire_outs;
        // A level of 5 bytes shows as 2 words; an odd byte does not count.
        board.latched_wire_outs[fifo_level_wire_out - 0x20] =
            std::uint32_t(board.pipe_out[stream_pipe_out].level() / 2);
        auto& ready_word = board.latched_wire_outs[ready_wire_out - 0x20];
        // Any ready bit set through set_wire_out is overridden here.
        ready_word = board.ready() ? ready_word & ~not_ready_bit : ready_word | not_ready_bit;
        return 0;
    });
}

int okFrontPanel_ActivateTriggerIn(okFrontPanel_board* handle, int endpoint, int bit) {
    Entry entry(handle, "ActivateTriggerIn", {endpoint, bit});
    // Only the ranges are checked; a trigger changes no board state.
    return frontpanel_sim::outcome<int>(entry, [&](Board&) {
        return frontpanel_sim::in_range(endpoint, 0x40, 0x5F) && frontpanel_sim::in_range(bit, 0, 31) ? 0 : refused;
    });
}

long okFrontPanel_WriteToPipeIn(okFrontPanel_board* handle, int endpoint, long length, unsigned char* data) {
    Entry entry(handle, "WriteToPipeIn", {endpoint, length});
    return frontpanel_sim::outcome<long>(entry, [&](Board& board) -> long {
        if (!frontpanel_sim::in_range(endpoint, 0x80, 0x9F) || length < 0) return refused;
        // The caller's bytes are copied, so `data` need not outlive the call.
        board.pipe_in[endpoint].emplace_back(data, data + length);
        return length;
    });
}

long okFrontPanel_ReadFromPipeOut(okFrontPanel_board* handle, int endpoint, long length, unsigned char* data) {
    Entry entry(handle, "ReadFromPipeOut", {endpoint, length});
    return frontpanel_sim::outcome<long>(entry, [&](Board& board) -> long {
        if (!frontpanel_sim::in_range(endpoint, 0xA0, 0xBF) || length < 0) return refused;
        // May return fewer bytes than asked, or 0 when the FIFO is empty.
        return board.pipe_out[endpoint].take(length, data);
    });
}

long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_board* handle, int endpoint, int block_size, long length,
                                     unsigned char* data) {
    Entry entry(handle, "WriteToBlockPipeIn", {endpoint, block_size, length});
    return frontpanel_sim::outcome<long>(entry, [&](Board& board) -> long {
        // Block size 512 with length 1000 is refused, since 1000 is not a whole number of blocks.
        if (!frontpanel_sim::in_range(endpoint, 0x80, 0x9F) || block_size <= 0 || length < 0 || length % block_size)
            return refused;
        board.pipe_in[endpoint].emplace_back(data, data + length);
        return length;
    });
}

long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_board* handle, int endpoint, int block_size, long length,
                                       unsigned char* data) {
    Entry entry(handle, "ReadFromBlockPipeOut", {endpoint, block_size, length});
    return frontpanel_sim::outcome<long>(entry, [&](Board& board) -> long {
        if (!frontpanel_sim::in_range(endpoint, 0xA0, 0xBF) || block_size <= 0 || length < 0 || length % block_size)
            return refused;
        // The length must be a whole number of blocks, but when less waits the count returned need
        // not be.
        return board.pipe_out[endpoint].take(length, data);
    });
}

}  // extern "C"
