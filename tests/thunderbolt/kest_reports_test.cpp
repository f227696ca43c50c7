/*
 * Tests device_status and device_info, which build JSON text replies from registers read through
 * the handler of a RegisterModel. The model stores register values, takes the status text at 0 and
 * the packed information block at 0x1800, and logs every access. The tests can therefore check
 * both the exact reply and which registers were read, in what order. legacy_firmware sets 0x208,
 * 0x008 and 0x1600 so that both functions take another path with its own reply. Replies are
 * compared byte for byte and parsed with nlohmann::json to show they stay JSON whatever text the
 * card holds.
 */
#include "thunderbolt/kest_reports.hpp"

#include "platform/card/register_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ostream>

#include <random>
#include <stdexcept>

namespace plio {
namespace {

using testing::RegisterModel;
using Access = RegisterModel::Access;
using ::testing::ElementsAreArray;

constexpr std::uint32_t expander = 0x1008;

class Reports : public ::testing::Test {
protected:
    // Scans the whole access log, so a read anywhere in the sequence counts.
    bool was_read(std::uint32_t offset) const {
        for (auto& a : model.log())
            if (a.kind == RegisterModel::Kind::read && a.offset == offset) return true;
        return false;
    }
    // Puts values at 0x208, 0x008 and 0x1600 that lead both reports down their legacy path; the
    // expected replies below are the texts those values give.
    void legacy_firmware() {
        model.set(0x208, 0x4E500A51);
        model.set(0x008, 15u << 27 | 4u << 23 | 24u << 17 | 9u << 12 | 30u << 6 | 5u);
        model.set(0x1600, 0xABCD);
    }

    RegisterModel model;
    // Declared after `model`, so the handler reference is taken from a model that is already
    // built.
    xdma::handler& device = model.device();
};

// Status reply.

TEST_F(Reports, StatusOfTheExampleText) {
    // Version takes only the first word of the Git line ("4f2c9e1"), and Mode comes from Target.
    // The Date line after the empty line is not read, so Date repeats Build.
    model.load_text(0, "Build: 2025-08-01 10:00:00\nGit: 4f2c9e1 - modified\nTarget: rhd\nAPI: 2\n\nDate: ignored\n");
    auto status = device_status(device);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status,
              R"({"Version": "4f2c9e1","Build": "2025-08-01 10:00:00","Date": "2025-08-01 10:00:00","Mode": "rhd",)"
              R"("API": "2","Expander": false,"Capabilities": {"Device Timestamp": ["Internal", "SyncLink"] }})");
    // The last access is the read of the expander register, which holds 0 here and gives
    // "Expander": false.
    EXPECT_EQ(model.log().back(), Access::read(expander, 0));
}

// One status case: the status text, the value at 0x1008, the exact reply, and whether 0x1008 is
// read.
struct StatusCase {
    const char* name;
    std::string text;
    std::uint32_t expander_register;
    std::string reply;
    bool reads_expander;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusReply : public Reports, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReply, FollowsTheTemplate) {
    auto& c = GetParam();
    model.load_text(0, c.text);
    model.set(expander, c.expander_register);
    auto status = device_status(device);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.reply);
    EXPECT_EQ(was_read(expander), c.reads_expander);
}

// In these cases 0x1008 is read unless API is absent (shown as "0") or exactly "0". Expander is
// true only when the low byte is 0x81: 0x181 gives true, 0x80 and 0x8100 give false. A missing
// Build shows as "", and a missing Date repeats Build.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusReply,
    ::testing::Values(
        StatusCase{"NoCapabilities", "Target: rhs\nGit: 1\nBuild: 2020", 0x81,
                   R"({"Version": "1","Build": "2020","Date": "2020","Mode": "rhs","API": "0","Expander": false,)"
                   R"("Capabilities": {"Device Timestamp": [] }})",
                   false},
        StatusCase{"InternalOnly", "Target: rhd\nVersion: 2\nBuild: 2025-09-01", 0,
                   R"({"Version": "2","Build": "2025-09-01","Date": "2025-09-01","Mode": "rhd","API": "0",)"
                   R"("Expander": false,"Capabilities": {"Device Timestamp": ["Internal"] }})",
                   false},
        StatusCase{"SyncLinkOnlyAndExpander", "Target: rhd\nVersion: 2\nAPI: 1\nDate: d", 0x181,
                   R"({"Version": "2","Build": "","Date": "d","Mode": "rhd","API": "1","Expander": true,)"
                   R"("Capabilities": {"Device Timestamp": ["SyncLink"] }})",
                   true},
        StatusCase{"ApiTwoZeros", "Target: rhd\nVersion: 2\nAPI: 00", 0x81,
                   R"({"Version": "2","Build": "","Date": "","Mode": "rhd","API": "00","Expander": true,)"
                   R"("Capabilities": {"Device Timestamp": ["SyncLink"] }})",
                   true},
        StatusCase{"ApiZeroNeverReadsExpander", "Target: rhd\nVersion: 2\nAPI: 0", 0x81,
                   R"({"Version": "2","Build": "","Date": "","Mode": "rhd","API": "0","Expander": false,)"
                   R"("Capabilities": {"Device Timestamp": ["SyncLink"] }})",
                   false},
        StatusCase{"ExpanderBit7Only", "Target: rhd\nVersion: 2\nAPI: 1", 0x80,
                   R"({"Version": "2","Build": "","Date": "","Mode": "rhd","API": "1","Expander": false,)"
                   R"("Capabilities": {"Device Timestamp": ["SyncLink"] }})",
                   true},
        StatusCase{"ExpanderCodeInHigherByte", "Target: rhd\nVersion: 2\nAPI: 1", 0x8100,
                   R"({"Version": "2","Build": "","Date": "","Mode": "rhd","API": "1","Expander": false,)"
                   R"("Capabilities": {"Device Timestamp": ["SyncLink"] }})",
                   true}),
    [](auto& info) { return info.param.name; });

TEST_F(Reports, StatusWithoutVersionIsIncomplete) {
    model.load_text(0, "Build: 2025-08-01\nTarget: rhd\nAPI: 2\nDate: 2025-08-01\n");
    // Without a Git or Version line the reply is an error, even though all the other lines are
    // there.
    EXPECT_EQ(device_status(device), std::unexpected<std::string>("Incomplete status information"));
}

TEST_F(Reports, StatusThatCannotBeReadFails) {
    model.load_text(0, "Build: 2025-08-01\nGit: 1\n");
    // Without a Target line the status cannot be read at all, and the expander is never read.
    EXPECT_EQ(device_status(device), std::unexpected<std::string>("Failed to read status"));
    EXPECT_FALSE(was_read(expander));
}

TEST_F(Reports, StatusOfTheLegacyFirmware) {
    legacy_firmware();
    model.set(expander, 0x81);
    EXPECT_EQ(device_status(device),
              R"({"Version": "2024-04-15 09:30:05","Build": "2024-04-15 09:30:05","Date": "2024-04-15 09:30:05",)"
              R"("Mode": "np","API": "0","Expander": false,"Capabilities": {"Device Timestamp": [] }})");
    // The legacy path never reads the expander, so the 0x81 set above cannot turn "Expander" true.
    EXPECT_FALSE(was_read(expander));
}

// Texts of the card are escaped, so that the reply stays JSON whatever they hold.
TEST_F(Reports, StatusTextsAreEscaped) {
    model.load_text(0, "Target: rhd\r\nGit: a\\b\nBuild: 2025\"x\nAPI: \xE9\nDate: \xC2\xB5s\x01\n");
    auto status = device_status(device);
    ASSERT_TRUE(status);
    EXPECT_THAT(*status, ::testing::HasSubstr(R"("Build": "2025\"x")"));
    EXPECT_THAT(*status, ::testing::HasSubstr("\"Date\": \"\xC2\xB5s\\u0001\""));
    auto json = nlohmann::json::parse(*status);
    EXPECT_EQ(json["Build"], "2025\"x");
    EXPECT_EQ(json["Version"], "a\\b");
    EXPECT_EQ(json["Mode"], "rhd\r");
    EXPECT_EQ(json["API"], "\xC3\xA9");  // a lone byte reads as the character of its code
    EXPECT_EQ(json["Date"], "\xC2\xB5s\x01");
}

TEST_F(Reports, StatusOfRandomTextsIsAlwaysJson) {
    const std::vector<std::string> pieces = {"Target: ", "Git: ", "Build: ", "API: ", "Date: ", "\n",
                                             "\"",       "\\",    "\x80",    "\xC3",  "\xA9",   "\xF0\x9F\x98\x80",
                                             "\x7F",     "\x1F",  "\t"};
    // A fixed seed makes the 500 random texts the same on every run.
    std::mt19937 random(1008);
    for (int round = 0; round < 500; ++round) {
        std::string text = "Target: rhd\nGit: 1\n";
        while (text.size() < 255) {
            if (random() % 3 == 0)
                text += static_cast<char>(random() % 255 + 1);
            else
                text += pieces[random() % pieces.size()];
        }
        // The last piece can overshoot, so the text is cut back to 255 bytes.
        text.resize(255);
        model.load_text(0, text);
        auto status = device_status(device);
        // Texts that cannot be read as a status are skipped; only replies that succeed must parse
        // as JSON.
        if (!status) continue;
        EXPECT_NO_THROW(nlohmann::json::parse(*status)) << *status;
    }
}

// Information reply.

class InfoBlock : public Reports {
protected:
    // Information block from its bytes; the rest of the 128 bytes 0.
    void load_block(std::vector<unsigned char> bytes) {
        // The block is 128 bytes, that is 32 words from 0x1800 to 0x187C; missing bytes are 0.
        bytes.resize(128, 0);
        model.load_packed(0x1800, bytes);
    }
    void load_vendor(std::string_view vendor) {
        std::vector<unsigned char> bytes(vendor.begin(), vendor.end());
        load_block(bytes);
    }
};

// Bytes 0–7, 8–15 and 16–23 hold the vendor, flash and model texts, and bytes 24–27 the serial,
// 0x2A. The RHD word 2 shows as 2 * 128 = 256, the RHS word 2 as 2 * 16 = 32, and NP as stored.
// The ID joins the words at 0x1C00 and 0x1C04 as eight hex digits each.
TEST_F(InfoBlock, InformationOfTheExampleBlock) {
    load_block({'V', 'e', 'n', 'd', 0,    0, 0, 0, 'Q', '1', '2', '8', 0, 0, 0, 0, 'V', 'a', 's', 'k',
                0,   0,   0,   0,   0x2A, 0, 0, 0, 2,   0,   0,   0,   2, 0, 0, 0, 0,   0,   0,   0});
    model.set(0x1C00, 1);
    model.set(0x1C04, 0x2A);
    auto info = device_info(device);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info,
              R"({"FPGA Vender": "Vend","Flash Memory": "Q128","PLIO Model": "Vask","Serial Number": "0000002A",)"
              R"("RHD": 256,"RHS": 32,"NP": 0,"ID": "000000010000002A" })");
}

TEST_F(InfoBlock, ReadsTheBlockInOrderThenTheDeviceId) {
    device_info(device);
    // 0x208 is read first, then all 32 block words in ascending order, then the two ID words.
    std::vector<Access> expected{Access::read(0x208, 0)};
    for (std::uint32_t offset = 0x1800; offset <= 0x187C; offset += 4) expected.push_back(Access::read(offset, 0));
    expected.push_back(Access::read(0x1C00, 0));
    expected.push_back(Access::read(0x1C04, 0));
    EXPECT_THAT(model.log(), ElementsAreArray(expected));
}

TEST_F(InfoBlock, AllZeroBlock) {
    model.set(0x1C00, 0x89ABCDEF);
    model.set(0x1C04, 0x01234567);
    // With the block all 0 the texts are empty and the counts 0, but the ID still comes from its
    // two words, in upper-case hex.
    EXPECT_EQ(device_info(device),
              R"({"FPGA Vender": "","Flash Memory": "","PLIO Model": "","Serial Number": "00000000",)"
              R"("RHD": 0,"RHS": 0,"NP": 0,"ID": "89ABCDEF01234567" })");
}

TEST_F(InfoBlock, CountsWrapAtThirtyTwoBits) {
    model.set(0x1818, 0xFFFFFFFF);
    model.set(0x181C, 1u << 25);
    model.set(0x1820, 1u << 28);
    model.set(0x1824, 0xFFFFFFFF);
    // The products wrap at 32 bits: (1 << 25) * 128 and (1 << 28) * 16 are both 2^32 and show as
    // 0, while NP is not scaled and shows 4294967295.
    EXPECT_EQ(device_info(device),
              R"({"FPGA Vender": "","Flash Memory": "","PLIO Model": "","Serial Number": "FFFFFFFF",)"
              R"("RHD": 0,"RHS": 0,"NP": 4294967295,"ID": "0000000000000000" })");
    model.set(0x181C, 0x01FFFFFF);
    model.set(0x1820, 0x0FFFFFFF);
    // 0x01FFFFFF * 128 = 2^32 − 128 = 4294967168, and 0x0FFFFFFF * 16 = 2^32 − 16 = 4294967280.
    EXPECT_THAT(device_info(device).value(), ::testing::HasSubstr(R"("RHD": 4294967168,"RHS": 4294967280,)"));
}

// One vendor case: the raw bytes, the text as the reply shows it, and whether the reply becomes an
// error.
struct VendorCase {
    const char* name;
    std::string bytes;
    std::string vendor;  // the text as the reply shows it
    bool error;
};

void PrintTo(const VendorCase& c, std::ostream* out) { *out << c.name; }

class VendorText : public InfoBlock, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorText, FollowsTheTextFieldRule) {
    auto& c = GetParam();
    load_vendor(c.bytes);
    model.set(0x1C04, 7);
    auto info = device_info(device);
    ASSERT_EQ(info.has_value(), !c.error);
    if (c.error) {
        // When the cleaned vendor text contains "Invalid" (with that case), the reply is replaced
        // by an Error object carrying the text and the ID.
        EXPECT_EQ(info.error(), R"({"Error": ")" + c.vendor + R"(","ID": "0000000000000007" })");
        EXPECT_EQ(nlohmann::json::parse(info.error())["Error"], nlohmann::json::parse('"' + c.vendor + '"'));
    } else {
        EXPECT_THAT(*info, ::testing::StartsWith(R"({"FPGA Vender": ")" + c.vendor + R"(","Flash Memory": "",)"));
        EXPECT_NO_THROW(nlohmann::json::parse(*info));
    }
}

// The text rule: at most eight bytes, ending at a NUL, with bytes below space and bytes of 0x80
// and above skipped, and quote and backslash escaped. Skipping happens before the "Invalid" check,
// so "Inv\x01alid" is an error as well.
INSTANTIATE_TEST_SUITE_P(Info, VendorText,
                         ::testing::Values(VendorCase{"Plain", "Xilinx", "Xilinx", false},
                                           VendorCase{"InvalidEndedByNul", std::string("Invalid\0", 8), "Invalid",
                                                      true},
                                           VendorCase{"InvalidFillingAllEightBytes", "XInvalid", "XInvalid", true},
                                           VendorCase{"LowerCaseInvalid", "invalid", "invalid", false},
                                           VendorCase{"InvalidJoinedAcrossControlByte",
                                                      "Inv\x01"
                                                      "alid",
                                                      "Invalid", true},
                                           VendorCase{"ControlBytesSkippedNulEnds",
                                                      std::string("\x01"
                                                                  "A\x02"
                                                                  "B\0D",
                                                                  6),
                                                      "AB", false},
                                           VendorCase{"HighBytesSkipped", "\xE9t\xFF\x80", "t", false},
                                           VendorCase{"OnlyEightBytesCount", "ABCDEFGH", "ABCDEFGH", false},
                                           VendorCase{"QuoteEscaped", "V\"x\\", R"(V\"x\\)", false},
                                           VendorCase{"QuoteEscapedInError", "Invalid\"", R"(Invalid\")", true}),
                         [](auto& info) { return info.param.name; });

TEST_F(InfoBlock, FieldsEndAtTheirOwnEightBytes) {
    load_block({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'f', 'l', 'a', 's',
                'h', '1', '2', '3', 'E', 'k', 'o', ' ', '2', 0,   'z', 'z'});
    // "Eko 2" ends at its NUL, and the "zz" after it in the same eight bytes is ignored; the
    // vendor and flash fields use all eight of their bytes without running into each other.
    auto info = device_info(device);
    ASSERT_TRUE(info);
    EXPECT_THAT(*info, ::testing::StartsWith(
                           R"({"FPGA Vender": "ABCDEFGH","Flash Memory": "flash123","PLIO Model": "Eko 2",)"));
}

TEST_F(InfoBlock, FailureWhileReadingBecomesTheErrorText) {
    model.on_read(0x1810, []() -> std::uint32_t { throw std::runtime_error("bus fault"); });
    // An exception thrown while the block is read becomes the error text rather than escaping the
    // call.
    EXPECT_EQ(device_info(device), std::unexpected<std::string>("bus fault"));
}

TEST_F(Reports, InformationOfTheLegacyFirmware) {
    legacy_firmware();
    model.set(0x1800, 'V');
    // The legacy reply has only four members and reads only 0x208, 0x008 and 0x1600; the 'V'
    // placed at 0x1800 is never read.
    EXPECT_EQ(device_info(device), R"({"PLIO Model": "Eko 2","Serial Number": "0000ABCD","RHD": 10,"NP": 5 })");
    EXPECT_THAT(model.log(), ElementsAreArray({Access::read(0x208, 0x4E500A51), Access::read(0x008, model.get(0x008)),
                                               Access::read(0x1600, 0xABCD)}));
}

TEST_F(Reports, FailureOnTheLegacyPathReachesTheCaller) {
    legacy_firmware();
    model.on_read(0x1600, []() -> std::uint32_t { throw std::runtime_error("bus fault"); });
    // Unlike the block path, the legacy path lets a read failure propagate to the caller as an
    // exception.
    EXPECT_THROW(device_info(device), std::runtime_error);
}

}  // namespace
}  // namespace plio
