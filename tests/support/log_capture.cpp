/*
 * Swaps the default spdlog logger's sinks for a single capturing sink at trace level for as long
 * as a LogCapture lives, and restores the saved sinks and level on destruction. Readers take
 * copies of the captured lines under the sink's mutex.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ostream>

namespace plio::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> snapshot() {
        std::lock_guard lock(mutex_);
        return captured;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        captured.clear();
    }

protected:
    // base_sink calls this with its mutex_ held, which is the same mutex that snapshot and clear
    // take.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        captured.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> captured;
};

LogCapture::LogCapture() : sink(std::make_shared<Sink>()) {
    auto logger = spdlog::default_logger();
    saved_sinks = logger->sinks();
    saved_level = logger->level();
    // Replacing the sinks rather than adding one keeps captured lines out of the other sinks
    // during the test.
    logger->sinks() = {sink};
    logger->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
    auto logger = spdlog::default_logger();
    logger->sinks() = saved_sinks;
    logger->set_level(saved_level);
}

std::vector<LogLine> LogCapture::lines() const { return sink->snapshot(); }

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (auto& line : sink->snapshot()) result.push_back(line.text);
    return result;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
    auto all = sink->snapshot();
    return std::find(all.begin(), all.end(), LogLine{level, text}) != all.end();
}

void LogCapture::clear() { sink->clear(); }

void PrintTo(const LogLine& line, std::ostream* out) {
    // Lets gtest print a LogLine as its level name, a colon and the quoted text.
    auto level = spdlog::level::to_string_view(line.level);
    *out << std::string(level.data(), level.size()) << ": \"" << line.text << '"';
}

}  // namespace plio::testing
