/*
 * Builds the card's status and info reports as JSON text from register reads. read_info_block
 * copies the information block word by word. device_status combines the parsed status map with the
 * expander register. device_info returns the np info when the card answers that query, and
 * otherwise decodes the block's text fields, counts and 64-bit ID. Both functions report failures
 * as an unexpected string instead of throwing.
 */
#include "thunderbolt/kest_reports.hpp"

#include "plugin_api/json_escape.hpp"
#include "thunderbolt/np_api.hpp"
#include "thunderbolt/read_status.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <exception>
#include <vector>

namespace plio {
namespace {

constexpr std::uint32_t expander_register = 0x1008;
// Value of the expander register's low byte when an expander is attached. device_status checks it
// only when API is not "0".
constexpr std::uint32_t expander_attached = 0x81;
constexpr std::uint32_t info_block = 0x1800;
constexpr std::uint32_t device_id_high = 0x1C00;
constexpr std::uint32_t device_id_low = 0x1C04;

// Three 8-byte text fields: vendor in words 0 to 1, flash in words 2 to 3 and model in words 4 to
// 5.
constexpr std::size_t text_field_size = 8;
constexpr std::size_t vendor_field = 0;
constexpr std::size_t flash_field = 8;
constexpr std::size_t model_field = 16;

// A text field of the information block: up to 8 bytes, ending at a 0, unprintable bytes
// skipped. Bytes are classified as signed chars, so bytes above 0x7F never count as printable
// (and never reach isprint as a negative value).
std::string text_field(const InfoBlock& words, std::size_t first_byte) {
    std::string text;
    for (std::size_t k = first_byte; k < first_byte + text_field_size; ++k) {
        // Byte k lies in word k / 4 at bit 8 x (k % 4), so byte 9 is bits 8 to 15 of word 2.
        auto c = static_cast<char>(words[k / 4] >> (8 * (k % 4)));
        if (c == 0) break;
        if (c > 0 && std::isprint(static_cast<unsigned char>(c))) text += c;
    }
    return text;
}

}  // namespace

InfoBlock read_info_block(xdma::handler& device) {
    InfoBlock words;
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = xdma::read_register(device, info_block + static_cast<std::uint32_t>(4 * i));
    return words;
}

std::expected<std::string, std::string> device_status(xdma::handler& device) {
    auto status = read_status(device);
    if (!status) return std::unexpected("Failed to read status");
    auto& map = *status;
    if (!map.contains("Version")) return std::unexpected("Incomplete status information");
    std::vector<std::string_view> capabilities;
    // Names are quoted here so the join yields a JSON array: both flags give ["Internal",
    // "SyncLink"], and neither gives [].
    if (map["internal_clock_timestamp"] == "true") capabilities.push_back("\"Internal\"");
    if (map["synclink_clock_timestamp"] == "true") capabilities.push_back("\"SyncLink\"");
    bool expander = map["API"] != "0" && (xdma::read_register(device, expander_register) & 0xFF) == expander_attached;
    return fmt::format(
        "{{\"Version\": \"{}\",\"Build\": \"{}\",\"Date\": \"{}\",\"Mode\": \"{}\",\"API\": \"{}\",\"Expander\": "
        "{},\"Capabilities\": {{\"Device Timestamp\": [{}] }}}}",
        json_escape(map["Version"]), json_escape(map["Build"]), json_escape(map["Date"]), json_escape(map["Mode"]),
        json_escape(map["API"]), expander, fmt::join(capabilities, ", "));
}

std::expected<std::string, std::string> device_info(xdma::handler& device) {
    if (auto legacy = xdma::np::get_np_info(device)) {
        return fmt::format("{{\"PLIO Model\": \"{}\",\"Serial Number\": \"{:08X}\",\"RHD\": {},\"NP\": {} }}",
                           json_escape(legacy->model), legacy->serial_number, legacy->rhd_count, legacy->np_count);
    }
    try {
        const auto words = read_info_block(device);
        std::uint64_t high = xdma::read_register(device, device_id_high);
        // high is widened to 64 bits first so the shift by 32 is defined. High 0x1 and low 0x2
        // print as 0000000100000002.
        std::uint64_t id = high << 32 | xdma::read_register(device, device_id_low);
        auto vendor = text_field(words, vendor_field);
        // A vendor text containing Invalid is returned as an error object in the unexpected value,
        // still carrying the ID.
        if (vendor.find("Invalid") != std::string::npos)
            return std::unexpected(fmt::format("{{\"Error\": \"{}\",\"ID\": \"{:016X}\" }}", json_escape(vendor), id));
        // Words 6 to 9 hold the serial number and the counts. RHD is word 7 shifted left by 7 and
        // RHS is word 8 shifted left by 4, so word 7 = 2 reports an RHD of 256.
        return fmt::format(
            "{{\"FPGA Vender\": \"{}\",\"Flash Memory\": \"{}\",\"PLIO Model\": \"{}\",\"Serial Number\": "
            "\"{:08X}\",\"RHD\": {},\"RHS\": {},\"NP\": {},\"ID\": \"{:016X}\" }}",
            json_escape(vendor), json_escape(text_field(words, flash_field)),
            json_escape(text_field(words, model_field)), words[6], words[7] << 7, words[8] << 4, words[9], id);
    } catch (const std::exception& e) {
        // Any exception from the register reads or the formatting becomes the unexpected value,
        // carrying its message.
        return std::unexpected(e.what());
    }
}

}  // namespace plio
