#pragma once

#include <string>

namespace plio::testing {

struct CommandResult {
    int status;          // as pclose returns it: 0 when the command exited with 0
    std::string output;  // standard output and standard error together
};

// Runs `command` through the shell and collects what it prints. Throws std::runtime_error
// when the shell cannot be started.
CommandResult run_command(const std::string& command);

}  // namespace plio::testing
