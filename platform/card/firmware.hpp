#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace plio::card {

class RegisterFile;

// The images of the card's configuration flash: where each starts, and its mode.
inline constexpr std::array<std::pair<std::uint32_t, std::string_view>, 4> flash_images{
    {{0x000000, "bootloader"}, {0x300000, "rhd"}, {0x700000, "rhs"}, {0xB00000, "np"}}};

// What a firmware image of the simulated card shows in the register window while it runs.
struct Firmware {
    // Current firmware with a status text naming `mode` and `api`, the Vask model.
    static Firmware current(const std::string& mode, const std::string& api = "2");
    // The legacy Neuropixels firmware: an Eko 2 with 10 RHD and 5 NP ports, built
    // 2024-04-15 09:30:05, serial 0xABCD.
    static Firmware legacy_neuropixels();

    // Current firmware: the status text (one character per register from 0x000) and the
    // information block (texts of up to 8 characters, numbers as the card keeps them).
    std::string status;
    std::string vendor = "Xilinx";
    std::string flash = "Q128";
    std::string model = "Vask";
    std::uint32_t serial = 0x2A;
    std::uint32_t rhd = 2;
    std::uint32_t rhs = 2;
    std::uint32_t np = 0;
    std::uint64_t device_id = 0x10000002A;

    // Legacy Neuropixels firmware: no status text, no ICAP registers; its identity word
    // (0x208, 0x4E50 in bits 31-16), build time (0x008) and serial number (0x1600), and its
    // configuration port at 0x1500-0x1510.
    bool legacy = false;
    std::uint32_t identity = 0;
    std::uint32_t build_time = 0;
    std::uint32_t legacy_serial = 0;

    // Writes the image's registers into a window that starts out zero.
    void load(const RegisterFile& registers) const;
};

// What a send of the legacy configuration port asks of the FPGA: the words after the sync
// word are configuration packets, of which the Type 1 writes of WBSTAR and CMD count here.
struct ConfigurationRequest {
    std::optional<std::uint32_t> wbstar;
    bool iprog = false;
};
ConfigurationRequest read_configuration_packets(std::span<const std::uint32_t> words);

}  // namespace plio::card
