// The USB plug-in on simulated FrontPanel boards: two boards of the supported model (one
// that takes a few polls to become ready) and one of another model, a bitfile where the
// manager looks for it, and a board whose pipe-out keeps producing so that streaming runs.
#include "platform/frontpanel/simulated_frontpanel.hpp"
#include "tests/demo/demo.hpp"
#include "tests/host/session.hpp"
#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <ostream>
#include <string>

namespace plio::demo {
namespace {

using frontpanel_sim::acquisition_board;
constexpr double source_rate = 20e6;  // bytes per second

void attach_boards() {
    frontpanel_sim::reset();
    frontpanel_sim::set_recording(false);
    for (auto serial : {"DEMO000001", "DEMO000002"}) {
        frontpanel_sim::attach(acquisition_board, serial);
        frontpanel_sim::set_wire_out(serial, 0x3F, 2024061512);  // build stamp
        frontpanel_sim::set_wire_out(serial, 0x3E, 700);         // the rhd design
        frontpanel_sim::set_wire_out(serial, 0x32, 0x00C0FFEE);  // serial number
        frontpanel_sim::set_wire_out(serial, 0x31, 0x04020104);  // Eko, 4 x 32 RHD, 2 x 16 RHS
    }
    frontpanel_sim::attach(20, "OTHERMODEL");
    frontpanel_sim::ready_after("DEMO000001", 3);
    frontpanel_sim::produce("DEMO000001", 0xA0, source_rate);
}

}  // namespace

int usb_demo(double stream_seconds, std::ostream& out) {
    attach_boards();
    testing::TempDir bitfiles;
    std::ofstream(bitfiles.path() / "rhd.bit") << "simulated bitstream";

    out << "simulated boards: DEMO000001 and DEMO000002 (supported), OTHERMODEL (another model); "
        << "DEMO000001 produces " << source_rate / 1e6 << " MB/s on pipe 0xA0\n";
    host::Session session;
    session.options = R"({"serial": "DEMO000001", "bitfile_dir": ")" + bitfiles.path().string() + R"("})";
    session.registers = true;
    session.stream_seconds = stream_seconds;
    return host::run(PLIO_FP_PLUGIN, session, out) ? 0 : 1;
}

}  // namespace plio::demo
