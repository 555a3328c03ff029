// Holds each HTTP/2 header block before the session decodes it, so that
// what a block costs the service is bounded by what the client sent.
//
// The guard sits between the socket and the session: it holds each header
// block (HEADERS and its CONTINUATION frames) until the block is complete,
// then decides what the session gets of it. Three things are checked:
//
//  - A string longer than nghttp2's decoder takes (64 KiB): the decoder
//    would refuse it as a compression error, which ends the connection for
//    every stream on it. For the service it is only a head too large for its
//    stream: such a field is replaced by one the decoder takes and that
//    leaves the decoder's dynamic table as the original would have (an
//    entry that large never fits the table: adding it empties the table).
//
//  - The head limit (kMaxHeadBytes, kMaxHeaderFields): HPACK lets one byte
//    on the wire name a 4 KB table entry again, so a block of a few
//    kilobytes can decode to gigabytes. The guard decodes the block first
//    with a decoder of its own, which mirrors the session's (the same
//    library, fed the same blocks), and stops counting where the head
//    passes the limit.
//
//  - The connection's decoding allowance: a connection may have decoded at
//    most kDecodedBytesPerByte bytes of header fields for each byte it sent,
//    beyond a starting allowance of kDecodeAllowance. Without it a client
//    could send many blocks just under the head limit, each a few hundred
//    bytes that cost the service a head of 400 KB to check and copy; with
//    it a header block costs no more per byte received than any other
//    request. What the guard decodes counts, too: a block refused for the
//    allowance has used up what was left of it.
//
// A block within all three is passed on byte for byte. A block past the
// head limit reaches the session cut where it passed the limit, and its
// stream gets 431; a block past the allowance reaches it as no fields at
// all, and its stream is refused (REFUSED_STREAM: nothing was done, the
// client may send it again). Either way the rest of the block is replaced
// by the few fields that leave the session's dynamic table as the guard's
// decoder has it after the whole block: the table additions that came
// after the cut, as they came, when all of them are still in the table;
// otherwise a field that empties the table and the table's entries added
// again. So the session never decodes more than the head limit and a table
// of 4 KB for a block, and the client's later references still mean what
// the client meant.
//
// Anything the guard cannot read as a well-formed block is passed on as it
// came: the session then judges it as it always would (and a block the
// guard's decoder cannot decode, the session cannot either: it ends the
// connection; the guard does nothing more for it).
//
// The guard holds the rule; the bytes of frames it reads and writes are
// http2_frames.h's, those of field representations http2_hpack_wire.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct nghttp2_hd_inflater;

namespace http {

// What a header field counts for in a header list's size, besides its name
// and value (HPACK's entry overhead): both the guard and the session
// measure heads this way.
inline constexpr std::size_t kHeaderFieldOverhead = 32;

class Http2HeaderGuard {
 public:
  // What the session is to do with a stream whose header block the guard
  // changed.
  enum class Verdict {
    kTooLarge,  // answer 431: its head is over the limit
    kRefused,   // refuse the stream: the connection decoded too much for its bytes
  };
  struct Decision {
    std::int32_t stream;
    Verdict verdict;
  };

  // Decoded header bytes (counted as HTTP/2 counts a header list) a
  // connection earns per byte it sends, and the most it may have in hand:
  // room for two heads of the largest size at once.
  static constexpr std::size_t kDecodedBytesPerByte = 64;
  static constexpr std::size_t kDecodeAllowance = 1024 * 1024;

  // `max_frame_size` is the SETTINGS_MAX_FRAME_SIZE the server announced.
  explicit Http2HeaderGuard(std::size_t max_frame_size);
  ~Http2HeaderGuard();
  Http2HeaderGuard(const Http2HeaderGuard&) = delete;
  Http2HeaderGuard& operator=(const Http2HeaderGuard&) = delete;

  // Appends to `out` the bytes the session should read for `in`, the next
  // bytes received after the client preface. Streams whose header block
  // was changed are appended to `decisions`; their (rewritten) blocks are
  // in `out`.
  void feed(std::string_view in, std::string& out, std::vector<Decision>& decisions);

 private:
  enum class State { kFrameHeader, kPassPayload, kBlockPayload };
  enum class Fate { kPassed, kTooLarge, kRefused, kUndecodable };
  struct InflaterDeleter {
    void operator()(nghttp2_hd_inflater* inflater) const;
  };

  void on_frame_header(std::string& out);
  void finish_block(std::string& out, std::vector<Decision>& decisions);
  void give_up_block(std::string& out);
  Fate check_fields(std::string_view fields, std::string& kept);

  std::size_t max_frame_size_;
  State state_ = State::kFrameHeader;
  std::string header_;             // the frame header being collected
  std::size_t payload_left_ = 0;   // of the current frame
  std::string block_;              // the held HEADERS and CONTINUATION frames, as received
  std::int32_t block_stream_ = 0;  // the stream of the held block
  bool block_ends_ = false;        // the current held frame carries END_HEADERS
  // The guard's own decoder, in step with the session's; null once a block
  // could not be decoded (the session ends the connection for it).
  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> decoder_;
  std::size_t allowance_ = kDecodeAllowance;  // decoded bytes the connection may still cost
};

}  // namespace http
