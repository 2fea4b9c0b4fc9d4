#include "tavox/core/quote.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tavox/core/schema/msgpack.hpp"

namespace tavox::core::quote {

namespace {

// The code point of a valid UTF-8 sequence of two or three bytes.
char32_t decoded(std::string_view s) {
    auto b = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(s[i])); };
    if (s.size() == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
    if (s.size() == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    return 0;
}

// C1 controls (CSI among them) and the line and paragraph separators: valid
// UTF-8 that a terminal or a log reader may take for a control or a line end.
bool controls(char32_t c) { return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// Quoted, the quote and the backslash are escaped too, so that the value
// ends where its closing quote stands.
void escaped(std::string& out, std::string_view text, bool quoted) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Keep a whole valid UTF-8 sequence; show a stray byte as \xNN.
            std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            auto sequence = i + len <= text.size() ? text.substr(i, len) : std::string_view();
            if (!sequence.empty() && schema::msgpack::is_utf8(sequence)) {
                if (auto point = decoded(sequence); controls(point)) out += fmt::format("\\u{:04x}", unsigned(point));
                else out.append(sequence);
                i += len;
            } else {
                out += fmt::format("\\x{:02x}", c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += quoted ? "\\\"" : "\""; break;
            case '\\': out += quoted ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out.push_back(char(c));
                }
        }
        ++i;
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    escaped(out, text, true);
    out.push_back('"');
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escaped(out, text, false);
    return out;
}

std::string token(std::string_view text) {
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > ' ' && c < 0x7f && c != '"' && c != '\\';
    });
    return plain ? std::string(text) : quote(text);
}

std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Step back over continuation bytes so no sequence is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace tavox::core::quote
