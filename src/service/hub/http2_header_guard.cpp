#include "service/hub/http2_header_guard.h"

#include <algorithm>

namespace hub {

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

// A string literal at `at` (Huffman-coded or not, its length counts as sent);
// false when it is cut short.
bool skip_string(std::string_view block, std::size_t& at, bool& over_long) {
  std::uint64_t length = 0;
  if (!read_integer(block, at, 7, length) || length > block.size() - at) return false;
  at += length;
  over_long = length > kMaxStringBytes;
  return true;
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

}  // namespace

void Http2HeaderGuard::feed(std::string_view in, std::string& out,
                            std::vector<std::int32_t>& refused) {
  std::size_t at = 0;
  for (;;) {
    if (state_ != State::kFrameHeader && payload_left_ == 0) {
      // The current frame is complete.
      if (state_ == State::kBlockPayload && block_ends_) finish_block(out, refused);
      state_ = State::kFrameHeader;
    }
    if (at == in.size()) return;
    const std::size_t available = in.size() - at;
    switch (state_) {
      case State::kFrameHeader: {
        const std::size_t take = std::min(kFrameHeaderBytes - header_.size(), available);
        header_.append(in.substr(at, take));
        at += take;
        if (header_.size() == kFrameHeaderBytes) {
          on_frame_header(out);
          header_.clear();
        }
        break;
      }
      case State::kPassPayload: {
        const std::size_t take = std::min(payload_left_, available);
        out.append(in.substr(at, take));
        at += take;
        payload_left_ -= take;
        break;
      }
      case State::kBlockPayload: {
        const std::size_t take = std::min(payload_left_, available);
        block_.append(in.substr(at, take));
        at += take;
        payload_left_ -= take;
        break;
      }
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

void Http2HeaderGuard::finish_block(std::string& out, std::vector<std::int32_t>& refused) {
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

  std::string rewritten;
  bool changed = false;
  if (!rewrite_fields(fragments, rewritten, changed) || !changed) return give_up_block(out);

  refused.push_back(block_stream_);
  std::string_view left = rewritten;
  std::string_view piece = left.substr(0, max_frame_size_ - priority.size());
  left.remove_prefix(piece.size());
  std::uint8_t flags = headers_flags & (kEndStream | kPriority);
  if (left.empty()) flags |= kEndHeaders;
  write_frame_header(out, priority.size() + piece.size(), kHeaders, flags, block_stream_);
  out += priority;
  out += piece;
  while (!left.empty()) {
    piece = left.substr(0, max_frame_size_);
    left.remove_prefix(piece.size());
    write_frame_header(out, piece.size(), kContinuation, left.empty() ? kEndHeaders : 0,
                       block_stream_);
    out += piece;
  }
  block_.clear();
}

}  // namespace hub
