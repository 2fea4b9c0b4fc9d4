// Quoting of texts for messages: a value shown between double quotes with escapes.
#pragma once

#include <string>
#include <string_view>

namespace tavox::core::quote {

// "a\"b" style: backslash, quote and control characters escaped (C0, DEL, the
// C1 controls and the line and paragraph separators: nothing that ends a
// line or starts a terminal's escape is left as it is); bytes that are not
// UTF-8 are shown as \xNN, so any input gives printable, unambiguous text.
std::string quote(std::string_view text);

// The control characters of `text` escaped as `quote` escapes them, without
// quotes around (a quote or a backslash stays as it is): for a text that
// ends a line (a reason, which may hold values it quoted itself), so that
// it cannot break the line or drive a terminal.
std::string escape(std::string_view text);

// The text as it is when it reads as one plain word (printable ASCII, no
// blank, quote or backslash), else quoted: for a name or an address in a
// line, so that an ordinary one reads as it is and no other one can pass
// for more of the line.
std::string token(std::string_view text);

// Cuts text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit);

}  // namespace tavox::core::quote
