/*
 * Builds the register contents that a simulated card's firmware shows, and decodes what a legacy
 * configuration-port send asks for. A Firmware value comes from current() or legacy_neuropixels()
 * and may be adjusted field by field. load() then writes it into a window that starts at zero, so
 * any register it skips reads 0.
 */
#include "platform/card/firmware.hpp"

#include "platform/card/card.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace plio::card {
namespace {

constexpr std::uint32_t info_block = 0x1800;
constexpr std::uint32_t device_id_high = 0x1C00;
constexpr std::uint32_t device_id_low = 0x1C04;
constexpr std::uint32_t identity_register = 0x208;
constexpr std::uint32_t build_time_register = 0x008;
constexpr std::uint32_t legacy_serial_register = 0x1600;
constexpr std::size_t status_characters = 256;

constexpr std::uint32_t sync_word = 0xAA995566;
constexpr std::uint32_t write_wbstar = 0x30020001;
constexpr std::uint32_t write_cmd = 0x30008001;
constexpr std::uint32_t iprog = 0xF;

// Up to 8 characters, four to a register, the first in bits 7-0.
void load_text_field(const RegisterFile& registers, std::uint32_t offset, const std::string& text) {
    // Both registers are always written, so a shorter text is padded with zero bytes and
    // characters past the eighth are dropped: "Xilinx" gives X, i, l, i in the first register and
    // n, x, 0, 0 in the second.
    for (std::size_t word = 0; word < 2; ++word) {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t i = 4 * word + k;
            if (i < text.size()) value |= std::uint32_t{static_cast<unsigned char>(text[i])} << (8 * k);
        }
        registers.write(offset + static_cast<std::uint32_t>(4 * word), value);
    }
}

}  // namespace

Firmware Firmware::current(const std::string& mode, const std::string& api) {
    Firmware firmware;
    firmware.status =
        fmt::format("Build: 2025-08-01 10:00:00\nGit: 4f2c9e1 - simulated\nMode: {}\nAPI: {}\n", mode, api);
    return firmware;
}

Firmware Firmware::legacy_neuropixels() {
    Firmware firmware;
    firmware.legacy = true;
    firmware.identity = 0x4E50'0A51;  // 10 RHD ports, 5 NP ports, model code 1 (Eko 2)
    // Fields at bits 27, 23, 17, 12, 6 and 0 hold 15, 4, 24, 9, 30 and 5.
    firmware.build_time = 15u << 27 | 4u << 23 | 24u << 17 | 9u << 12 | 30u << 6 | 5u;
    firmware.legacy_serial = 0xABCD;
    return firmware;
}

void Firmware::load(const RegisterFile& registers) const {
    // A legacy image writes only its three registers and returns, so its status text, information
    // block and device ID all read 0.
    if (legacy) {
        registers.write(identity_register, identity);
        registers.write(build_time_register, build_time);
        registers.write(legacy_serial_register, legacy_serial);
        return;
    }
    // One character per register at 4 * i, at most 256 of them, so the text never passes register
    // 0x3FC.
    for (std::size_t i = 0; i < status.size() && i < status_characters; ++i) {
        registers.write(static_cast<std::uint32_t>(4 * i), static_cast<unsigned char>(status[i]));
    }
    load_text_field(registers, info_block, vendor);
    load_text_field(registers, info_block + 0x08, flash);
    load_text_field(registers, info_block + 0x10, model);
    registers.write(info_block + 0x18, serial);
    registers.write(info_block + 0x1C, rhd);
    registers.write(info_block + 0x20, rhs);
    registers.write(info_block + 0x24, np);
    // The default 0x10000002A splits into 0x1 at 0x1C00 and 0x2A at 0x1C04.
    registers.write(device_id_high, static_cast<std::uint32_t>(device_id >> 32));
    registers.write(device_id_low, static_cast<std::uint32_t>(device_id));
}

ConfigurationRequest read_configuration_packets(std::span<const std::uint32_t> words) {
    ConfigurationRequest request;
    auto word = std::find(words.begin(), words.end(), sync_word);
    // Words before the first sync word are ignored, and with no sync word the request stays empty.
    // A WBSTAR or CMD header with a word after it consumes that word as its data, and a header in
    // the last word is dropped. {sync, write_wbstar, 0x300000, write_cmd, 0xF} gives wbstar
    // 0x300000 and iprog true, and a later WBSTAR write overrides an earlier one.
    while (word != words.end() && ++word != words.end()) {
        if ((*word == write_wbstar || *word == write_cmd) && word + 1 != words.end()) {
            const std::uint32_t packet = *word;
            const std::uint32_t data = *++word;
            if (packet == write_wbstar) request.wbstar = data;
            if (packet == write_cmd && data == iprog) request.iprog = true;
        }
    }
    return request;
}

}  // namespace plio::card
