#pragma once

#include "platform/card/private_dev.hpp"
#include "platform/card/register_model.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plio::testing {

// A card in the private /dev whose register window is a RegisterModel: the device-node layer
// opens its nodes as a card's, and every register access through them reaches the model. The
// card-to-host node is a regular file that feed() appends to, so a read past what was fed
// returns 0 bytes instead of waiting.
//
// Warm boots are played on the model's hooks: the ICAP registers of the current firmware and
// the configuration port of the legacy firmware. At IPROG the nodes leave /dev; `away` later
// on the test clock (fake_clock) they come back with a fresh window that shows the booted
// image. Nothing runs on a thread of its own.
class ModelCard {
public:
    enum class BootFault {
        none,
        icap_never_done,     // the WBSTAR write of the ICAP never completes
        nodes_stay,          // IPROG is ignored: the nodes never leave /dev
        nodes_never_return,  // the nodes leave /dev for good
        c2h_stays_away,      // only the user node comes back
    };

    explicit ModelCard(unsigned number = 0);
    ModelCard(const ModelCard&) = delete;
    ModelCard& operator=(const ModelCard&) = delete;

    const std::string& id() const { return identifier; }

    // A fresh window (all registers 0) showing a current firmware: a status text naming mode
    // and API, and the model text in the information block.
    void show_current(const std::string& mode, const std::string& api = "2", const std::string& model_text = "Vask");
    // A fresh window showing this status text and no information block.
    void show_status(const std::string& text);
    // A fresh window showing the legacy Neuropixels firmware's identity.
    void show_legacy();

    // Appends `bytes` to what the card-to-host node holds.
    void feed(std::size_t bytes);

    // What a warm boot from `address` shows. By default 0x000000 shows the bootloader,
    // 0x300000 rhd, 0x700000 rhs, 0xB00000 np, all current firmware.
    void image(std::uint32_t address, std::function<void(ModelCard&)> show);
    void fail_boots(BootFault fault) { boot_fault = fault; }
    // Image addresses of the warm boots started, in order.
    const std::vector<std::uint32_t>& boots() const { return booted; }

    void vanish();
    void appear(bool with_c2h = true);

    RegisterModel model;
    std::chrono::nanoseconds away = std::chrono::seconds(1);

private:
    void clear_window();
    void iprog();

    std::string identifier;
    std::optional<card::DevEntry> user;
    std::optional<card::DevEntry> c2h;
    std::map<std::uint32_t, std::function<void(ModelCard&)>> images;
    BootFault boot_fault = BootFault::none;
    std::uint32_t wbstar = 0;
    std::vector<std::uint32_t> port_words;
    std::vector<std::uint32_t> booted;
};

}  // namespace plio::testing
