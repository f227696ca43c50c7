// The manager's creation steps on a card whose registers a RegisterModel plays, with the test
// clock: how often the status is read, and the warm-boot failures whose waits last seconds.
#include "thunderbolt/kest_device_manager.hpp"

#include "tests/support/fake_clock.hpp"
#include "tests/thunderbolt/support/model_device.hpp"
#include "tests/thunderbolt/support/process_resources.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace plio {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using testing::LogLine;
using testing::ModelCard;
using testing::ModelDeviceTest;
using Access = testing::RegisterModel::Access;
using BootFault = ModelCard::BootFault;
constexpr auto error = spdlog::level::err;

// The manager as the host holds it, and card 0 running the rhd firmware.
class ManagerSteps : public ModelDeviceTest {
protected:
    // Each read of the status text starts at its first character.
    std::size_t status_reads() const {
        const auto accesses = card->model.log();
        return static_cast<std::size_t>(std::ranges::count_if(accesses, [](const Access& a) {
            return a.kind == testing::RegisterModel::Kind::read && a.offset == 0x000;
        }));
    }

    bool card_closed() const {
        return testing::descriptors_of("/dev/plio0_user") == 0 && testing::mappings_of("/dev/plio0_user") == 0 &&
               testing::descriptors_of("/dev/plio0_c2h_0") == 0;
    }

    std::shared_ptr<DeviceManager> manager = std::make_shared<kest_device_manager>();
};

struct StatusCase {
    const char* name;
    std::string options;
    std::size_t status_reads;
    std::vector<std::uint32_t> boots;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusReads : public ManagerSteps, public ::testing::WithParamInterface<StatusCase> {};

// Opening reads the status once to tell the legacy firmware; "mode" reads it once more, and a
// warm boot reads the new image's twice (its record and its start-up), never a third time.
TEST_P(StatusReads, OnlyWhereTheModeIsAskedFor) {
    const auto& c = GetParam();
    auto device = manager->create_device(c.options);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(status_reads(), c.status_reads);
    EXPECT_THAT(card->boots(), ElementsAreArray(c.boots));
}

INSTANTIATE_TEST_SUITE_P(
    Options, StatusReads,
    ::testing::Values(StatusCase{"NoMode", R"({"id": 0, "skip_init": true})", 1, {}},
                      StatusCase{"RunningMode", R"({"id": 0, "mode": "rhd", "skip_init": true})", 2, {}},
                      StatusCase{"OtherMode", R"({"id": 0, "mode": "rhs", "skip_init": true})", 4, {0x700000}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BootFailureCase {
    const char* name;
    BootFault fault;
    std::string line;
};

void PrintTo(const BootFailureCase& c, std::ostream* out) { *out << c.name; }

class FailedWarmBoot : public ManagerSteps, public ::testing::WithParamInterface<BootFailureCase> {};

TEST_P(FailedWarmBoot, EndsInRebootFailedWithTheCardClosed) {
    const auto& c = GetParam();
    card->fail_boots(c.fault);
    try {
        manager->create_device(R"({"id": 0, "mode": "rhs"})");
        ADD_FAILURE() << "the device was created";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PLIO Reboot Failed");
    }
    EXPECT_THAT(log.lines(), Contains(LogLine{error, c.line}));
    EXPECT_TRUE(card_closed());
    EXPECT_EQ(manager.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedWarmBoot,
    ::testing::Values(BootFailureCase{"IcapNeverDone", BootFault::icap_never_done, "Timeout waiting for icap_done"},
                      BootFailureCase{"NodesStay", BootFault::nodes_stay, "Timeout closing device"},
                      BootFailureCase{"NodesNeverReturn", BootFault::nodes_never_return, "Timeout open device"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plio
