#include "http/http2_header_guard.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "http/http_message.h"

namespace http {

namespace {

constexpr std::size_t kFrameHeaderBytes = 9;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;
constexpr std::size_t kPriorityBytes = 5;

// The longest string literal nghttp2's decoder takes (its NGHTTP2_HD_MAX_NV).
constexpr std::size_t kMaxStringBytes = 65536;
// The value of a stand-in field. The server never raises the HPACK table
// above the protocol's 4096 bytes, so an entry with a value this long can
// never be stored: adding it empties the table, as the over-long original
// would have.
constexpr std::size_t kStandInValueBytes = 4096;
// Static table indexes whose name is ":path", the one field whose value
// must start with '/' to pass nghttp2's checks.
constexpr std::uint64_t kStaticPathIndexes[] = {4, 5};
// A block spread over more frames than this is left to the session (which
// by default refuses more than 8 CONTINUATION frames anyway).
constexpr std::size_t kMaxHeldFrames = 16;
// The static table's entries; the dynamic table's follow, newest first.
constexpr std::size_t kStaticEntries = 61;
// The most entries the dynamic table can hold: 4096 bytes, 32 at least each.
constexpr std::size_t kMaxDynamicEntries = 4096 / kHeaderFieldOverhead;
// A field with incremental indexing whose entry is larger than any table:
// adding it empties the table (value as kStandInValueBytes).
constexpr std::uint8_t kIncremental = 0x40;

std::uint8_t byte_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(text[at]);
}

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

// A literal field with incremental indexing and a literal name: how the
// guard adds an entry to the session's dynamic table.
void write_table_addition(std::string& out, std::string_view name, std::string_view value) {
  out += static_cast<char>(kIncremental);
  write_string(out, name);
  write_string(out, value);
}

// The kind of field representation that starts with `first`.
bool is_indexed(std::uint8_t first) {
  return (first & 0x80) != 0;
}
bool is_size_update(std::uint8_t first) {
  return (first & 0xe0) == 0x20;
}
bool is_table_addition(std::uint8_t first) {
  return (first & 0xc0) == kIncremental;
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

// Moves `at` past the representation that starts there; false when it is
// cut short.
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

// Copies the field representations of `block` to `out`, each one with an
// over-long string replaced by a stand-in of the same kind (see the header).
// False when the block is not well formed; `changed` tells whether any field
// was replaced.
bool rewrite_fields(std::string_view block, std::string& out, bool& changed) {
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

void write_frame_header(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                        std::int32_t stream) {
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  const auto id = static_cast<std::uint32_t>(stream);
  out += static_cast<char>((id >> 24) & 0x7f);
  out += static_cast<char>((id >> 16) & 0xff);
  out += static_cast<char>((id >> 8) & 0xff);
  out += static_cast<char>(id & 0xff);
}

struct FrameHeader {
  std::size_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::int32_t stream;
};

FrameHeader parse_frame_header(std::string_view bytes) {
  FrameHeader header{};
  header.length = static_cast<std::size_t>(byte_at(bytes, 0)) << 16 |
                  static_cast<std::size_t>(byte_at(bytes, 1)) << 8 | byte_at(bytes, 2);
  header.type = byte_at(bytes, 3);
  header.flags = byte_at(bytes, 4);
  header.stream = static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(byte_at(bytes, 5)) & 0x7f) << 24 |
      static_cast<std::uint32_t>(byte_at(bytes, 6)) << 16 |
      static_cast<std::uint32_t>(byte_at(bytes, 7)) << 8 | byte_at(bytes, 8));
  return header;
}

// `fields` as a HEADERS frame (with the original's priority and
// END_STREAM) and as many CONTINUATION frames as it takes.
void write_block(std::string& out, std::string_view fields, std::string_view priority,
                 std::uint8_t headers_flags, std::int32_t stream, std::size_t max_frame_size) {
  std::string_view left = fields;
  std::string_view piece = left.substr(0, max_frame_size - priority.size());
  left.remove_prefix(piece.size());
  std::uint8_t flags = headers_flags & (kEndStream | kPriority);
  if (left.empty()) flags |= kEndHeaders;
  write_frame_header(out, priority.size() + piece.size(), kHeaders, flags, stream);
  out += priority;
  out += piece;
  while (!left.empty()) {
    piece = left.substr(0, max_frame_size);
    left.remove_prefix(piece.size());
    write_frame_header(out, piece.size(), kContinuation, left.empty() ? kEndHeaders : 0, stream);
    out += piece;
  }
}

}  // namespace

void Http2HeaderGuard::InflaterDeleter::operator()(nghttp2_hd_inflater* inflater) const {
  nghttp2_hd_inflate_del(inflater);
}

Http2HeaderGuard::Http2HeaderGuard(std::size_t max_frame_size) : max_frame_size_(max_frame_size) {
  nghttp2_hd_inflater* decoder = nullptr;
  // Without memory for a decoder the blocks are passed on unchecked, as
  // for a connection whose blocks could not be decoded.
  if (nghttp2_hd_inflate_new(&decoder) == 0) decoder_.reset(decoder);
}

Http2HeaderGuard::~Http2HeaderGuard() = default;

void Http2HeaderGuard::feed(std::string_view in, std::string& out,
                            std::vector<Decision>& decisions) {
  std::size_t at = 0;
  for (;;) {
    if (state_ != State::kFrameHeader && payload_left_ == 0) {
      // The current frame is complete.
      if (state_ == State::kBlockPayload && block_ends_) finish_block(out, decisions);
      state_ = State::kFrameHeader;
    }
    if (at == in.size()) return;
    const std::size_t available = in.size() - at;
    std::size_t take = 0;
    switch (state_) {
      case State::kFrameHeader:
        take = std::min(kFrameHeaderBytes - header_.size(), available);
        header_.append(in.substr(at, take));
        break;
      case State::kPassPayload:
        take = std::min(payload_left_, available);
        out.append(in.substr(at, take));
        payload_left_ -= take;
        break;
      case State::kBlockPayload:
        take = std::min(payload_left_, available);
        block_.append(in.substr(at, take));
        payload_left_ -= take;
        break;
    }
    at += take;
    // Every byte received earns the connection decoding, up to the
    // allowance; a block's own bytes count before it is checked.
    allowance_ = std::min(kDecodeAllowance, allowance_ + take * kDecodedBytesPerByte);
    if (state_ == State::kFrameHeader && header_.size() == kFrameHeaderBytes) {
      on_frame_header(out);
      header_.clear();
    }
  }
}

void Http2HeaderGuard::on_frame_header(std::string& out) {
  const FrameHeader frame = parse_frame_header(header_);
  payload_left_ = frame.length;
  block_ends_ = (frame.flags & kEndHeaders) != 0;
  const bool fits = frame.length <= max_frame_size_;
  if (!block_.empty()) {
    const bool continues = frame.type == kContinuation && frame.stream == block_stream_;
    if (continues && fits &&
        block_.size() + kFrameHeaderBytes + frame.length <=
            kMaxHeldFrames * (kFrameHeaderBytes + max_frame_size_)) {
      block_ += header_;
      state_ = State::kBlockPayload;
      return;
    }
    give_up_block(out);
  }
  if (frame.type == kHeaders && frame.stream != 0 && fits) {
    block_ = header_;
    block_stream_ = frame.stream;
    state_ = State::kBlockPayload;
    return;
  }
  out += header_;
  state_ = State::kPassPayload;
}

void Http2HeaderGuard::give_up_block(std::string& out) {
  out += block_;
  block_.clear();
}

void Http2HeaderGuard::finish_block(std::string& out, std::vector<Decision>& decisions) {
  // The block's fragments, without the HEADERS frame's padding and priority.
  std::string fragments;
  std::string_view priority;
  std::uint8_t headers_flags = 0;
  std::string_view held = block_;
  for (bool first = true; !held.empty(); first = false) {
    const FrameHeader frame = parse_frame_header(held);
    std::string_view payload = held.substr(kFrameHeaderBytes, frame.length);
    held.remove_prefix(kFrameHeaderBytes + frame.length);
    if (first) {
      headers_flags = frame.flags;
      std::size_t padding = 0;
      if ((frame.flags & kPadded) != 0) {
        if (payload.empty()) return give_up_block(out);
        padding = byte_at(payload, 0);
        payload.remove_prefix(1);
      }
      if ((frame.flags & kPriority) != 0) {
        if (payload.size() < kPriorityBytes) return give_up_block(out);
        priority = payload.substr(0, kPriorityBytes);
        payload.remove_prefix(kPriorityBytes);
      }
      if (padding > payload.size()) return give_up_block(out);
      payload.remove_suffix(padding);
    }
    fragments.append(payload);
  }

  // Over-long strings first: the decoders take the block only without them.
  std::string rewritten;
  bool changed = false;
  std::string_view fields = fragments;
  if (rewrite_fields(fragments, rewritten, changed) && changed) fields = rewritten;

  std::string kept;
  const Fate fate = decoder_ ? check_fields(fields, kept) : Fate::kUndecodable;
  if (fate == Fate::kUndecodable) decoder_.reset();
  if (fate == Fate::kTooLarge || fate == Fate::kRefused) {
    decisions.push_back(
        {block_stream_, fate == Fate::kRefused ? Verdict::kRefused : Verdict::kTooLarge});
    write_block(out, kept, priority, headers_flags, block_stream_, max_frame_size_);
  } else if (changed) {
    decisions.push_back({block_stream_, Verdict::kTooLarge});
    write_block(out, fields, priority, headers_flags, block_stream_, max_frame_size_);
  } else {
    give_up_block(out);  // as it came
  }
  block_.clear();
}

// Decodes `fields` with the guard's decoder while the head stays within
// the limit and the connection's allowance, then reads only the table
// additions of the rest (see the header). For a block cut short, `kept` is
// what the session gets instead.
auto Http2HeaderGuard::check_fields(std::string_view fields, std::string& kept) -> Fate {
  nghttp2_hd_inflater* decoder = decoder_.get();
  const auto* data = reinterpret_cast<const std::uint8_t*>(fields.data());
  // Table size updates may only open a block; they stay with it whatever
  // is cut.
  std::size_t opening = 0;
  while (opening < fields.size() && is_size_update(byte_at(fields, opening))) {
    if (!skip_representation(fields, opening)) break;
  }

  Fate fate = Fate::kPassed;
  std::size_t at = 0;
  std::size_t decoded = 0;
  std::size_t fields_counted = 0;  // other than pseudo-header fields
  std::size_t keep_end = fields.size();
  // The table additions (where they are in `fields`) of the latest fields,
  // as many as the table could hold and one more, and how many there were
  // in all and before keep_end.
  std::deque<std::pair<std::size_t, std::size_t>> additions;
  std::size_t additions_seen = 0;
  std::size_t additions_kept = 0;
  const auto note_addition = [&](std::size_t begin, std::size_t end) {
    additions.emplace_back(begin, end);
    if (additions.size() > kMaxDynamicEntries + 1) additions.pop_front();
    ++additions_seen;
  };

  while (at < fields.size() && fate == Fate::kPassed) {
    nghttp2_nv field{};
    int flags = 0;
    const ssize_t used =
        nghttp2_hd_inflate_hd2(decoder, &field, &flags, data + at, fields.size() - at, 1);
    if (used < 0) return Fate::kUndecodable;
    const std::size_t begin = std::max(at, opening);
    at += static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
    if (is_table_addition(byte_at(fields, begin))) note_addition(begin, at);
    const std::size_t size = field.namelen + field.valuelen + kHeaderFieldOverhead;
    const bool pseudo = field.namelen > 0 && field.name[0] == ':';
    if (decoded + size > kMaxHeadBytes || (!pseudo && fields_counted == kMaxHeaderFields)) {
      fate = Fate::kTooLarge;
      keep_end = begin;
    } else if (decoded + size > allowance_) {
      fate = Fate::kRefused;
      keep_end = opening;  // the session reads no field of a refused stream
      additions_kept = 0;
    } else {
      decoded += size;
      fields_counted += pseudo ? 0 : 1;
      additions_kept = additions_seen;
    }
  }

  // Past the cut only the table additions matter; the rest is skipped
  // without decoding.
  while (at < fields.size()) {
    const std::size_t begin = at;
    const std::uint8_t first = byte_at(fields, at);
    if (!skip_representation(fields, at) || is_size_update(first)) {
      // Not well formed (a size update after a field, a representation cut
      // short): the session gets the block as it came and fails on it, as
      // the decoder would.
      return Fate::kUndecodable;
    }
    if (!is_table_addition(first)) continue;
    for (std::size_t next = begin; next < at;) {
      nghttp2_nv field{};
      int flags = 0;
      const ssize_t used =
          nghttp2_hd_inflate_hd2(decoder, &field, &flags, data + next, at - next, 0);
      if (used <= 0) return Fate::kUndecodable;
      next += static_cast<std::size_t>(used);
    }
    note_addition(begin, at);
  }
  nghttp2_hd_inflate_end_headers(decoder);
  // What the guard decoded is charged whatever the session gets: a refused
  // block decoded all that was left, so the connection has to earn its next
  // block's decoding afresh (without this, a block that just misses the
  // allowance would cost a head's decoding every time, for a few bytes).
  allowance_ = fate == Fate::kRefused ? 0 : allowance_ - decoded;
  if (fate == Fate::kPassed) return fate;

  kept.assign(fields.substr(0, keep_end));
  const std::size_t after_cut = additions_seen - additions_kept;
  const std::size_t entries = nghttp2_hd_inflate_get_num_table_entries(decoder) - kStaticEntries;
  if (after_cut <= entries) {
    // Every addition after the cut is still in the table: made again as it
    // came, each finds the table as it did, and leaves it the same.
    for (std::size_t i = additions.size() - after_cut; i < additions.size(); ++i) {
      kept.append(fields.substr(additions[i].first, additions[i].second - additions[i].first));
    }
  } else {
    // Some were pushed out again: the table holds only entries added after
    // the cut. Empty it, then add them again, oldest first.
    write_table_addition(kept, "x", std::string(kStandInValueBytes, 'x'));
    for (std::size_t index = kStaticEntries + entries; index > kStaticEntries; --index) {
      const nghttp2_nv* entry = nghttp2_hd_inflate_get_table_entry(decoder, index);
      if (entry == nullptr) return Fate::kUndecodable;
      write_table_addition(
          kept, std::string_view(reinterpret_cast<const char*>(entry->name), entry->namelen),
          std::string_view(reinterpret_cast<const char*>(entry->value), entry->valuelen));
    }
  }
  return fate;
}

}  // namespace http
