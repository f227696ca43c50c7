#pragma once

#include "plugin_api/device_manager.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace plio::testing {

// An order in which the host lets go of the manager (0), a device (1) and its stream (2).
using ReleaseOrder = std::array<int, 3>;

// Every order, for ::testing::ValuesIn.
inline constexpr std::array<ReleaseOrder, 6> every_release_order{
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
// "ManagerDeviceStream" and so on.
std::string release_order_name(const ::testing::TestParamInfo<ReleaseOrder>& info);

// Lets go of holder `which` of the order on a thread of its own.
void release_on_own_thread(int which, std::shared_ptr<DeviceManager>& manager, std::unique_ptr<Device>& device,
                           std::unique_ptr<Device::DataStream>& stream);

// Lets go of the manager, the device and every stream at once, each on a thread of its own.
void release_at_once(std::shared_ptr<DeviceManager>& manager, std::unique_ptr<Device>& device,
                     std::vector<std::unique_ptr<Device::DataStream>>& streams);

}  // namespace plio::testing
