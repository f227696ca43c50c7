#include "plugin_api/json_escape.hpp"

namespace plio {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void append_code(std::string& out, unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\u00";
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

// Length of the well-formed UTF-8 sequence of two or more bytes at the front of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
    // Reading past the end gives 0, which fails every range check, so a sequence cut off by the
    // end of the text is rejected.
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // For example, ED A0 80 (a surrogate) fails here, since 0xA0 is above 0x9F.
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!continuation(byte(i))) return 0;
    return length;
}

}  // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
        }
        if (c < 0x20) {
            append_code(out, c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (auto length = utf8_sequence(text.substr(i)); length > 0) {
            out += text.substr(i, length);
            // The loop's ++i covers the last byte: for C3 A9, i moves by 1 here and by 1 more in
            // the loop.
            i += length - 1;
        } else {
            append_code(out, c);
        }
    }
    return out;
}

}  // namespace plio
