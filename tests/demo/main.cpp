// The plug-ins at work on simulated boards, driven through the test host.
//
//   plio_demo FAMILY [STREAM_SECONDS]
#include "tests/demo/demo.hpp"

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

struct Family {
    std::string_view name;
    std::string_view about;
    int (*run)(double stream_seconds, std::ostream& out);
};

// main tries the families in order. `name` must equal the FAMILY argument, and usage prints
// `about`.
constexpr Family families[] = {
    {"usb", "libfp_device_manager.so on simulated FrontPanel boards", plio::demo::usb_demo},
    {"thunderbolt", "libkest_device_manager.so on simulated PCIe cards in a private /dev",
     plio::demo::thunderbolt_demo},
};

int usage() {
    std::cerr << "usage: plio_demo FAMILY [STREAM_SECONDS]\n";
    for (const auto& family : families) std::cerr << "  " << family.name << ": " << family.about << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    double seconds = 2;
    if (argc == 3) {
        char* end = nullptr;
        seconds = std::strtod(argv[2], &end);
        // Rejects trailing text such as "2s", as well as zero, negatives and NaN, because !(NaN >
        // 0) holds. An empty argument parses as 0 and is rejected too.
        if (*end != '\0' || !(seconds > 0)) return usage();
    }
    for (const auto& family : families) {
        if (family.name != argv[1]) continue;
        try {
            // An exception from a demo becomes exit status 1, with its message on standard error.
            return family.run(seconds, std::cout);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
    }
    // An unknown family prints usage and exits with 2.
    return usage();
}
