#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace plio::host {

// What one run of the host does with a plug-in after describing its manager.
struct Session {
    std::optional<std::string> options;  // create a device with these options
    bool registers = false;              // exercise a few register operations on it
    double stream_seconds = 0;           // stream pipe 0xA0 this long and report the rate
};

// Loads the plug-in, describes its manager and runs the session. Returns false when the
// device could not be created.
bool run(const std::filesystem::path& plugin, const Session& session, std::ostream& out);

}  // namespace plio::host
