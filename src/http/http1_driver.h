// An HTTP/1 connection: the coroutine that moves bytes between the socket
// and the protocol core (http1_core.h), which does all the parsing and
// framing, and calls the RequestHandler for each request.
//
// Each request is dispatched once its head is in, before any body byte is
// looked at; the body is read only if the route asks for it, otherwise it
// is skipped after the response (see run()). While a route works the
// connection watches its client (watch_peer()), and its ConnectionWatch
// closes it when it idles or stalls.
//
// The connection is a template on its socket type, so that this header
// holds all of it: connection.cpp builds it for the service's TCP sockets
// (serve_connection, connection.h), and the unit tests build it for
// a socket in memory that plays a scripted client. Include it only where a
// socket type is chosen.
#pragma once

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/use_tuple.h"
#include "base/wakeup.h"
#include "http/connection_table.h"
#include "http/http1_core.h"
#include "http/http2_driver.h"
#include "http/request_handler.h"
#include "platform/idle_reads.h"
#include "who/client_identity.h"
#include "who/socket_count.h"

namespace http::http1_driver {

// True once the calling coroutine has been asked to stop.
inline asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

inline Http1Limits limits_for(const RequestHandler& handler) {
  Http1Limits limits;
  limits.max_skipped_body_bytes = handler.max_body_bytes();
  return limits;
}

template <typename Socket>
class Http1Connection {
 public:
  Http1Connection(Socket socket, std::shared_ptr<const RequestHandler> handler,
                  std::shared_ptr<ConnectionTable> connections, who::ClientIdentity client,
                  std::chrono::steady_clock::time_point arrived, who::SocketCount::Ticket ticket)
      : ticket_(std::move(ticket)),
        socket_(std::move(socket)),
        handler_(std::move(handler)),
        connections_(std::move(connections)),
        client_(std::move(client)),
        bodies_(&connections_->bodies()),
        core_(limits_for(*handler_)),
        request_read_(socket_.get_executor()) {
    watch_ = connections_->add(
        client_.key.text(), socket_.get_executor(),
        [this] {
          asio::error_code ignored;
          socket_.close(ignored);
        },
        arrived);
  }
  ~Http1Connection() {
    // A close asked for after this must not reach the gone socket.
    if (watch_) watch_->connection_gone();
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Serves `connection` until it closes. Between requests, with nothing
  // of the next one read, it waits with no coroutine at all: the socket's
  // wait for input holds the connection, and a coroutine serves it again
  // once input comes (platform/idle_reads.h). An idle connection so costs
  // the connection object alone.
  static asio::awaitable<void> serve_owned(std::unique_ptr<Http1Connection> connection);
  // The same from the connection's arrival: one that was admitted waits for
  // its first bytes as an idle one does.
  static asio::awaitable<void> begin(std::unique_ptr<Http1Connection> connection);

 private:
  using Event = Http1Core::Event;

  // What read_at_once found.
  enum class AtOnce { kInput, kNothing, kEnded };
  // Reads what the socket holds now, without waiting, into the core's
  // buffer; with nothing there the buffer goes again. A wait for input is
  // only ever asked for after this found nothing, with no other work of
  // the connection's loop in between: the event loop reports input as it
  // arrives, so input that came before the wait was asked for, and was
  // reported then, is never reported to the wait.
  AtOnce read_at_once();
  // Waits for input holding `connection` (read_at_once found nothing),
  // then serves it again.
  static void park(std::unique_ptr<Http1Connection> connection);
  // After a wait: serves what came, waits again, or ends the connection.
  static void woken(std::unique_ptr<Http1Connection> connection);
  // Serves requests until the connection closes (false) or idles with no
  // input (true: park it).
  asio::awaitable<bool> serve_some();

  class Body : public BodySource {
   public:
    explicit Body(Http1Connection& connection) : connection_(connection) {}
    asio::awaitable<BodySource::Body> read_all(std::size_t limit) override {
      return connection_.read_body(limit);
    }

   private:
    Http1Connection& connection_;
  };

  asio::awaitable<std::size_t> read_some();
  asio::awaitable<Http1Core::Opening> read_opening();
  asio::awaitable<std::optional<Event>> next_event();
  asio::awaitable<BodySource::Body> read_body(std::size_t limit);
  template <typename Buffers>
  asio::awaitable<bool> write_buffers(const Buffers& buffers);
  asio::awaitable<bool> write(std::string_view bytes);
  asio::awaitable<bool> write_response(const std::string& head, const Response& response);
  asio::awaitable<Response> respond(const RequestHandler::Later& later, Body& body);
  asio::awaitable<Response> respond_while_present(const RequestHandler::Later& later, Body& body);
  asio::awaitable<void> watch_peer();

  // The socket counts until it is closed (members go in reverse order).
  who::SocketCount::Ticket ticket_;
  Socket socket_;
  std::shared_ptr<const RequestHandler> handler_;
  std::shared_ptr<ConnectionTable> connections_;  // kept while the connection is
  who::ClientIdentity client_;                    // who asks, for every request on the connection
  BodyBudget* bodies_;                            // the table's: what bodies being received hold
  Http1Core core_;                                // the protocol; its read buffer is the socket's

  // Closes the connection when it idles or stalls; null when the service
  // had no room for it.
  std::shared_ptr<ConnectionWatch> watch_;

  // Wakes watch_peer once a route has read the request to its end.
  base::Wakeup request_read_;
  bool peer_gone_ = false;  // watch_peer read the end of the input
  bool opened_ = false;     // the opening was read: HTTP/1 requests follow
};

// Reads what the socket has into the core's free space; 0 at the end of the
// input, on an error, or when the socket was closed.
template <typename Socket>
asio::awaitable<std::size_t> Http1Connection<Socket>::read_some() {
  std::span<char> space = core_.input_space();
  auto [error, read] =
      co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), base::use_tuple);
  core_.received(read);
  co_return error ? 0 : read;
}

// Reads until the core can tell whether the connection opened with the
// whole HTTP/2 preface.
template <typename Socket>
auto Http1Connection<Socket>::read_opening() -> asio::awaitable<Http1Core::Opening> {
  for (;;) {
    Http1Core::Opening opening = core_.opening();
    if (opening != Http1Core::Opening::kNeedInput) co_return opening;
    const bool first = core_.unparsed().empty();
    // The end of the input, or an error, is final: reading the socket again
    // would wait for an event that never comes, and the connection would
    // never be released.
    std::size_t read = co_await read_some();
    if (read == 0) co_return Http1Core::Opening::kNeedInput;
    if (first) watch_->head();
  }
}

// The core's next event, reading as it needs input; nullopt when the input
// ended first.
template <typename Socket>
auto Http1Connection<Socket>::next_event() -> asio::awaitable<std::optional<Event>> {
  for (;;) {
    Event event = core_.next();
    if (event != Event::kNeedInput) co_return event;
    std::size_t read = co_await read_some();
    if (read == 0) co_return std::nullopt;
    // The first byte of a request starts its head's clock; each part of a
    // body that a reader waits for winds the stall clock back.
    if (watch_->state() == ConnectionWatch::State::kIdle) watch_->head();
    if (watch_->state() == ConnectionWatch::State::kBody) watch_->body();
  }
}

template <typename Socket>
template <typename Buffers>
asio::awaitable<bool> Http1Connection<Socket>::write_buffers(const Buffers& buffers) {
  const ConnectionWatch::State was = watch_->state();
  watch_->writing();
  auto [error, written] = co_await asio::async_write(socket_, buffers, base::use_tuple);
  if (was == ConnectionWatch::State::kBusy) watch_->busy();
  (void)written;
  co_return !error;
}

template <typename Socket>
asio::awaitable<bool> Http1Connection<Socket>::write(std::string_view bytes) {
  co_return co_await write_buffers(asio::buffer(bytes.data(), bytes.size()));
}

// The head, then the body: a shared body is sent from its own pieces,
// never copied into the connection.
template <typename Socket>
asio::awaitable<bool> Http1Connection<Socket>::write_response(const std::string& head,
                                                              const Response& response) {
  if (!response.shared_body) co_return co_await write(head + response.body);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(response.shared_body->pieces().size() + 1);
  buffers.push_back(asio::buffer(head));
  for (std::string_view piece : response.shared_body->pieces()) {
    buffers.push_back(asio::buffer(piece.data(), piece.size()));
  }
  co_return co_await write_buffers(buffers);
}

template <typename Socket>
asio::awaitable<BodySource::Body> Http1Connection<Socket>::read_body(std::size_t limit) {
  BodySource::Body body;
  switch (core_.start_body(limit)) {
    case Http1Core::BodyStart::kAlreadyAsked:
      body.outcome = BodySource::Outcome::kFailed;
      body.failure = "error reading a body from connection: body already read";
      co_return body;
    case Http1Core::BodyStart::kComplete:
      co_return body;
    case Http1Core::BodyStart::kTooLarge:
      body.outcome = BodySource::Outcome::kTooLarge;
      co_return body;
    case Http1Core::BodyStart::kContinueFirst:
      co_await write(Http1Core::kContinue);
      break;
    case Http1Core::BodyStart::kFollows:
      break;
  }
  // Each piece counts against the limit and against what bodies being
  // received may hold; the first one refused ends the reading.
  bool too_large = false;
  BodyBudget::Verdict room = BodyBudget::Verdict::kTaken;
  body.held = bodies_->hold(client_.key.text());
  watch_->body();
  std::optional<Event> event;
  for (;;) {
    event = co_await next_event();
    if (event != Event::kBody) break;
    std::string_view piece = core_.body_piece();
    if (body.bytes.size() + piece.size() > limit) {
      too_large = true;
      break;
    }
    room = body.held.take(piece.size());
    if (room != BodyBudget::Verdict::kTaken) break;
    body.bytes.append(piece);
  }
  watch_->busy();
  request_read_.notify();
  if (event == Event::kEnd) co_return body;
  body.bytes.clear();
  body.bytes.shrink_to_fit();
  body.held.release();
  if (too_large) {
    body.outcome = BodySource::Outcome::kTooLarge;
  } else if (room != BodyBudget::Verdict::kTaken) {
    body.outcome = room == BodyBudget::Verdict::kAccountFull ? BodySource::Outcome::kAccountBusy
                                                             : BodySource::Outcome::kServiceBusy;
  } else if (!event) {
    body.outcome = BodySource::Outcome::kFailed;
    body.failure =
        "error reading a body from connection: end of file before message length reached";
  } else {
    body.outcome = BodySource::Outcome::kFailed;
    body.failure = "error reading a body from connection: ";
    body.failure += core_.refusal_reason();
  }
  co_return body;
}

template <typename Socket>
asio::awaitable<Response> Http1Connection<Socket>::respond(const RequestHandler::Later& later,
                                                           Body& body) {
  // Asked to stop only when the client has gone: the route ends its work
  // where it can, and what it answers is dropped.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await later(body);
}

// Serves the request while watch_peer looks out for the client's leaving;
// when it leaves first, the route is cancelled (a start stops waiting for
// its turn, or hashing, at once) and peer_gone_ is set.
template <typename Socket>
asio::awaitable<Response> Http1Connection<Socket>::respond_while_present(
    const RequestHandler::Later& later, Body& body) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, respond_failure, response, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, respond(later, body), asio::experimental::deferred),
          asio::co_spawn(executor, watch_peer(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)watch_failure;
  if (respond_failure) std::rethrow_exception(respond_failure);
  co_return std::move(response);
}

// While a route works the connection still reads, so that it notices its
// client leaving: whatever arrives meanwhile (the next pipelined request)
// is kept in the core's read buffer for the parser, and the end of the
// input means the client is gone. Reading waits until the route has read
// the request to its end (the route reads the body itself), and stops when
// the buffer is full. Ends when cancelled, or when the client is gone.
template <typename Socket>
asio::awaitable<void> Http1Connection<Socket>::watch_peer() {
  co_await asio::this_coro::throw_if_cancelled(false);
  // (No co_await inside a condition: GCC 12 mis-handles some of those.)
  while (!core_.message_complete()) {
    const bool stop = co_await cancelled();
    if (stop) co_return;
    co_await request_read_.wait();
  }
  for (;;) {
    const bool stop = co_await cancelled();
    if (stop) co_return;
    if (core_.input_space().empty()) {
      // Full: the parser makes room once the route is done.
      co_await request_read_.wait();
      continue;
    }
    std::size_t read = co_await read_some();
    if (read > 0) continue;
    const bool route_done = co_await cancelled();
    if (route_done) co_return;
    peer_gone_ = true;  // the end of the input, an error, or the socket closed
    co_return;
  }
}

template <typename Socket>
asio::awaitable<void> Http1Connection<Socket>::serve_owned(
    std::unique_ptr<Http1Connection> connection) {
  const bool idle = co_await connection->serve_some();
  if (idle) park(std::move(connection));
}

template <typename Socket>
asio::awaitable<void> Http1Connection<Socket>::begin(std::unique_ptr<Http1Connection> connection) {
  if (platform::kWaitForInputBeforeBuffering && connection->watch_) {
    asio::error_code ignored;
    connection->socket_.non_blocking(true, ignored);  // for read_at_once
    const AtOnce found = connection->read_at_once();
    if (found == AtOnce::kEnded) co_return;
    if (found == AtOnce::kNothing) {
      park(std::move(connection));
      co_return;
    }
  }
  co_await serve_owned(std::move(connection));
}

template <typename Socket>
auto Http1Connection<Socket>::read_at_once() -> AtOnce {
  std::span<char> space = core_.input_space();
  asio::error_code error;
  const std::size_t read = socket_.read_some(asio::buffer(space.data(), space.size()), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    core_.release_input_buffer();
    return AtOnce::kNothing;
  }
  core_.received(read);
  if (error || read == 0) return AtOnce::kEnded;
  // The first byte of a request starts its head's clock.
  watch_->head();
  return AtOnce::kInput;
}

template <typename Socket>
void Http1Connection<Socket>::park(std::unique_ptr<Http1Connection> connection) {
  Socket& socket = connection->socket_;
  socket.async_wait(asio::socket_base::wait_read,
                    [connection = std::move(connection)](asio::error_code error) mutable {
                      // Closed (idle too long, or to make room): the
                      // connection ends here.
                      if (error) return;
                      woken(std::move(connection));
                    });
}

template <typename Socket>
void Http1Connection<Socket>::woken(std::unique_ptr<Http1Connection> connection) {
  switch (connection->read_at_once()) {
    case AtOnce::kEnded:
      return;  // the client has gone: so does the connection
    case AtOnce::kNothing:
      park(std::move(connection));  // woken for nothing: waits again
      return;
    case AtOnce::kInput: {
      auto executor = connection->socket_.get_executor();
      asio::co_spawn(executor, serve_owned(std::move(connection)), asio::detached);
      return;
    }
  }
}

template <typename Socket>
asio::awaitable<bool> Http1Connection<Socket>::serve_some() {
  // No place this client's account may take, and none of its own idle
  // connections to give up for one: turned away.
  if (!watch_) co_return false;
  if (!opened_) {
    // The watch starts idle, from the connection's arrival.
    Http1Core::Opening opening = co_await read_opening();
    if (opening == Http1Core::Opening::kNeedInput) co_return false;  // closed before it could tell
    if (opening == Http1Core::Opening::kBroken) {
      co_await write(core_.refusal());
      co_return false;
    }
    if (opening == Http1Core::Opening::kHttp2) {
      std::string received = core_.hand_over_input();
      co_await http2_driver::serve(std::move(socket_), std::move(handler_), std::move(received),
                                   std::move(watch_), std::move(client_));
      co_return false;
    }
    opened_ = true;
  }

  for (;;) {
    std::optional<Event> event = co_await next_event();
    if (!event) co_return false;
    if (*event == Event::kRefused) {
      const std::string refusal = core_.refusal();
      if (!refusal.empty()) co_await write(refusal);
      co_return false;
    }
    if (*event != Event::kHead) co_return false;  // cannot happen: bodies end after heads

    Response response;
    RequestHandler::Answer answer = handler_->answer(core_.head(), client_);
    if (Response* now = std::get_if<Response>(&answer)) {
      response = std::move(*now);
    } else {
      // A handler at work is never cut short, however long it takes.
      watch_->busy();
      Body body(*this);
      response = co_await respond_while_present(std::get<RequestHandler::Later>(answer), body);
      if (peer_gone_) co_return false;  // nobody is left to answer
    }

    const Http1Reply reply = core_.reply(response);
    bool written = false;
    if (reply.with_body) {
      written = co_await write_response(reply.head, response);
    } else {
      written = co_await write(reply.head);
    }
    if (!written || !reply.keep_open) break;

    // Skip the body no route read, then go on with the next request.
    if (!core_.message_complete()) watch_->body();
    while (!core_.message_complete()) {
      std::optional<Event> skipped = co_await next_event();
      if (skipped != Event::kEnd) co_return false;
    }
    // The end of a request starts the next one's clock when its bytes are
    // already here; otherwise the connection idles.
    if (!core_.unparsed().empty()) {
      watch_->head();
    } else {
      watch_->idle();
      core_.release_input_buffer();
      if (platform::kWaitForInputBeforeBuffering) {
        // The next request may be here already; if not, the connection
        // waits with no coroutine (serve_owned parks it at once).
        const AtOnce found = read_at_once();
        if (found == AtOnce::kEnded) co_return false;
        if (found == AtOnce::kNothing) co_return true;
      }
    }
  }
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  co_return false;
}

// Registers the connection with `connections` and serves it (see
// serve_connection in connection.h); `ticket` goes with the connection.
// Returns once the connection is closed, or waits with no coroutine for
// its next request (Http1Connection::serve_owned).
template <typename Socket>
asio::awaitable<void> serve(
    Socket socket, std::shared_ptr<const RequestHandler> handler,
    std::shared_ptr<ConnectionTable> connections, who::ClientIdentity client,
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now(),
    who::SocketCount::Ticket ticket = {}) {
  auto connection = std::make_unique<Http1Connection<Socket>>(
      std::move(socket), std::move(handler), std::move(connections), std::move(client), arrived,
      std::move(ticket));
  co_await Http1Connection<Socket>::begin(std::move(connection));
}

}  // namespace http::http1_driver
