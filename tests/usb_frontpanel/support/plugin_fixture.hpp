#pragma once

#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "plugin_api/device_manager.hpp"
#include "tests/host/plugin_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_count.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace plio::testing {

using frontpanel_sim::acquisition_board;
// The plug-in file as the build made it, beside the simulated library.
inline const std::filesystem::path fp_plugin_file = PLIO_FP_PLUGIN;

// The USB plug-in file loaded by the test host, its manager owned as the host owns it, a
// fresh simulation (the plug-in's library is the one this program scripts) and a directory
// holding rhd.bit and rhs.bit for the "bitfile_dir" option.
class PluginTest : public ::testing::Test {
protected:
    PluginTest();
    // A held call would keep a board's worker from ending.
    ~PluginTest() override;

    // Attaches a supported board that is ready at the first poll, runs the rhd design and
    // reports a build stamp, a serial number and a model word.
    static void attach_board(const std::string& serial);
    // Options that open `serial` with the bitfiles of `bitfiles`.
    std::string options_for(const std::string& serial) const;

    TempDir bitfiles;
    host::Plugin plugin{fp_plugin_file};
    std::shared_ptr<DeviceManager> manager = plugin.create_manager();
    LogCapture log;
};

}  // namespace plio::testing
