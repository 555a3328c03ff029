// HTTP/2 as the tests write and read it byte by byte: the client preface,
// the frame types and flags they use, and the 9-byte frame header (24-bit
// length, type, flags, 31-bit stream id). Header-only, so that the unit
// tests, the black-box helpers, the soak and the fuzz targets all share it
// (each is built on its own; none of them links the others).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace h2wire {

// What a client sends first, before its SETTINGS frame.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline constexpr std::size_t kFrameHeaderBytes = 9;
// SETTINGS_MAX_FRAME_SIZE's initial value, which the server keeps: the
// largest frame payload it sends or takes.
inline constexpr std::size_t kMaxFrameSize = 16384;

inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                              kPing = 0x6, kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8,
                              kPriority = 0x20;

struct FrameHeader {
  std::size_t length = 0;  // of the payload that follows
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
};

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// One frame: the header, then `payload`. The stream id's reserved bit is
// left clear.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t value, int count) {
    for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) {
      bytes += static_cast<char>((value >> shift) & 0xff);
    }
  };
  put(static_cast<std::uint32_t>(payload.size()), 3);
  put(type, 1);
  put(flags, 1);
  put(stream & 0x7fffffff, 4);
  bytes += payload;
  return bytes;
}

// The frame header at the front of `bytes`, which holds at least
// kFrameHeaderBytes. The stream id's reserved bit is dropped.
inline FrameHeader parse_frame_header(std::string_view bytes) {
  const auto byte = [bytes](std::size_t at) -> std::uint32_t {
    return static_cast<unsigned char>(bytes[at]);
  };
  FrameHeader header;
  header.length = byte(0) << 16 | byte(1) << 8 | byte(2);
  header.type = static_cast<std::uint8_t>(byte(3));
  header.flags = static_cast<std::uint8_t>(byte(4));
  header.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff;
  return header;
}

// Takes the frame at the front of `bytes` off it; nullopt, and `bytes` left
// as it was, when the whole frame is not there.
inline std::optional<Frame> take_frame(std::string_view& bytes) {
  if (bytes.size() < kFrameHeaderBytes) return std::nullopt;
  const FrameHeader header = parse_frame_header(bytes);
  if (bytes.size() - kFrameHeaderBytes < header.length) return std::nullopt;
  Frame frame{header.type, header.flags, header.stream,
              std::string(bytes.substr(kFrameHeaderBytes, header.length))};
  bytes.remove_prefix(kFrameHeaderBytes + header.length);
  return frame;
}

}  // namespace h2wire
