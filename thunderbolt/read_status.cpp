/*
 * Builds the firmware status map. Legacy Neuropixels firmware is detected first and answered with
 * fixed values. Otherwise the status text is read one character per register, its "key: value"
 * lines are parsed with two keys renamed, and the clock time-stamp flags and defaults for API and
 * Date are added before Mode is required.
 */
#include "thunderbolt/read_status.hpp"

#include "thunderbolt/np_api.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <string_view>

namespace plio {
namespace {

constexpr std::uint32_t status_registers = 256;

// Builds newer than this stamp carry the card's internal clock time stamp.
constexpr std::string_view internal_clock_since = "2025-07-03 13:02:47";

// The firmware's order of texts: characters compare as signed bytes.
bool earlier(std::string_view a, std::string_view b) {
    // With signed characters, bytes from 0x80 up sort before every ASCII character; between plain
    // ASCII texts the order is the usual one.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<signed char>(x) < static_cast<signed char>(y);
    });
}

std::string read_raw_text(xdma::handler& device) {
    std::string raw(status_registers, '\0');
    for (std::uint32_t i = 0; i < status_registers; ++i)
        raw[i] = static_cast<char>(xdma::read_register(device, 4 * i) & 0xFF);
    return raw;
}

// Stores the "key: value" lines of `text` up to the first line that is not one.
void parse_lines(std::string_view text, StatusMap& map) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto separator = line.find(": ");
        if (separator == std::string_view::npos) return;
        std::string key(line.substr(0, separator));
        auto value = line.substr(separator + 2);
        // "Git: abc -x" becomes Version "abc"; without " -" the whole value stays. A later line
        // with the same key overwrites an earlier one.
        if (key == "Git") {
            key = "Version";
            value = value.substr(0, value.find(" -"));
        } else if (key == "Target") {
            key = "Mode";
        }
        map[key] = value;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

StatusMap legacy_status(const xdma::np::NP_Info& info) {
    return {{"Build", info.build_date},
            {"Version", info.build_date},
            {"Date", info.build_date},
            {"Mode", "np"},
            {"API", "0"},
            {"internal_clock_timestamp", "false"},
            {"synclink_clock_timestamp", "false"}};
}

}  // namespace

std::optional<StatusMap> read_status(xdma::handler& device) {
    if (auto legacy = xdma::np::get_np_info(device)) {
        spdlog::warn("Legacy Neuropixels firmware detected, please update the firmware.");
        return legacy_status(*legacy);
    }
    try {
        auto raw = read_raw_text(device);
        StatusMap map;
        // The text ends at the first NUL byte, or after all 256 characters when there is none.
        parse_lines(std::string_view(raw).substr(0, raw.find('\0')), map);
        // Subscripting inserts an empty Build when the text names none, so the returned map always
        // holds one.
        const auto& build = map["Build"];
        map["internal_clock_timestamp"] = earlier(internal_clock_since, build) ? "true" : "false";
        // Tested before the API default is added, so the flag reflects whether the firmware itself
        // stated an API level.
        map["synclink_clock_timestamp"] = map.contains("API") ? "true" : "false";
        map.try_emplace("API", "0");
        // Date falls back to the Build text.
        if (!map.contains("Date")) map["Date"] = map["Build"];
        if (!map.contains("Mode")) {
            spdlog::error("Status does not contain Mode: {}", raw);
            return std::nullopt;
        }
        return map;
    } catch (const std::exception& e) {
        spdlog::error("Cannot Get Status: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace plio
