/*
 * Plays a card on a RegisterModel. The constructor maps each flash image address to a function
 * that paints its window, hooks the ICAP go register and the configuration port, and brings up the
 * nodes. Both paths end in iprog. iprog records the WBSTAR address, takes the nodes away, and
 * schedules on fake_clock, `away` later, the painting of the booted image and the nodes' return.
 * Windows are painted through set, so painting adds nothing to the model's log.
 */
#include "tests/thunderbolt/support/model_card.hpp"

#include "platform/card/firmware.hpp"
#include "plugin_api/wait_clock.hpp"
#include "tests/support/fake_clock.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <utility>

namespace plio::testing {
namespace {

constexpr std::uint32_t icap_register = 0x400;
constexpr std::uint32_t icap_data = 0x404;
constexpr std::uint32_t icap_go = 0x408;
constexpr std::uint32_t icap_status = 0x40C;
constexpr std::uint32_t port_write_fifo = 0x1500;
constexpr std::uint32_t port_control = 0x150C;

}  // namespace

ModelCard::ModelCard(unsigned number) : identifier(std::to_string(number)) {
    for (auto [address, mode] : card::flash_images) {
        // The mode is copied into the closure, so each image keeps its own text.
        images[address] = [mode = std::string(mode)](ModelCard& card) { card.show_current(mode); };
    }
    // Only go 1 acts. Selection 0x10 stores its data as WBSTAR and sets status bit 0 unless
    // icap_never_done. Selection 0x04 with data 0xF boots. Any other selection does nothing.
    model.on_write(icap_go, [this](std::uint32_t go) {
        if (go != 1) return;
        const std::uint32_t selected = model.get(icap_register);
        const std::uint32_t data = model.get(icap_data);
        if (selected == 0x10 && boot_fault != BootFault::icap_never_done) {
            wbstar = data;
            model.set(icap_status, 1);
        } else if (selected == 0x04 && data == 0xF) {
            iprog();
        }
    });
    model.on_write(port_write_fifo, [this](std::uint32_t word) { port_words.push_back(word); });
    // Words gather in port_words until a control write with bit 0 set. That write parses them and
    // empties the list with std::exchange, so the next request starts fresh.
    model.on_write(port_control, [this](std::uint32_t control) {
        if (!(control & 1)) return;
        const auto request = card::read_configuration_packets(std::exchange(port_words, {}));
        if (request.wbstar) wbstar = *request.wbstar;
        if (request.iprog) iprog();
    });
    model.serve_node(fmt::format("/dev/plio{}_user", identifier));
    appear();
}

void ModelCard::clear_window() {
    // Uses set, so clearing logs nothing.
    for (std::uint32_t offset = 0; offset < xdma::window_size; offset += 4) model.set(offset, 0);
}

void ModelCard::show_current(const std::string& mode, const std::string& api, const std::string& model_text) {
    show_status(card::Firmware::current(mode, api).status);
    // At most 8 bytes are kept, packed four per word at 0x1810, so "Vask" fills the word at 0x1810
    // alone.
    const std::string field = model_text.substr(0, 8);
    model.load_packed(0x1810, std::span(reinterpret_cast<const unsigned char*>(field.data()), field.size()));
}

void ModelCard::show_status(const std::string& text) {
    clear_window();
    model.load_text(0, text);
}

void ModelCard::show_legacy() {
    clear_window();
    const auto legacy = card::Firmware::legacy_neuropixels();
    model.set(0x208, legacy.identity);
    model.set(0x008, legacy.build_time);
    model.set(0x1600, legacy.legacy_serial);
}

void ModelCard::feed(std::size_t bytes) {
    // Appending in binary mode lets successive feeds add up. A failed write is only noticed after
    // the write call.
    std::ofstream file(c2h->path(), std::ios::binary | std::ios::app);
    const std::string data(bytes, '\x5A');
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file) throw std::runtime_error("cannot feed the card-to-host node");
}

void ModelCard::image(std::uint32_t address, std::function<void(ModelCard&)> show) {
    images[address] = std::move(show);
}

void ModelCard::vanish() {
    user.reset();
    c2h.reset();
}

void ModelCard::appear(bool with_c2h) {
    user.emplace(fmt::format("plio{}_user", identifier));
    // The file must be as large as the window for a mapping of it to cover every register.
    if (::truncate(user->path().c_str(), xdma::window_size) != 0) throw std::runtime_error("cannot size the user node");
    if (with_c2h) c2h.emplace(fmt::format("plio{}_c2h_0", identifier));
}

void ModelCard::iprog() {
    // With nodes_stay nothing is recorded or removed. In every other case the boot is recorded
    // before the nodes leave.
    if (boot_fault == BootFault::nodes_stay) return;
    const std::uint32_t address = wbstar;
    booted.push_back(address);
    vanish();
    if (boot_fault == BootFault::nodes_never_return) return;
    // The address is captured by value, so WBSTAR writes after IPROG do not change which image
    // comes back. An address with no image shows the bootloader.
    fake_clock::at(wait_clock::now() + away, [this, address] {
        auto found = images.find(address);
        if (found != images.end()) {
            found->second(*this);
        } else {
            show_current("bootloader");
        }
        appear(boot_fault != BootFault::c2h_stays_away);
    });
}

}  // namespace plio::testing
