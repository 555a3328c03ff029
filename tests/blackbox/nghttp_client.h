// HTTP/2 with prior knowledge through the real nghttp client (Debian's
// nghttp2-client), run verbosely so the frames the service sends can be read
// off the wire: its SETTINGS, its connection WINDOW_UPDATE, and per stream
// the response header fields and DATA.
//
// All URIs of one run go over one connection as concurrent streams. The run
// is bounded by `timeout` as a safety limit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"

namespace bb {

struct H2Stream {
  std::string method;                    // as sent
  std::string path;                      // as sent
  std::vector<Header> response_headers;  // in arrival order, :status among them
  std::string body;
  bool ended = false;  // the server's END_STREAM arrived

  // ":status: N\n<sorted other fields>\n\n<body>", as canonical() for HTTP/1.
  std::string canonical() const;
};

struct NghttpRun {
  int exit_status = -1;
  std::string output;  // everything nghttp printed
  // The entries of the server's first SETTINGS frame (not the ACK).
  std::vector<std::pair<std::string, std::uint32_t>> server_settings;
  bool server_settings_seen = false;
  // Increments of the WINDOW_UPDATE frames the server sent on stream 0.
  std::vector<std::uint32_t> connection_window_increments;
  std::map<int, H2Stream> streams;  // by stream id

  // The stream sent for `path`; nullptr when there is none or several.
  const H2Stream* stream_for(const std::string& path) const;
};

// Runs `nghttp -v <options> http://127.0.0.1:47890<path>...`.
NghttpRun run_nghttp(const std::vector<std::string>& options,
                     const std::vector<std::string>& paths);

// The canonical form of an HTTP/2 reply the service builds.
std::string canonical_h2(int status, std::string_view content_type, std::string_view body);

}  // namespace bb
