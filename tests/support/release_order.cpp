/*
 * Names the release orders of a manager, a device and its streams for parameterized tests, and
 * carries them out.
 */
#include "tests/support/release_order.hpp"

#include <latch>
#include <thread>

namespace plio::testing {

std::string release_order_name(const ::testing::TestParamInfo<ReleaseOrder>& info) {
    static const char* names[] = {"Manager", "Device", "Stream"};
    std::string name;
    // Each index picks a name, so the order {1, 2, 0} gives "DeviceStreamManager".
    for (int which : info.param) name += names[which];
    return name;
}

void release_on_own_thread(int which, std::shared_ptr<DeviceManager>& manager, std::unique_ptr<Device>& device,
                           std::unique_ptr<Device::DataStream>& stream) {
    // The join makes the release finish before the function returns, while the destructors run off
    // the test's thread.
    std::thread([&] {
        if (which == 0) manager.reset();
        if (which == 1) device.reset();
        if (which == 2) stream.reset();
    }).join();
}

void release_at_once(std::shared_ptr<DeviceManager>& manager, std::unique_ptr<Device>& device,
                     std::vector<std::unique_ptr<Device::DataStream>>& streams) {
    // Each releaser waits at the latch until all have arrived, so the resets start together; the
    // jthreads join when the vector is destroyed at return.
    std::latch start(static_cast<std::ptrdiff_t>(2 + streams.size()));
    std::vector<std::jthread> releasers;
    releasers.emplace_back([&] { start.arrive_and_wait(), manager.reset(); });
    releasers.emplace_back([&] { start.arrive_and_wait(), device.reset(); });
    for (auto& stream : streams) releasers.emplace_back([&] { start.arrive_and_wait(), stream.reset(); });
}

}  // namespace plio::testing
