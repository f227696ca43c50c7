/*
 * Sets up the plug-in tests. Each test gets a cleared simulation and a temporary directory holding
 * placeholder rhd.bit and rhs.bit files. attach_board attaches a board and sets four of its
 * wire-outs. options_for builds the plug-in's JSON options.
 */
#include "tests/usb_frontpanel/support/plugin_fixture.hpp"

#include <fmt/format.h>

#include <fstream>

namespace plio::testing {

namespace fs = std::filesystem;

PluginTest::PluginTest() {
    frontpanel_sim::reset();
    for (auto name : {"rhd.bit", "rhs.bit"}) std::ofstream(bitfiles.path() / name) << "bitstream";
}

PluginTest::~PluginTest() { frontpanel_sim::release(); }

void PluginTest::attach_board(const std::string& serial) {
    frontpanel_sim::attach(acquisition_board, serial);
    frontpanel_sim::set_wire_out(serial, 0x3F, 2024061512);
    frontpanel_sim::set_wire_out(serial, 0x3E, 700);
    frontpanel_sim::set_wire_out(serial, 0x32, 0x1A2B);
    frontpanel_sim::set_wire_out(serial, 0x31, 0x08040002);
}

std::string PluginTest::options_for(const std::string& serial) const {
    // The doubled braces are literal braces in fmt, so options_for("X") gives {"serial": "X",
    // "bitfile_dir": "<dir>"}.
    return fmt::format(R"({{"serial": "{}", "bitfile_dir": "{}"}})", serial, bitfiles.path().string());
}

}  // namespace plio::testing
