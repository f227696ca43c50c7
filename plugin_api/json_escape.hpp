#pragma once

#include <string>
#include <string_view>

namespace plio {

// `text` made fit to stand between the quotes of a JSON string: quote, backslash and control
// characters escaped, and every byte that is not part of well-formed UTF-8 written as the
// character of that code (\u0080-\u00FF), so that the result is always valid JSON. Printable
// ASCII and well-formed UTF-8 come out unchanged.
std::string json_escape(std::string_view text);

}  // namespace plio
