// The host and the framework across a real dlopen boundary, on the tests' own plug-in.
#include "tests/host/plugin_host.hpp"
#include "tests/host/session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace plio::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The test plug-in's path, supplied at build time.
const fs::path plugin_file = PLIO_TEST_PLUGIN;

// A private copy of the plug-in file, so that each load is a load of its own.
class PluginCopy {
public:
    // Each object copies the plug-in into its own temporary directory, so each file is a distinct
    // library to the loader rather than the one already loaded from another name.
    PluginCopy() { fs::copy_file(plugin_file, file()); }
    fs::path file() const { return dir.path() / "libcopy.so"; }
    TempDir dir;
};

TEST(PluginLocation, IsTheNameTheLoaderRecorded) {
    PluginCopy absolute, relative, linked;
    auto link = linked.dir.path() / "liblink.so";
    fs::create_symlink(linked.file(), link);
    // fs::relative works from the current directory; the assertion confirms the resulting name
    // really is relative before it is used.
    auto relative_path = fs::relative(relative.file());
    ASSERT_TRUE(relative_path.is_relative());

    for (const fs::path& loaded_as : {absolute.file(), relative_path, link}) {
        host::Plugin plugin(loaded_as);
        auto manager = plugin.create_manager();
        // location gives the name the plug-in was loaded under: a relative name stays relative and
        // the symlink is not resolved to its target.
        EXPECT_EQ(manager->location(), loaded_as);
        // The executable's own path must never come back, as it would if the lookup found the
        // host's module instead of the plug-in's.
        EXPECT_NE(manager->location(), fs::read_symlink("/proc/self/exe"));
    }
}

TEST(TestPlugin, DescribesItselfThroughTheHost) {
    std::ostringstream out;
    host::Session session;
    session.options = R"({"id": 0})";
    session.registers = true;
    EXPECT_TRUE(host::run(plugin_file, session, out));
    // The options schema comes from a second load rather than being written out, so this text need
    // not change with the schema. The register lines hold because the test device masks 0xFFFFFFFF
    // with 0x1 into register 0x00, leaves register 0x20 at 0 and accepts trigger bit 0.
    EXPECT_EQ(out.str(),
              "info: {\"name\":\"PLIO Test\"}\n"
              "location: " +
                  plugin_file.string() +
                  "\n"
                  "list_devices: [{\"id\": 0}]\n"
                  "get_device_options: " +
                  host::Plugin(plugin_file).create_manager()->get_device_options() +
                  "\n"
                  "create_device {\"id\": 0}: created\n"
                  "get_status: {\"Mode\": \"test\"}\n"
                  "get_info: error no information\n"
                  "set_register_sync(0x00, 0x1, 0xFFFFFFFF): 0\n"
                  "get_register_sync(0x20): 0\n"
                  "trigger(0x40, 0): 0\n");
}

TEST(TestPlugin, BadOptionsReachTheHostWithTheirStagePrefix) {
    host::Plugin plugin(plugin_file);
    auto manager = plugin.create_manager();
    // One case per stage: unparsable text, a root of the wrong type, and a member of the wrong
    // type, whose prefix also carries the JSON pointer and the offending value.
    for (auto [options, prefix] :
         {std::pair{"{", "Failed to parse configuration: "}, std::pair{"[]", "Invalid configuration: "},
          std::pair{R"({"id": "0"})", "Invalid configuration: At /id of \"0\" - "}}) {
        try {
            manager->create_device(options);
            // Reaching this line means the options were accepted.
            ADD_FAILURE() << options;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith(prefix));
        }
    }
}

TEST(TestPlugin, ManagerWithoutSharedOwnerFailsAfterDestroyingTheDevice) {
    host::Plugin plugin(plugin_file);
    // No std::shared_ptr owns this manager, so shared_from_this inside create_device throws
    // std::bad_weak_ptr. The test device already exists at that point and is destroyed before the
    // exception arrives here, which is why its log line is the only one.
    auto manager = plugin.create_unowned_manager();
    LogCapture log;
    EXPECT_THROW(manager->create_device(R"({"id": 0})"), std::bad_weak_ptr);
    EXPECT_THAT(log.texts(), ElementsAre("test device destroyed"));
}

TEST(TestPlugin, DeviceDiesBeforeTheManagerItKeepsAlive) {
    host::Plugin plugin(plugin_file);
    auto manager = plugin.create_manager();
    auto device = manager->create_device(R"({"id": 0})");
    LogCapture log;
    // The device wrapper holds its own shared reference to the manager, so dropping the host's
    // pointer destroys nothing.
    manager.reset();
    EXPECT_TRUE(log.texts().empty());
    device.reset();
    // The wrapper destroys the device first and only then releases the last reference to the
    // manager.
    EXPECT_THAT(log.texts(), ElementsAre("test device destroyed", "test manager destroyed"));
}

TEST(TestPlugin, StreamOutlivesDeviceAndManagerAndReleasesTheManagerFirst) {
    host::Plugin plugin(plugin_file);
    auto manager = plugin.create_manager();
    // With "blocks": 4 exactly four data events come before Stop.
    auto device = manager->create_device(R"({"id": 0, "blocks": 4})");

    // The kept buffers carry the plug-in's deleter, so they must be freed while the library is
    // still loaded, before plugin is destroyed.
    std::vector<std::unique_ptr<unsigned char[], void (*)(unsigned char*)>> kept;
    std::vector<int> events;
    std::atomic<int> data_events{0};
    auto stream = device->start_read_stream(
        0xA0,
        [&](DataStream::Event&& event) {
            // Records the variant index: 2 is OwnedData and 0 is Stop, as basic_device_test
            // asserts.
            events.push_back(static_cast<int>(event.index()));
            if (auto* data = std::get_if<DataStream::Events::OwnedData>(&event)) {
                // Block i is filled with the byte i, so blocks 0 and 2 are kept and blocks 1 and 3
                // are freed when their events end.
                if (data->data[0] % 2 == 0) kept.push_back(std::move(data->data));  // keep every other block
                ++data_events;
            }
        },
        0);
    ASSERT_NE(stream, nullptr);
    while (data_events < 4) std::this_thread::yield();

    LogCapture log;
    manager.reset();
    device.reset();
    // The stream wrapper still holds a manager reference, so only the device is gone.
    EXPECT_THAT(log.texts(), ElementsAre("test device destroyed"));
    stream.reset();
    // The stream wrapper releases the manager before destroying the stream, whose destructor stops
    // the reader, lets it deliver Stop and logs last.
    EXPECT_THAT(log.texts(), ElementsAre("test device destroyed", "test manager destroyed", "test stream destroyed"));
    EXPECT_THAT(events, ElementsAre(2, 2, 2, 2, 0));
    ASSERT_EQ(kept.size(), 2u);
    // kept[1] is block 2, so every one of its 16 bytes, index 15 included, is 2.
    EXPECT_EQ(kept[1][15], 2);
    kept.clear();  // the plug-in's deleter, still loaded through the host
}

TEST(TestPlugin, NoStreamFromTheDeviceIsAnEmptyResult) {
    host::Plugin plugin(plugin_file);
    auto manager = plugin.create_manager();
    auto device = manager->create_device(R"({"id": 0})");
    // A stream request that yields nothing must leave behind no extra manager reference; the count
    // is compared afterwards.
    auto owners = manager.use_count();
    // The test device streams only on pipe 0xA0, so 0xA1 gives null.
    EXPECT_EQ(device->start_read_stream(
                  0xA1, [](DataStream::Event&&) {}, 0),
              nullptr);
    EXPECT_EQ(manager.use_count(), owners);
}

TEST(HostCommand, PrintsWhatTheManagerReturnsAndThrows) {
    // Runs the host executable through the shell, asking it to create device 7, which the test
    // plug-in does not have.
    auto [status, output] =
        run_command(std::string(PLIO_HOST) + " " + plugin_file.string() + " --create '{\"id\": 7}'");
    // Creation fails, so the command is expected to exit with a non-zero status.
    EXPECT_NE(status, 0);
    EXPECT_THAT(output, HasSubstr("list_devices: [{\"id\": 0}]\n"));
    // The std::out_of_range message thrown in the plug-in reaches the host's output as text.
    EXPECT_THAT(output, HasSubstr("create_device {\"id\": 7}: threw no such device\n"));
}

}  // namespace
}  // namespace plio::testing
