// HTTP/2 frames as bytes: the frame header, and a header block's frames
// (HEADERS and its CONTINUATION frames) read apart and written again.
//
// Only what the header guard (http2_header_guard.h) needs to hold a block
// and hand it on: nghttp2 does the framing of everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::http2_frames {

inline constexpr std::size_t kFrameHeaderBytes = 9;
// Frame types.
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kContinuation = 0x9;
// Flags of HEADERS and CONTINUATION frames.
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kPadded = 0x8;
inline constexpr std::uint8_t kPriority = 0x20;
// What the priority flag adds to a HEADERS frame's payload.
inline constexpr std::size_t kPriorityBytes = 5;

struct FrameHeader {
  std::size_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::int32_t stream;
};

// The frame header that `bytes` starts with; `bytes` holds at least
// kFrameHeaderBytes.
FrameHeader parse_frame_header(std::string_view bytes);

// A complete header block, as the frames that carried it had it.
struct HeaderBlock {
  std::string fragments;      // the field block, without the HEADERS frame's padding and priority
  std::string_view priority;  // the HEADERS frame's priority, if it had one (in the frames read)
  std::uint8_t headers_flags = 0;  // the HEADERS frame's flags
};

// Reads `frames`, a HEADERS frame and its CONTINUATION frames each whole
// (their headers within the lengths they state), into `block`; false when
// the HEADERS frame's padding or priority do not fit in its payload.
bool read_header_block(std::string_view frames, HeaderBlock& block);

// Appends `fields` as a HEADERS frame (with `priority` and the END_STREAM
// of `headers_flags`) and as many CONTINUATION frames as it takes, each
// payload at most `max_frame_size`.
void write_header_block(std::string& out, std::string_view fields, std::string_view priority,
                        std::uint8_t headers_flags, std::int32_t stream,
                        std::size_t max_frame_size);

}  // namespace http::http2_frames
