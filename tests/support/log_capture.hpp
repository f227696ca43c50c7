#pragma once

#include <spdlog/common.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plio::testing {

// Short names of the levels, for tables of expected lines.
namespace levels {
constexpr auto trace = spdlog::level::trace;
constexpr auto debug = spdlog::level::debug;
constexpr auto info = spdlog::level::info;
constexpr auto warn = spdlog::level::warn;
constexpr auto error = spdlog::level::err;
}  // namespace levels

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// Captures every line of the process-wide default logger at trace level while it lives, then
// restores the logger's sinks and level.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The captured texts, without levels.
    std::vector<std::string> texts() const;
    bool contains(spdlog::level::level_enum level, const std::string& text) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink;
    std::vector<spdlog::sink_ptr> saved_sinks;
    spdlog::level::level_enum saved_level;
};

void PrintTo(const LogLine& line, std::ostream* out);

}  // namespace plio::testing
