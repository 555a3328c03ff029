/*
 * Converts between HTTP/2 frame bytes and a header block held as one piece. Reading walks whole
 * frames, strips padding and priority from the first, and joins what remains into one field block.
 * Writing goes the other way, splitting a field block into frames that respect a size limit. No
 * state is kept between calls, so the caller must pass whole frames in order.
 */
#include "http/http2_frames.h"

namespace http::http2_frames {

namespace {

// The cast to unsigned keeps bytes from 0x80 up from sign-extending when they are shifted and
// combined.
std::uint8_t byte_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(text[at]);
}

void write_frame_header(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                        std::int32_t stream) {
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  const auto id = static_cast<std::uint32_t>(stream);
  // The 0x7f mask clears the reserved top bit, as parsing does.
  out += static_cast<char>((id >> 24) & 0x7f);
  out += static_cast<char>((id >> 16) & 0xff);
  out += static_cast<char>((id >> 8) & 0xff);
  out += static_cast<char>(id & 0xff);
}

}  // namespace

FrameHeader parse_frame_header(std::string_view bytes) {
  FrameHeader header{};
  // Big-endian 24 bits: bytes 00 40 00 give 16384.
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

bool read_header_block(std::string_view frames, HeaderBlock& block) {
  for (bool first = true; !frames.empty(); first = false) {
    const FrameHeader frame = parse_frame_header(frames);
    std::string_view payload = frames.substr(kFrameHeaderBytes, frame.length);
    frames.remove_prefix(kFrameHeaderBytes + frame.length);
    if (first) {
      block.headers_flags = frame.flags;
      std::size_t padding = 0;
      if ((frame.flags & kPadded) != 0) {
        if (payload.empty()) return false;
        padding = byte_at(payload, 0);
        payload.remove_prefix(1);
      }
      if ((frame.flags & kPriority) != 0) {
        if (payload.size() < kPriorityBytes) return false;
        // A view into `frames`, so the caller's buffer must outlive `block`.
        block.priority = payload.substr(0, kPriorityBytes);
        payload.remove_prefix(kPriorityBytes);
      }
      // Checked only after the pad length and priority are gone: a 10-byte payload with both has 4
      // bytes left, so padding of 5 fails.
      if (padding > payload.size()) return false;
      payload.remove_suffix(padding);
    }
    block.fragments.append(payload);
  }
  return true;
}

void write_header_block(std::string& out, std::string_view fields, std::string_view priority,
                        std::uint8_t headers_flags, std::int32_t stream,
                        std::size_t max_frame_size) {
  std::string_view left = fields;
  // Priority counts towards the first frame's limit, so it must not exceed `max_frame_size`, or
  // the unsigned subtraction wraps. With a limit of 16384, 5 priority bytes and 20000 of fields,
  // the pieces are 16379 and 3621.
  std::string_view piece = left.substr(0, max_frame_size - priority.size());
  left.remove_prefix(piece.size());
  // The padded flag is dropped because no padding is written.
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

}  // namespace http::http2_frames
