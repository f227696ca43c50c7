/*
 * Implements the helpers of KestPluginTest: cards kept for the test's length, a count of the
 * plug-in's descriptors and mappings on card nodes, and a translation of thrown exceptions into
 * text.
 */
#include "tests/thunderbolt/support/plugin_fixture.hpp"

#include "tests/thunderbolt/support/process_resources.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace plio::testing {

using card::Card;

namespace {

// Where every node of a simulated card lives.
const std::string card_nodes = "/dev/plio";

}  // namespace

Card& KestPluginTest::add_card(unsigned number, card::Firmware firmware) {
    cards.push_back(std::make_unique<Card>(number, std::move(firmware)));
    return *cards.back();
}

std::size_t KestPluginTest::plugin_nodes() const {
    std::size_t count = 0;
    for (const auto& target : open_descriptors()) count += target.starts_with(card_nodes);
    count += mappings_under(card_nodes);
    // Each card's own holdings are subtracted: 1 for the FIFO's card end plus one window per image
    // run. A card that booted once takes away 1 + 2 = 3.
    for (const auto& card : cards) count -= 1 + (card->boots() + 1);
    return count;
}

std::size_t KestPluginTest::user_descriptors(const Card& card) { return descriptors_of(card.node(Card::Node::user)); }

// The specific handlers come before std::exception, which would otherwise catch each of them. An
// exception not derived from std::exception passes through.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::out_of_range&) {
        return "std::out_of_range";
    } catch (const std::bad_weak_ptr&) {
        return "std::bad_weak_ptr";
    } catch (const nlohmann::json::exception& e) {
        return std::string("nlohmann::json::exception: ") + e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("std::exception: ") + e.what();
    }
    return "no failure";
}

}  // namespace plio::testing
