#include "http/http2_hpack_wire.h"

#include <algorithm>
#include <iterator>

namespace http::http2_hpack_wire {

namespace {

// Static table indexes whose name is ":path", the one field whose value
// must start with '/' to pass nghttp2's checks.
constexpr std::uint64_t kStaticPathIndexes[] = {4, 5};
// The first bits of a literal field with incremental indexing.
constexpr std::uint8_t kIncremental = 0x40;

// An HPACK integer with a `prefix_bits` prefix, read at `at`; false when it
// is cut short or larger than the decoder would take.
bool read_integer(std::string_view block, std::size_t& at, int prefix_bits, std::uint64_t& value) {
  if (at >= block.size()) return false;
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  value = byte_at(block, at++) & mask;
  if (value < mask) return true;
  for (int shift = 0; shift <= 28; shift += 7) {
    if (at >= block.size()) return false;
    std::uint8_t next = byte_at(block, at++);
    value += static_cast<std::uint64_t>(next & 0x7f) << shift;
    if (value > 0xffffffffu) return false;
    if ((next & 0x80) == 0) return true;
  }
  return false;
}

void write_integer(std::string& out, std::uint64_t value, int prefix_bits, std::uint8_t first) {
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  if (value < mask) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | mask);
  value -= mask;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A string literal without Huffman coding.
void write_string(std::string& out, std::string_view text) {
  write_integer(out, text.size(), 7, 0x00);
  out.append(text);
}

bool is_indexed(std::uint8_t first) {
  return (first & 0x80) != 0;
}

// A string literal at `at` (Huffman-coded or not, its length counts as sent);
// false when it is cut short.
bool skip_string(std::string_view block, std::size_t& at, bool& over_long) {
  std::uint64_t length = 0;
  if (!read_integer(block, at, 7, length) || length > block.size() - at) return false;
  at += length;
  over_long = length > kMaxStringBytes;
  return true;
}

}  // namespace

bool is_size_update(std::uint8_t first) {
  return (first & 0xe0) == 0x20;
}

bool is_table_addition(std::uint8_t first) {
  return (first & 0xc0) == kIncremental;
}

bool skip_representation(std::string_view block, std::size_t& at) {
  const std::uint8_t first = byte_at(block, at);
  std::uint64_t index = 0;
  if (is_indexed(first)) return read_integer(block, at, 7, index);
  if (is_size_update(first)) return read_integer(block, at, 5, index);
  bool over_long = false;
  if (!read_integer(block, at, is_table_addition(first) ? 6 : 4, index)) return false;
  if (index == 0 && !skip_string(block, at, over_long)) return false;
  return skip_string(block, at, over_long);
}

bool replace_over_long_strings(std::string_view block, std::string& out, bool& changed) {
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t start = at;
    const std::uint8_t first = byte_at(block, at);
    std::uint64_t index = 0;
    if ((first & 0x80) != 0 || (first & 0xe0) == 0x20) {
      // An indexed field or a table size update: no strings.
      if (!read_integer(block, at, (first & 0x80) != 0 ? 7 : 5, index)) return false;
      out.append(block.substr(start, at - start));
      continue;
    }
    // A literal: with incremental indexing (01), or without or never
    // indexed (0000, 0001); its name is indexed unless the index is 0.
    const bool incremental = (first & 0x40) != 0;
    if (!read_integer(block, at, incremental ? 6 : 4, index)) return false;
    const std::size_t name_start = at;
    bool name_over_long = false;
    if (index == 0 && !skip_string(block, at, name_over_long)) return false;
    const std::size_t value_start = at;
    bool value_over_long = false;
    if (!skip_string(block, at, value_over_long)) return false;
    if (!name_over_long && !value_over_long) {
      out.append(block.substr(start, at - start));
      continue;
    }

    changed = true;
    out.append(block.substr(start, name_start - start));  // kind and name index
    if (index == 0) {
      if (name_over_long) {
        out += '\x01';
        out += 'x';
      } else {
        out.append(block.substr(name_start, value_start - name_start));
      }
    }
    const bool path = std::find(std::begin(kStaticPathIndexes), std::end(kStaticPathIndexes),
                                index) != std::end(kStaticPathIndexes);
    write_integer(out, kStandInValueBytes, 7, 0x00);
    out += path ? '/' : 'x';
    out.append(kStandInValueBytes - 1, 'x');
  }
  return true;
}

void write_table_addition(std::string& out, std::string_view name, std::string_view value) {
  out += static_cast<char>(kIncremental);
  write_string(out, name);
  write_string(out, value);
}

}  // namespace http::http2_hpack_wire
