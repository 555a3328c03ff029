// Raw HTTP/2 for the black-box tests that must send what no real client
// would: frames and HPACK header blocks built byte by byte (literals are
// never Huffman-coded), sent over a Connection; the server's frames are read
// back and its header blocks decoded with nghttp2's HPACK decoder.
//
// A Client is used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h2_wire.h"
#include "http_client.h"

namespace bb::h2 {

// The frame layout, types and flags (h2_wire.h, shared with the unit tests
// and the fuzz targets).
using h2wire::Frame;
using h2wire::frame;
using h2wire::kAck;
using h2wire::kContinuation;
using h2wire::kData;
using h2wire::kEndHeaders;
using h2wire::kEndStream;
using h2wire::kGoaway;
using h2wire::kHeaders;
using h2wire::kMaxFrameSize;
using h2wire::kPadded;
using h2wire::kPing;
using h2wire::kPriority;
using h2wire::kRstStream;
using h2wire::kSettings;
using h2wire::kWindowUpdate;

inline constexpr std::uint32_t kProtocolError = 0x1, kStreamClosed = 0x5, kRefusedStream = 0x7,
                               kCancel = 0x8, kCompressionError = 0x9, kEnhanceYourCalm = 0xb;
// The protocol's initial windows.
inline constexpr std::int64_t kDefaultWindow = 65535;

// The client connection preface followed by an empty SETTINGS frame.
std::string preface();
// `block` as one HEADERS frame and as many CONTINUATION frames as it needs.
std::string headers(std::uint32_t stream, std::string_view block, bool end_stream);
// A SETTINGS frame that sets the client's initial stream window to 0: the
// server may then send response heads but no byte of a response body.
std::string zero_stream_window();

// HPACK field representations. Static table indexes used here: 1
// :authority, 2 :method GET, 3 :method POST, 4 :path, 6 :scheme http, 31
// content-type; the dynamic table starts at 62.
std::string indexed(std::uint64_t index);
std::string literal(std::uint64_t name_index, std::string_view value, bool incremental = false);
std::string literal(std::string_view name, std::string_view value, bool incremental = false);
// :method, :scheme http, :path and :authority 127.0.0.1, without indexing.
std::string request_fields(std::string_view method, std::string_view path);

struct StreamResult {
  int status = 0;  // 0 until a response head arrived
  std::string body;
  bool ended = false;                  // the server's END_STREAM arrived
  std::optional<std::uint32_t> reset;  // the error code of the server's RST_STREAM
  bool done() const { return ended || reset.has_value(); }
};

class Client {
 public:
  // Connects and sends the preface; check connected(). For
  // `receive_buffer` see Connection.
  explicit Client(int receive_buffer = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connection_.connected(); }
  Connection& connection() { return connection_; }
  bool send(std::string_view bytes) { return connection_.send(bytes); }

  // Reads one frame and takes note of it (stream results, GOAWAY, windows;
  // the server's SETTINGS are acknowledged); nullopt when the connection
  // ended or nothing came for 10 s.
  std::optional<Frame> read_frame();
  // Reads frames until every stream in `ids` is done; false when the
  // connection ended first.
  bool read_until_done(const std::vector<std::uint32_t>& ids);

  const StreamResult& stream(std::uint32_t id) { return streams_[id]; }
  std::optional<std::uint32_t> goaway_error() const { return goaway_error_; }
  // The flow-control window the server has granted so far in all, by its
  // SETTINGS and WINDOW_UPDATE frames; the caller subtracts what it sent.
  std::int64_t connection_window_granted() const { return connection_window_granted_; }
  std::int64_t stream_window_granted(std::uint32_t id) const;

 private:
  void decode_block(std::uint32_t stream, std::string_view block);

  Connection connection_;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::string block_;  // a header block continued in CONTINUATION frames
  std::map<std::uint32_t, StreamResult> streams_;
  std::optional<std::uint32_t> goaway_error_;
  std::int64_t connection_window_granted_ = kDefaultWindow;
  std::int64_t initial_stream_window_ = kDefaultWindow;
  std::map<std::uint32_t, std::int64_t> stream_window_updates_;
};

}  // namespace bb::h2
