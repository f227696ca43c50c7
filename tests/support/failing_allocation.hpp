#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

// A test program that links this replaces every allocating form of the global operator new.
// Each replacement either refuses the allocation or hands it on to the allocator it replaces
// (the C++ library's, or a sanitizer's), so that every delete stays the default one.
namespace plio::testing {

// Makes the next `count` array allocations (new[] in any form) of exactly `size` bytes fail,
// on any thread: the buffers that readers read into.
void fail_array_allocations(std::size_t size, int count);

// The calling thread's allocations fail while a MemoryOutage lives, until the thread ends.
void enlist_this_thread();

// The calling thread's allocations succeed while this lives.
class SparedScope {
public:
    SparedScope();
    ~SparedScope();
    SparedScope(const SparedScope&) = delete;
    SparedScope& operator=(const SparedScope&) = delete;
};

// Every allocation of an enlisted thread fails, outside spared scopes, from construction
// until end() or destruction (a failed assertion still gives the memory back).
class MemoryOutage {
public:
    MemoryOutage();
    ~MemoryOutage();
    MemoryOutage(const MemoryOutage&) = delete;
    MemoryOutage& operator=(const MemoryOutage&) = delete;

    // Waits (bounded) until enlisted threads have had `count` allocations refused since the
    // outage began.
    bool wait_for_refusals(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    void end();

private:
    std::size_t refusals_before;
};

// A stream callback for an outage: `record` runs spared, as the host's callback is not under
// test, then the stream's thread enlists.
template <typename Record>
auto enlisting(Record record) {
    return [record = std::move(record)](auto&& event) mutable {
        {
            SparedScope spared;
            record(std::forward<decltype(event)>(event));
        }
        enlist_this_thread();
    };
}

}  // namespace plio::testing
