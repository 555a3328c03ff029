// HPACK field blocks as bytes: reading past field representations, and
// writing the few the header guard (http2_header_guard.h) puts in a block
// in place of others. Decoding a block is left to nghttp2's decoder; this
// only knows the representations' shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::http2_hpack_wire {

// The dynamic table's size: the server never raises it above the
// protocol's default.
inline constexpr std::size_t kTableBytes = 4096;
// The static table's entries; the dynamic table's follow, newest first.
inline constexpr std::size_t kStaticEntries = 61;
// The longest string literal nghttp2's decoder takes (its NGHTTP2_HD_MAX_NV).
inline constexpr std::size_t kMaxStringBytes = 65536;
// The value of a stand-in field. An entry with a value this long can never
// be stored in a table of kTableBytes: adding it empties the table.
inline constexpr std::size_t kStandInValueBytes = kTableBytes;

inline std::uint8_t byte_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(text[at]);
}

// The kind of field representation that starts with `first`.
bool is_size_update(std::uint8_t first);
bool is_table_addition(std::uint8_t first);

// Moves `at` past the representation that starts there; false when it is
// cut short.
bool skip_representation(std::string_view block, std::size_t& at);

// Copies the field representations of `block` to `out`, each one with a
// string longer than kMaxStringBytes replaced by a stand-in of the same
// kind: a name of one byte, a value of kStandInValueBytes. The decoder
// takes the stand-in, and it leaves the dynamic table as the original
// would have (an entry that large never fits the table). False when the
// block is not well formed; `changed` tells whether any field was replaced.
bool replace_over_long_strings(std::string_view block, std::string& out, bool& changed);

// Appends a literal field with incremental indexing and a literal name:
// how the guard adds an entry to the session's dynamic table.
void write_table_addition(std::string& out, std::string_view name, std::string_view value);

}  // namespace http::http2_hpack_wire
