/*
 * Reads the exported symbol table of every plug-in file named at build time and checks that
 * create_manager is the only one of the project's own symbols it exports. A second test runs the
 * same filter on the leaky test module, showing that the check does report extra C and C++
 * symbols.
 */
#include "tests/support/exported_symbols.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ranges>
#include <string_view>

namespace plio::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> plugin_files() {
    std::vector<std::string> files;
    // PLIO_PLUGIN_FILES is a colon-separated list: "a.so:b.so" yields {"a.so", "b.so"}.
    for (auto part : std::string_view(PLIO_PLUGIN_FILES) | std::views::split(':'))
        files.emplace_back(part.begin(), part.end());
    return files;
}

TEST(PluginSymbols, EveryPluginExportsCreateManagerAndNothingElseOfOurs) {
    auto files = plugin_files();
    // Guards against passing with nothing checked when the list comes out empty.
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        auto symbols = exported_symbols(file);
        EXPECT_THAT(symbols_of_ours(symbols), ElementsAre("create_manager")) << file;
    }
}

TEST(PluginSymbols, TheCheckSeesWhatALeakyModuleExports) {
    EXPECT_THAT(symbols_of_ours(exported_symbols(PLIO_LEAKY_PLUGIN)),
                UnorderedElementsAre("create_manager", "leaked_c_function", "plio::leaked_helper()"));
}

}  // namespace
}  // namespace plio::testing
