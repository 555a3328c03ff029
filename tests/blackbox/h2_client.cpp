/*
 * Builds HTTP/2 frames and HPACK header blocks as byte strings and keeps the client's record of
 * what the server sends back. Callers join field representations into a block, let headers() cut
 * it into frames and send the result. On the way in, read_frame() takes one frame off the
 * connection and updates the stream results, the windows and the GOAWAY code. Header blocks
 * collect in block_ and pass through one HPACK decoder whose table carries over between blocks, so
 * frames have to be read in order.
 */
#include "h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace bb::h2 {

namespace {

constexpr std::uint16_t kSettingsInitialWindowSize = 0x4;

std::uint32_t byte_at(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]);
}

std::uint32_t read_u32(std::string_view text, std::size_t at) {
  return byte_at(text, at) << 24 | byte_at(text, at + 1) << 16 | byte_at(text, at + 2) << 8 |
         byte_at(text, at + 3);
}

// An HPACK integer with a `prefix_bits` prefix after the bits in `first`.
std::string integer(std::uint64_t value, int prefix_bits, std::uint8_t first) {
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  std::string out;
  if (value < mask) {
    out += static_cast<char>(first | value);
    return out;
  }
  // The value did not fit, so the prefix is filled with ones and the rest follows in groups of
  // seven bits, lowest first. With a 7-bit prefix 300 becomes 7f ad 01: 300 - 127 = 173, whose low
  // bits 45 go out as 0xad, then 1.
  out += static_cast<char>(first | mask);
  for (value -= mask; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  out += static_cast<char>(value);
  return out;
}

std::string string_literal(std::string_view text) {
  return integer(text.size(), 7, 0x00) + std::string(text);
}

}  // namespace

std::string zero_stream_window() {
  // The length is given because the bytes hold NULs; from the literal alone the string would come
  // out empty.
  return frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
}

std::string preface() {
  return std::string(h2wire::kClientPreface) + frame(kSettings, 0, 0, "");
}

std::string headers(std::uint32_t stream, std::string_view block, bool end_stream) {
  std::string out;
  bool first = true;
  // A do-while, so that an empty block still yields one HEADERS frame. END_STREAM goes on that
  // first frame even when CONTINUATION frames follow.
  do {
    std::string_view piece = block.substr(0, kMaxFrameSize);
    block.remove_prefix(piece.size());
    std::uint8_t flags = block.empty() ? kEndHeaders : 0;
    if (first && end_stream) flags |= kEndStream;
    out += frame(first ? kHeaders : kContinuation, flags, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

std::string indexed(std::uint64_t index) {
  return integer(index, 7, 0x80);
}

std::string literal(std::uint64_t name_index, std::string_view value, bool incremental) {
  return (incremental ? integer(name_index, 6, 0x40) : integer(name_index, 4, 0x00)) +
         string_literal(value);
}

std::string literal(std::string_view name, std::string_view value, bool incremental) {
  return std::string(1, incremental ? '\x40' : '\x00') + string_literal(name) +
         string_literal(value);
}

std::string request_fields(std::string_view method, std::string_view path) {
  return indexed(method == "POST" ? 3 : 2) + indexed(6) + literal(4, path) +
         literal(1, "127.0.0.1");
}

struct Client::Inflater {
  Inflater() { nghttp2_hd_inflate_new(&inflater); }
  ~Inflater() { nghttp2_hd_inflate_del(inflater); }
  nghttp2_hd_inflater* inflater = nullptr;
};

Client::Client(int receive_buffer)
    : connection_(receive_buffer), inflater_(std::make_unique<Inflater>()) {
  if (connected()) connection_.send(preface());
}

Client::~Client() = default;

std::int64_t Client::stream_window_granted(std::uint32_t id) const {
  auto found = stream_window_updates_.find(id);
  // Summed on request because a later SETTINGS value counts for open streams too: an initial
  // window of 100 and updates of 50 give 150.
  return initial_stream_window_ + (found == stream_window_updates_.end() ? 0 : found->second);
}

void Client::decode_block(std::uint32_t stream, std::string_view block) {
  std::string input(block);
  auto* in = reinterpret_cast<std::uint8_t*>(input.data());
  std::size_t left = input.size();
  for (;;) {
    nghttp2_nv field{};
    int flags = 0;
    // One call emits at most one field and returns the bytes it used; the last argument marks the
    // input as the whole block. A further call may be needed after the last byte to reach FINAL.
    ssize_t used = nghttp2_hd_inflate_hd2(inflater_->inflater, &field, &flags, in, left, 1);
    if (used < 0) {
      streams_[stream].status = -1;  // the server's block does not decode
      return;
    }
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
        std::string_view(reinterpret_cast<const char*>(field.name), field.namelen) == ":status") {
      streams_[stream].status =
          std::stoi(std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater_->inflater);
      return;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return;
  }
}

std::optional<Frame> Client::read_frame() {
  std::string head = connection_.read_exact(h2wire::kFrameHeaderBytes);
  if (head.size() < h2wire::kFrameHeaderBytes) return std::nullopt;
  const h2wire::FrameHeader header = h2wire::parse_frame_header(head);
  Frame frame{header.type, header.flags, header.stream, connection_.read_exact(header.length)};
  if (frame.payload.size() < header.length) return std::nullopt;

  // The reference outlives the lookups in decode_block(), as std::map does not move its elements.
  // For stream 0 the entry is dropped again below.
  StreamResult& stream = streams_[frame.stream];
  std::string_view payload = frame.payload;
  switch (frame.type) {
    case kHeaders:
    case kContinuation: {
      if (frame.type == kHeaders) {
        std::size_t padding = 0;
        // The padding length comes first, then five priority bytes, the block and the padding, so
        // the pieces are cut in this order.
        if ((frame.flags & kPadded) != 0) {
          padding = byte_at(payload, 0);
          payload.remove_prefix(1);
        }
        if ((frame.flags & kPriority) != 0) payload.remove_prefix(5);
        payload.remove_suffix(padding);
        block_.clear();
      }
      block_ += payload;
      // Decoding waits for END_HEADERS because a field may be split across frames.
      if ((frame.flags & kEndHeaders) != 0) decode_block(frame.stream, block_);
      if ((frame.flags & kEndStream) != 0) stream.ended = true;
      break;
    }
    case kData:
      stream.body += payload;
      if ((frame.flags & kEndStream) != 0) stream.ended = true;
      break;
    case kRstStream:
      stream.reset = read_u32(payload, 0);
      break;
    case kGoaway:
      goaway_error_ = read_u32(payload, 4);
      break;
    case kWindowUpdate:
      if (frame.stream == 0) {
        connection_window_granted_ += read_u32(payload, 0);
      } else {
        stream_window_updates_[frame.stream] += read_u32(payload, 0);
      }
      break;
    case kSettings:
      if ((frame.flags & kAck) != 0) break;
      // Qualified, as the local variable frame hides the function.
      connection_.send(h2::frame(kSettings, kAck, 0, ""));
      for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        if ((byte_at(payload, at) << 8 | byte_at(payload, at + 1)) == kSettingsInitialWindowSize) {
          initial_stream_window_ = read_u32(payload, at + 2);
        }
      }
      break;
    default:
      break;
  }
  if (frame.stream == 0) streams_.erase(0);
  return frame;
}

bool Client::read_until_done(const std::vector<std::uint32_t>& ids) {
  auto all_done = [&] {
    return std::all_of(ids.begin(), ids.end(),
                       [this](std::uint32_t id) { return streams_[id].done(); });
  };
  // Checked before reading, so finished streams or an empty list return at once instead of waiting
  // for a frame.
  while (!all_done()) {
    if (!read_frame()) return false;
  }
  return true;
}

}  // namespace bb::h2
