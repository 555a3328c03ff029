// Keeps one over-long header field from costing the whole HTTP/2 connection.
//
// nghttp2's HPACK decoder refuses any string literal longer than 65536
// bytes as a compression error, which ends the connection for every stream
// on it. For the service such a field is only a head too large for its
// stream, answered with 431 like any other. The guard sits between the
// socket and the session: it holds each header block (HEADERS and its
// CONTINUATION frames) until the block is complete and walks its field
// representations, reading only their kinds and lengths. A block without an
// over-long string is passed on byte for byte. In a block with one, each
// such field is replaced by one the decoder takes and that leaves the
// decoder's dynamic table exactly as the original would have (an entry that
// large never fits the table: adding it empties the table), and the block
// is framed anew. The stream is reported so that it gets its 431.
//
// Anything the guard cannot read as a well-formed block is passed on as it
// came: the session then judges it as it always would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

class Http2HeaderGuard {
 public:
  // `max_frame_size` is the SETTINGS_MAX_FRAME_SIZE the server announced.
  explicit Http2HeaderGuard(std::size_t max_frame_size) : max_frame_size_(max_frame_size) {}

  // Appends to `out` the bytes the session should read for `in`, the next
  // bytes received after the client preface. Streams whose header block
  // carried an over-long field are appended to `refused`; their (rewritten)
  // blocks are in `out`.
  void feed(std::string_view in, std::string& out, std::vector<std::int32_t>& refused);

 private:
  enum class State { kFrameHeader, kPassPayload, kBlockPayload };

  void on_frame_header(std::string& out);
  void finish_block(std::string& out, std::vector<std::int32_t>& refused);
  void give_up_block(std::string& out);

  std::size_t max_frame_size_;
  State state_ = State::kFrameHeader;
  std::string header_;             // the frame header being collected
  std::size_t payload_left_ = 0;   // of the current frame
  std::string block_;              // the held HEADERS and CONTINUATION frames, as received
  std::int32_t block_stream_ = 0;  // the stream of the held block
  bool block_ends_ = false;        // the current held frame carries END_HEADERS
};

}  // namespace hub
