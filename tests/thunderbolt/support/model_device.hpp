#pragma once

#include "platform/card/private_dev_gtest.hpp"
#include "platform/card/register_model.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/thunderbolt/support/model_card.hpp"
#include "thunderbolt/kest_device.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plio::testing {

// Card 0 as a ModelCard running the current rhd firmware, the test clock at its start, and
// every log line captured.
class ModelDeviceTest : public card::testing::PrivateDevTest {
protected:
    using Access = RegisterModel::Access;

    void SetUp() override {
        PrivateDevTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fake_clock::reset();
        card.emplace();
        card->show_current("rhd");
    }

    std::unique_ptr<KestDevice> open_device(bool skip_init = true) {
        return std::make_unique<KestDevice>(card->id(), skip_init);
    }

    std::vector<Access> writes() const {
        std::vector<Access> found;
        for (const auto& access : card->model.log())
            if (access.kind == RegisterModel::Kind::write) found.push_back(access);
        return found;
    }

    // How many captured lines have this text.
    std::size_t count(const std::string& text) const {
        const auto texts = log.texts();
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }

    // Forgets what the log and the model's log hold so far.
    void forget() {
        card->model.clear_log();
        log.clear();
    }

    LogCapture log;
    std::optional<ModelCard> card;
};

}  // namespace plio::testing
