// The USB manager through its plug-in file, loaded by the test host.
#include "tests/support/exported_symbols.hpp"
#include "tests/support/failure_text.hpp"
#include "tests/support/nested_json.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/small_stack.hpp"
#include "tests/usb_frontpanel/support/plugin_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace plio::testing {
namespace {

using frontpanel_sim::Call;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Each test uses the fixture's loaded plug-in and its manager; tests that need the plug-in file
// somewhere else load a copy of their own.
class Manager : public PluginTest {};

// Both texts are compared whole and by length, so a change only in whitespace also fails.
TEST_F(Manager, DescribesItselfWithItsExactTexts) {
    EXPECT_EQ(manager->info(),
              "{\n"
              "    \"name\":\"PLIO OpalKelly USB\",\n"
              "    \"description\":\"The manager supports the classic OpalKelly USB interfaces.\"\n"
              "}");
    EXPECT_EQ(manager->info().size(), 115u);
    EXPECT_EQ(manager->get_device_options(),
              "{\n"
              "    \"type\": \"object\",\n"
              "    \"properties\": {\n"
              "        \"serial\": {\n"
              "            \"type\": \"string\"\n"
              "        },\n"
              "        \"mode\": {\n"
              "            \"type\": \"string\",\n"
              "            \"enum\": [\"rhd\", \"rhs\"],\n"
              "            \"default\": \"rhd\"\n"
              "        },\n"
              "        \"bitfile_dir\": {\n"
              "            \"type\": \"string\",\n"
              "            \"default\": \"bitfiles\"\n"
              "        }\n"
              "    },\n"
              "    \"required\": [\"serial\"]\n"
              "}");
    EXPECT_EQ(manager->get_device_options().size(), 362u);
    // location is the path the plug-in file was loaded from.
    EXPECT_EQ(manager->location(), fp_plugin_file);
}

// The simulated library that this program scripts is the one the plug-in loaded beside it.
struct ListCase {
    std::string name;
    // Pairs of model number and serial, attached in this order; in these cases only the model 43
    // boards are listed.
    std::vector<std::pair<int, std::string>> boards;
    std::string list;
};

class DeviceList : public Manager, public ::testing::WithParamInterface<ListCase> {};

TEST_P(DeviceList, NamesTheSupportedBoardsInTheLibrarysOrder) {
    // Boards are attached in the case's order, which the list must keep.
    for (auto& [model, serial] : GetParam().boards) frontpanel_sim::attach(model, serial);
    auto list = manager->list_devices();
    EXPECT_EQ(list, GetParam().list);
    EXPECT_TRUE(nlohmann::json::accept(list));
    // Listing opens no board and leaves no library handle.
    EXPECT_EQ(frontpanel_sim::count("OpenBySerial"), 0u);
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
}

// Each case is named after its name field, so a failure shows which set of boards was attached.
INSTANTIATE_TEST_SUITE_P(
    Boards, DeviceList,
    ::testing::Values(ListCase{"None", {}, "[]"},
                      ListCase{"UnsupportedOnly", {{20, "OTHER00001"}, {44, "OTHER00002"}}, "[]"},
                      ListCase{"TwoSupported",
                               {{43, "1A2B3C4D5E"}, {20, "OTHER00001"}, {43, "2B3C4D5E6F"}},
                               R"([{"serial": "1A2B3C4D5E"},{"serial": "2B3C4D5E6F"}])"},
                      // A serial is cut to the library's ten characters.
                      ListCase{"LongSerial", {{43, "0123456789ABC"}}, R"([{"serial": "0123456789"}])"},
                      // A serial holding JSON's special characters still gives valid JSON.
                      ListCase{"SerialToEscape", {{43, R"(AB"C\D)"}}, R"([{"serial": "AB\"C\\D"}])"}),
    [](const auto& info) { return info.param.name; });

// A board is attached, yet a negative count from GetDeviceCount yields an empty list.
TEST_F(Manager, NegativeDeviceCountListsNothing) {
    attach_board("1A2B3C4D5E");
    frontpanel_sim::inject("GetDeviceCount", -2);
    EXPECT_EQ(manager->list_devices(), "[]");
}

// Calls of the simulated library that configured a board: the bitfile each was given.
std::vector<std::string> configured_bitfiles() {
    // Keeps the order of the calls, one path per ConfigureFPGA, so a test can tell which directory
    // the search chose and that it configured once.
    std::vector<std::string> paths;
    for (auto& call : frontpanel_sim::calls())
        if (call.function == "ConfigureFPGA") paths.push_back(call.text);
    return paths;
}

// What a failing create_device threw, as "type: text".
template <typename Create>
std::string failure_of(Create&& create) {
    // The bad_weak_ptr handler comes first because that type derives from std::exception; in the
    // other order its text would lose the prefix. A create that returns normally gives "no
    // failure".
    try {
        create();
    } catch (const std::bad_weak_ptr& e) {
        return std::string("bad_weak_ptr: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// A copy of the plug-in file four directories down a tree of its own:
// root/a/b/c/d/libfp_device_manager.so, whose second search directory is
// root/a/b/c/resources and third root/a/lib/plio/resources.
class InstalledPlugin {
public:
    // Copies libokFrontPanel.so beside the copied plug-in, since the plug-in finds the library
    // through its $ORIGIN runpath, checked at the end of this file.
    InstalledPlugin() {
        fs::create_directories(file().parent_path());
        fs::copy_file(fp_plugin_file, file());
        fs::copy_file(fp_plugin_file.parent_path() / "libokFrontPanel.so", file().parent_path() / "libokFrontPanel.so");
    }
    fs::path file() const { return tree.path() / "a/b/c/d/libfp_device_manager.so"; }
    fs::path second() const { return tree.path() / "a/b/c/resources"; }
    fs::path third() const { return tree.path() / "a/lib/plio/resources"; }

private:
    // Owns the tree; every path above is built under it.
    TempDir tree;
};

struct SearchCase {
    std::string name;
    std::vector<int> holding;  // directories (1-3) that hold rhd.bit
    // 1-based index into the three directories of the one whose rhd.bit must be configured.
    int taken;
};

class BitfileSearch : public Manager, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(BitfileSearch, TakesTheFirstDirectoryThatHoldsTheFile) {
    InstalledPlugin installed;
    TempDir first;
    // The first directory reaches the plug-in only through the bitfile_dir option; the second and
    // third follow from where the copied plug-in file lies.
    const fs::path directories[] = {first.path(), installed.second(), installed.third()};
    for (int d : GetParam().holding) {
        // Indices are 1-based: SecondAndThird, holding {2, 3}, writes rhd.bit into
        // installed.second() and installed.third() and expects directory 2.
        fs::create_directories(directories[d - 1]);
        std::ofstream(directories[d - 1] / "rhd.bit") << "bitstream";
    }
    attach_board("1A2B3C4D5E");
    // The copy is loaded rather than the fixture's plug-in because the second and third
    // directories depend on the file's own location.
    host::Plugin copy(installed.file());
    auto copy_manager = copy.create_manager();
    auto device =
        copy_manager->create_device(R"({"serial": "1A2B3C4D5E", "bitfile_dir": ")" + first.path().string() + R"("})");
    ASSERT_NE(device, nullptr);
    // Exactly one configured path: the search stops at the first directory holding the file.
    EXPECT_THAT(configured_bitfiles(), ElementsAre((directories[GetParam().taken - 1] / "rhd.bit").string()));
}

INSTANTIATE_TEST_SUITE_P(Directories, BitfileSearch,
                         ::testing::Values(SearchCase{"AllThree", {1, 2, 3}, 1},
                                           SearchCase{"SecondAndThird", {2, 3}, 2}, SearchCase{"ThirdOnly", {3}, 3}),
                         [](const auto& info) { return info.param.name; });

// Only the third directory holds a bitfile, and it is rhs.bit while the default mode asks for
// rhd.bit, so nothing matches; the message lists the option's directory and the second directory.
TEST_F(Manager, MissingBitfileNamesTheFirstTwoDirectories) {
    InstalledPlugin installed;
    fs::create_directories(installed.third());
    std::ofstream(installed.third() / "rhs.bit") << "bitstream";
    attach_board("1A2B3C4D5E");
    host::Plugin copy(installed.file());
    auto copy_manager = copy.create_manager();
    EXPECT_EQ(
        failure_of([&] { copy_manager->create_device(R"({"serial": "1A2B3C4D5E", "bitfile_dir": "/nowhere"})"); }),
        "No bitfile found, searched in: \"/nowhere\" and \"" + installed.second().string() + "\"");
    // Not even a library handle is made, so the search runs before any board is opened.
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty()) << "no board is touched";
}

// A directory of that name counts as the bitfile; the library then refuses to load it.
TEST_F(Manager, DirectoryNamedLikeTheBitfileIsTaken) {
    TempDir first;
    // A directory, not a file, sits at first/rhd.bit.
    fs::create_directories(first.path() / "rhd.bit");
    attach_board("1A2B3C4D5E");
    // The simulator returns -5 for the configuration attempt, which the manager reports in its
    // text.
    frontpanel_sim::configure_results("1A2B3C4D5E", {-5});
    EXPECT_EQ(
        failure_of([&] {
            manager->create_device(R"({"serial": "1A2B3C4D5E", "bitfile_dir": ")" + first.path().string() + R"("})");
        }),
        "FPGA configuration failed with error : -5");
    EXPECT_THAT(configured_bitfiles(), ElementsAre((first.path() / "rhd.bit").string()));
    // The failed creation leaves no library handle.
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
}

// Changes the working directory for as long as it lives.
class WorkingDirectory {
public:
    // Saves the current directory before switching and restores it on destruction; the tests below
    // declare it after their TempDir, so it is destroyed first and the directory is left before it
    // is removed.
    explicit WorkingDirectory(const fs::path& path) : saved(fs::current_path()) { fs::current_path(path); }
    ~WorkingDirectory() { fs::current_path(saved); }

private:
    fs::path saved;
};

TEST_F(Manager, RelativeBitfileDirectoriesAreTakenFromTheWorkingDirectory) {
    TempDir work;
    fs::create_directories(work.path() / "bitfiles");
    for (auto name : {"bitfiles/rhd.bit", "bitfiles/rhs.bit", "rhd.bit"}) std::ofstream(work.path() / name) << "b";
    WorkingDirectory inside(work.path());
    attach_board("1A2B3C4D5E");
    // Each device is released before the next is created, so only one holds the board at a time.
    for (auto options : {R"({"serial": "1A2B3C4D5E"})", R"({"serial": "1A2B3C4D5E", "mode": "rhs"})",
                         R"({"serial": "1A2B3C4D5E", "bitfile_dir": ""})"})
        manager->create_device(options).reset();
    // Default mode and directory give bitfiles/rhd.bit, mode rhs gives bitfiles/rhs.bit, and an
    // empty bitfile_dir gives rhd.bit in the working directory itself; each path reaches the
    // library relative, as given.
    EXPECT_THAT(configured_bitfiles(), ElementsAre("bitfiles/rhd.bit", "bitfiles/rhs.bit", "rhd.bit"));
}

// No board is attached: the bitfile search fails first. The second directory named is resources
// inside the parent of the plug-in's directory, the same layout as InstalledPlugin's second().
TEST_F(Manager, NoBitfileWithTheDefaultsNamesTheWorkingDirectorysBitfiles) {
    TempDir work;
    WorkingDirectory inside(work.path());
    EXPECT_EQ(failure_of([&] { manager->create_device(R"({"serial": "1A2B3C4D5E"})"); }),
              "No bitfile found, searched in: \"bitfiles\" and \"" +
                  (fp_plugin_file.parent_path().parent_path() / "resources").string() + "\"");
}

struct BadOptionsCase {
    std::string name;
    std::string options;
    std::string failure;  // the whole message, or its start when it ends in "..."
};

class BadOptions : public Manager, public ::testing::WithParamInterface<BadOptionsCase> {};

// On a stack as small as a host's worker thread may have.
TEST_P(BadOptions, FailValidationBeforeAnyBoardIsTouched) {
    attach_board("1A2B3C4D5E");
    // Counted before, so a failed creation must leave no extra thread once threads settle.
    auto threads = thread_count();
    // On this small stack, the million-level case also shows that the depth bound is applied
    // before nesting can exhaust the stack.
    auto failure = failure_of([&] { run_on_stack(small_stack, [&] { manager->create_device(GetParam().options); }); });
    EXPECT_THAT(failure, failure_text(GetParam().failure));
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty());
    EXPECT_EQ(settled_thread_count(threads), threads);
}

// Messages name the failing path and value, as in "At /serial of 17". NestedToTheBound passes
// validation and fails only at the bitfile search, which still touches no board; one array more is
// refused with the 64-level text, as is a million levels.
INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    ::testing::Values(
        BadOptionsCase{"NotJson", "{\"serial\": ", "Failed to parse configuration: ..."},
        BadOptionsCase{"NotAnObject", "[]", "Invalid configuration: ..."},
        BadOptionsCase{"SerialMissing", R"({"mode": "rhd"})", "Invalid configuration: ..."},
        BadOptionsCase{"SerialNotText", R"({"serial": 17})", "Invalid configuration: At /serial of 17 - ..."},
        BadOptionsCase{"ModeOutsideTheEnum", R"({"serial": "1A2B3C4D5E", "mode": "np"})",
                       "Invalid configuration: At /mode of \"np\" - Failed to match against any enum values.\n"},
        BadOptionsCase{"BitfileDirNotText", R"({"serial": "1A2B3C4D5E", "bitfile_dir": ["a"]})",
                       "Invalid configuration: At /bitfile_dir of [\"a\"] - ..."},
        // Options nested as deep as they may be get past validation to the bitfile search.
        BadOptionsCase{"NestedToTheBound",
                       R"({"serial": "1A2B3C4D5E", "bitfile_dir": "nowhere", "x": )" + nested_arrays(63) + "}",
                       "No bitfile found, searched in: \"nowhere\" and ..."},
        BadOptionsCase{"NestedOneLevelTooDeep", R"({"serial": "1A2B3C4D5E", "x": )" + nested_arrays(64) + "}",
                       "Failed to parse configuration: JSON text nested deeper than 64 levels"},
        BadOptionsCase{"NestedAMillionLevels", R"({"serial": "1A2B3C4D5E", "x": )" + nested_arrays(1'000'000) + "}",
                       "Failed to parse configuration: JSON text nested deeper than 64 levels"}),
    [](const auto& info) { return info.param.name; });

// A NUL in an option would cut it short where the library and the file system take it as a C
// string: "S\0X" would open the board "S", and "d/other.bit\0" would configure the board with
// d/other.bit. In the options, DIR stands for a directory that holds rhd.bit, rhs.bit and
// other.bit.
struct NulCase {
    std::string name;
    std::string options;
    std::string failure;  // the whole message, or its start when it ends in "..."
};

// gtest prints a failing case's parameter; only the name is printed, since the options hold NUL
// characters.
void PrintTo(const NulCase& c, std::ostream* out) { *out << c.name; }

class NulCharacters : public Manager, public ::testing::WithParamInterface<NulCase> {};

TEST_P(NulCharacters, AreRefusedBeforeAnyBoardIsTouched) {
    attach_board("1A2B3C4D5E");
    // other.bit sits beside rhd.bit and rhs.bit, so a path cut at the NUL would name a file that
    // exists.
    std::ofstream(bitfiles.path() / "other.bit") << "bitstream";
    auto options = GetParam().options;
    // Each DIR becomes the fixture's bitfile directory.
    for (auto at = options.find("DIR"); at != std::string::npos; at = options.find("DIR"))
        options.replace(at, 3, bitfiles.path().string());
    auto failure = failure_of([&] { manager->create_device(options); });
    EXPECT_THAT(failure, failure_text(GetParam().failure));
    EXPECT_THAT(frontpanel_sim::calls(), IsEmpty()) << "no board opened or configured";
}

INSTANTIATE_TEST_SUITE_P(
    Options, NulCharacters,
    ::testing::Values(
        NulCase{"InTheSerial", R"({"serial": "1A2B3C4D5E\u0000XYZ", "bitfile_dir": "DIR"})",
                "Option \"serial\" must not contain a NUL character"},
        NulCase{"AtTheEndOfTheSerial", R"({"serial": "1A2B3C4D5E\u0000", "bitfile_dir": "DIR"})",
                "Option \"serial\" must not contain a NUL character"},
        NulCase{"InTheBitfileDirectory", R"({"serial": "1A2B3C4D5E", "bitfile_dir": "DIR/other.bit\u0000"})",
                "Option \"bitfile_dir\" must not contain a NUL character"},
        NulCase{"InTheMode", R"({"serial": "1A2B3C4D5E", "mode": "rhd\u0000", "bitfile_dir": "DIR"})",
                "Invalid configuration: At /mode of \"rhd\\u0000\" - Failed to match against any enum values.\n"},
        NulCase{"AfterTheOptions", std::string(R"({"serial": "1A2B3C4D5E", "bitfile_dir": "DIR"})") + '\0' + "garbage",
                "Failed to parse configuration: NUL byte at offset ..."}),
    [](const auto& info) { return info.param.name; });

struct BringUpFailureCase {
    std::string name;
    // Scripts the simulator's failure; it runs before the thread count is taken.
    std::function<void()> script;
    std::string failure;
};

class FailedCreation : public Manager, public ::testing::WithParamInterface<BringUpFailureCase> {};

TEST_P(FailedCreation, ThrowsTheBringUpTextAndLeavesNothingBehind) {
    attach_board("1A2B3C4D5E");
    GetParam().script();
    auto threads = thread_count();
    EXPECT_EQ(failure_of([&] { manager->create_device(options_for("1A2B3C4D5E")); }), GetParam().failure);
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
    EXPECT_FALSE(frontpanel_sim::is_open("1A2B3C4D5E"));
    EXPECT_EQ(settled_thread_count(threads), threads);
    // The failed creation keeps no reference to the manager; only the fixture holds it.
    EXPECT_EQ(manager.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    BringUpSteps, FailedCreation,
    ::testing::Values(BringUpFailureCase{"OpenRefused", [] { frontpanel_sim::inject("OpenBySerial", 1); },
                                         "Device could not be opened.  Is one connected?"},
                      BringUpFailureCase{"ConfigurationCode",
                                         [] { frontpanel_sim::configure_results("1A2B3C4D5E", {-3}); },
                                         "FPGA configuration failed with error : -3"},
                      BringUpFailureCase{"NotEnabled", [] { frontpanel_sim::frontpanel_enabled("1A2B3C4D5E", 0); },
                                         "FrontPanel is not enabled"}),
    [](const auto& info) { return info.param.name; });

// A manager not held by a shared_ptr: the board is brought up, and then bad_weak_ptr escapes
// create_device.
TEST_F(Manager, ManagerWithoutASharedOwnerClosesTheBoardThenThrowsBadWeakPtr) {
    attach_board("1A2B3C4D5E");
    auto unowned = plugin.create_unowned_manager();
    auto threads = thread_count();
    // Cleared so the record starts at create_device.
    frontpanel_sim::clear_calls();
    EXPECT_THROW(unowned->create_device(options_for("1A2B3C4D5E")), std::bad_weak_ptr);
    auto calls = frontpanel_sim::calls();
    ASSERT_GE(calls.size(), 3u);
    // The last three calls are the usual tear-down, so the board is reset and closed before the
    // exception leaves.
    EXPECT_THAT(std::vector<Call>(calls.end() - 3, calls.end()),
                ElementsAre(Call{"ResetFPGA"}, Call{"Close"}, Call{"Destruct"}));
    EXPECT_FALSE(frontpanel_sim::is_open("1A2B3C4D5E"));
    EXPECT_EQ(frontpanel_sim::live_handles(), 0u);
    EXPECT_EQ(settled_thread_count(threads), threads);
}

TEST(PluginFile, FindsTheFrontPanelLibraryInItsOwnDirectory) {
    // $ORIGIN makes the dynamic loader search the plug-in's own directory, where
    // libokFrontPanel.so lies.
    EXPECT_EQ(dynamic_runpath(fp_plugin_file), "$ORIGIN");
    // The host command does not link the library: the plug-in loads it by itself.
    auto [status, output] = run_command(std::string(PLIO_HOST) + " " + fp_plugin_file.string());
    EXPECT_EQ(status, 0) << output;
    // No board is attached in this test, so the host lists none.
    EXPECT_THAT(output, HasSubstr("list_devices: []\n"));
}

}  // namespace
}  // namespace plio::testing
