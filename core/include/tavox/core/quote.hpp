// Quoting of texts for messages: a value shown between double quotes with escapes.
#pragma once

#include <string>
#include <string_view>

namespace tavox::core::quote {

// "a\"b" style: backslash, quote and control bytes escaped; bytes that are not
// UTF-8 are shown as \xNN, so any input gives printable, unambiguous text.
std::string quote(std::string_view text);

// Cuts text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit);

}  // namespace tavox::core::quote
