// Status and information texts of the USB device, from a few wire-out values.

#include "usb_frontpanel/ok_board.hpp"
#include "usb_frontpanel/ok_device.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace plio {
namespace {

constexpr unsigned build_stamp_wire_out = 0x3F;
using ok_board::mode_wire_out;
using ok_board::rhs_mode;
constexpr unsigned expander_wire_out = 0x35;
constexpr unsigned serial_wire_out = 0x32;
constexpr unsigned model_wire_out = 0x31;

// The value of a wire-out; a read that failed ends the text being built.
unsigned required(std::optional<unsigned> value) {
    // The throw is caught by the caller's catch-all, which turns it into the error text.
    if (!value) throw std::runtime_error("wire-out read failed");
    return *value;
}

// The low byte decides when it is non-zero: 0x00000102 gives "Vask" (low 2). Only when it is zero
// does the next byte count: 0x00000300 gives "Eko" (high 3).
std::string model_name(std::uint32_t word) {
    std::uint32_t low = word & 0xFF;
    if (low != 0) return low == 2 ? "Vask" : low == 4 ? "Eko" : "Unknown";
    std::uint32_t high = (word >> 8) & 0xFF;
    return high == 1 ? "Vask" : high == 3 ? "Eko" : "Unknown";
}

}  // namespace

std::expected<std::string, std::string> OkDevice::get_status() {
    try {
        // The same stamp is read twice, once printed in hex as the version and once in decimal for
        // the date.
        auto version = fmt::format("{:x}", std::uint32_t(required(get_register_sync(build_stamp_wire_out))));
        // The stamp's decimal digits are YYYYMMDDHH; fewer than 8 of them fail here.
        auto stamp = fmt::format("{}", required(get_register_sync(build_stamp_wire_out)));
        // substr throws std::out_of_range when its start lies past the end; exactly 8 digits leave
        // the hour empty.
        auto date = fmt::format("{}-{}-{} {}:00:00", stamp.substr(0, 4), stamp.substr(4, 2), stamp.substr(6, 2),
                                stamp.substr(8, 2));
        // Any mode other than rhs_mode is reported as "rhd".
        std::string mode = required(get_register_sync(mode_wire_out)) == rhs_mode ? "rhs" : "rhd";
        bool expander = required(get_register_sync(expander_wire_out)) != 0;
        // The same date string fills both "Build" and "Date".
        return fmt::format(
            R"({{"Version": "{}","Build": "{}","Date": "{}","Mode": "{}","API": "1","Expander": {},"Capabilities": {{}}}})",
            version, date, date, mode, expander);
    } catch (...) {
        return std::unexpected("Failed to read device status");
    }
}

std::expected<std::string, std::string> OkDevice::get_info() {
    try {
        auto serial = fmt::format("{:08X}", std::uint32_t(required(get_register_sync(serial_wire_out))));
        std::uint32_t word = required(get_register_sync(model_wire_out));
        auto model = model_name(word);
        // The top byte counts RHD units of 32 and bits 16 to 23 count RHS units of 16. For example
        // 0x04020002 gives rhd 128, halved to 64 because the low byte 2 makes it "Vask", and rhs
        // 32.
        std::int32_t rhd = std::int32_t(word >> 24) * 32;
        std::int32_t rhs = std::int32_t((word >> 16) & 0xFF) * 16;
        if (model.find("Vask") != std::string::npos) rhd /= 2;
        return fmt::format(R"({{"FPGA Vender": "{}","Serial Number": "{}","PLIO Model": "{}","RHD": {},"RHS": {} }})",
                           "Opal Kelly", serial, model, rhd, rhs);
    } catch (...) {
        return std::unexpected("Failed to read device info");
    }
}

}  // namespace plio
