#pragma once

#include "platform/card/card.hpp"
#include "platform/card/private_dev_gtest.hpp"
#include "plugin_api/device_manager.hpp"
#include "tests/host/plugin_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thread_count.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plio::testing {

// The plug-in file as the build made it.
inline const std::filesystem::path kest_plugin_file = PLIO_KEST_PLUGIN;

// The PCI Express plug-in file loaded by the test host, its manager owned as the host owns
// it, and simulated cards in the private /dev. The plug-in links the real register accessors
// and the real clock: its waits pass in real time, and the cards see its accesses only
// through the shared window.
class KestPluginTest : public card::testing::PrivateDevTest {
protected:
    // Card `number` running `firmware`, kept until the test ends.
    card::Card& add_card(unsigned number = 0, card::Firmware firmware = card::Firmware::current("rhd"));
    // Descriptors and mappings of this process that refer to a card's nodes, present or gone
    // from /dev, leaving out the cards' own (the FIFO's card end, and the window of every
    // image a card has run): what the plug-in holds.
    std::size_t plugin_nodes() const;
    // Descriptors of this process on the register node of `card`.
    static std::size_t user_descriptors(const card::Card& card);

    std::vector<std::unique_ptr<card::Card>> cards;
    host::Plugin plugin{kest_plugin_file};
    std::shared_ptr<DeviceManager> manager = plugin.create_manager();
    LogCapture log;
};

// What `call` threw: the text of a std::runtime_error, or the name of another standard
// exception; "no failure" when it returned.
std::string failure_of(const std::function<void()>& call);

}  // namespace plio::testing
