// Test host: loads a plug-in file and drives its manager the way the host application does.
//
//   plio_host PLUGIN [--create OPTIONS] [--registers] [--stream SECONDS]
#include "tests/host/plugin_host.hpp"
#include "tests/host/session.hpp"

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: plio_host PLUGIN [--create OPTIONS] [--registers] [--stream SECONDS]\n";
        return 2;
    }
    plio::host::Session session;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--create") && i + 1 < argc) {
            session.options = argv[++i];
        } else if (!std::strcmp(argv[i], "--registers")) {
            session.registers = true;
        } else if (!std::strcmp(argv[i], "--stream") && i + 1 < argc) {
            session.stream_seconds = std::stod(argv[++i]);
        } else {
            std::cerr << "unknown argument " << argv[i] << '\n';
            return 2;
        }
    }
    try {
        return plio::host::run(argv[1], session, std::cout) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
