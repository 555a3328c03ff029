// What an Http2Session keeps of each stream in progress: its request head
// and body as they arrive, and its response while nghttp2 sends it.
//
// Private to the session's own files (http2_session.cpp, http2_callbacks.cpp,
// http2_streams.cpp); the driver sees streams only through the session.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/shared_body.h"
#include "http/body_budget.h"
#include "http/http2_session.h"
#include "http/http_message.h"

namespace http {

struct Http2Session::Stream {
  RequestHead head;
  std::size_t head_bytes = 0;     // of `head`, counted in the connection's header bytes
  std::size_t header_fields = 0;  // fields other than pseudo-header fields
  bool head_too_large = false;    // answered with 431, never dispatched
  bool head_request = false;      // the method is HEAD: the response has no body
  bool dispatched = false;
  bool answered = false;        // the response is decided: no more body is kept
  bool end_of_request = false;  // the client has sent END_STREAM
  bool closed = false;          // nghttp2 has closed the stream, or the server refused it
  bool session_closed = false;  // nghttp2 has closed it (kept only while its route works)
  bool collecting = false;      // a route is reading the body
  bool too_large = false;
  // Refused: the body would take its account or the service past what
  // bodies being received may hold (body_budget.h).
  BodyBudget::Verdict body_room = BodyBudget::Verdict::kTaken;
  std::size_t limit = 0;
  std::string body;
  BodyBudget::Hold held;       // what `body` counts against
  bool budgeted = false;       // `held` was made
  std::size_t body_held = 0;   // body bytes counted in the connection's body bytes
  std::size_t unconsumed = 0;  // of those, bytes whose window is not given back yet

  // The response body: owned, or shared with other responses (the log).
  std::string response_body;
  std::shared_ptr<const base::SharedBody> response_shared;
  std::size_t response_size = 0;
  std::size_t response_sent = 0;
  std::size_t response_piece = 0;         // of response_shared, the one being sent
  std::size_t response_piece_offset = 0;  // and how much of it is sent
  // When the response body must have been sent; max while no body is
  // waiting to be sent.
  Clock::time_point response_deadline = Clock::time_point::max();
  bool response_cut = false;  // reset for taking too long; its body is let go
};

}  // namespace http
