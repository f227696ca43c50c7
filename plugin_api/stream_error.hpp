#pragma once

#include "plugin_api/basic_device.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace plio::DataStream {

// Builds and delivers an Error event on a stream thread. Running out of memory must not end
// the thread: when the message cannot be had there is no event, and false says so. What the
// callback throws is the host's own and goes on to the caller.
template <typename... Args>
bool deliver_error(Callback& callback, fmt::format_string<Args...> format, Args&&... args) {
    Events::Error error;
    try {
        error.message = fmt::format(format, std::forward<Args>(args)...);
    } catch (const std::exception&) {
        return false;
    }
    callback(std::move(error));
    return true;
}

}  // namespace plio::DataStream
