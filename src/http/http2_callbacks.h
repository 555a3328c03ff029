// nghttp2's callbacks for an Http2Session: where what nghttp2 has read
// becomes the session's streams and events, and where it reads the
// responses' bodies.
//
// Private to the session's own files (http2_session.cpp, http2_callbacks.cpp,
// http2_streams.cpp).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

#include "http/http2_session.h"

namespace http {

// nghttp2's callbacks, with the session as their user data.
struct Http2Session::Callbacks {
  // Sets each of the callbacks below on `callbacks`, guarded so that no
  // exception crosses nghttp2.
  static void install(nghttp2_session_callbacks* callbacks);
  // What nghttp2 reads `stream`'s response body through (read_response).
  static nghttp2_data_provider response_body(Stream& stream);

  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* header,
                            void* user_data);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static int before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static ssize_t read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* data_flags,
                               nghttp2_data_source* source, void* user_data);
};

}  // namespace http
