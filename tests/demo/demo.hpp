#pragma once

#include <iosfwd>

namespace plio::demo {

// Each family scripts its simulated boards, drives its plug-in file through the test host
// for `stream_seconds` of streaming, and returns the program's exit status.
int usb_demo(double stream_seconds, std::ostream& out);
int thunderbolt_demo(double stream_seconds, std::ostream& out);

}  // namespace plio::demo
