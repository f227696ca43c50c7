// The PCI Express plug-in on simulated cards in a /dev of the demo's own: two cards that run
// the rhs image and keep their FIFOs full. The device is asked for the rhd image, so its card
// is warm-booted while the device is created.
#include "platform/card/card.hpp"
#include "platform/card/private_dev.hpp"
#include "tests/demo/demo.hpp"
#include "tests/host/session.hpp"

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>

namespace plio::demo {
namespace {

using card::Card;
using card::Firmware;

void report(const Card& card, std::ostream& out) {
    const auto boot = card.boot_address();
    out << fmt::format("card plio{}: {} warm boot(s){}\n", card.id(), card.boots(),
                       boot ? fmt::format(", the last into the image at 0x{:06X}", *boot) : "");
}

}  // namespace

int thunderbolt_demo(double stream_seconds, std::ostream& out) {
    // Before the cards start their firmware threads: only threads started afterwards see it.
    if (auto entered = card::enter_private_dev(); !entered)
        throw std::runtime_error("cannot make a private /dev: " + entered.error());

    Firmware eko = Firmware::current("rhs");
    eko.model = "Eko";
    eko.serial = 0x2B;
    Card first(0, Firmware::current("rhs"));
    Card second(1, eko);
    first.produce_continuously(true);
    second.produce_continuously(true);
    out << "simulated cards: plio0 (Vask) and plio1 (Eko) in a private /dev, both running the rhs image "
        << "and producing without pause\n";

    host::Session session;
    session.options = R"({"id": 0, "mode": "rhd"})";
    session.registers = true;
    session.stream_seconds = stream_seconds;
    const bool created = host::run(PLIO_KEST_PLUGIN, session, out);
    report(first, out);
    report(second, out);
    return created ? 0 : 1;
}

}  // namespace plio::demo
