// Text made safe for a log line: what a client or a child chose is shown
// as it is where that is harmless, and as an escape where a reader's
// terminal or viewer would act on it instead of showing it.
//
// Escaped: control characters (C0, DEL and the C1 range U+0080-U+009F,
// whose U+009B some terminals take for the start of an escape sequence)
// as \n, \r, \t or \xNN / \u00NN; bytes that are not UTF-8 as \xNN; the
// line and paragraph separators U+2028 and U+2029, which some viewers
// break lines at; and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), which reorder how the rest of a line
// reads, as \uXXXX. Backslashes stay as they are, so Windows paths read as
// they are written. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Appends the first character of `text` (not empty) to `out`, escaped
// where needed; returns how many bytes of `text` it took.
std::size_t append_escaped_character(std::string_view text, std::string& out);

// `text` made safe for one log line: escaped as above, and cut to its
// first 256 bytes with "..." after it.
std::string loggable(std::string_view text);

}  // namespace base
