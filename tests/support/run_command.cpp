/*
 * Runs a shell command through popen with standard error folded into the pipe, reads it in
 * 256-byte chunks until fread returns zero, and keeps pclose's status.
 */
#include "tests/support/run_command.hpp"

#include <cstdio>
#include <stdexcept>

namespace plio::testing {

CommandResult run_command(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    CommandResult result{0, {}};
    char chunk[256];
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) result.output.append(chunk, n);
    result.status = pclose(pipe);
    return result;
}

}  // namespace plio::testing
