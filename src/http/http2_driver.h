// HTTP/2 by prior knowledge: the connection around its protocol session.
//
// The protocol (nghttp2, the header guard, the streams and every bound of
// what a connection holds) is Http2Session's (http2_session.h), which does
// no I/O; this file owns the socket, the timer of the response deadlines
// and the connection watch, moves bytes between the socket and the session,
// and runs a route per stream. Three kinds of coroutine share the
// connection, all on the connection's serialising executor so the session
// is never used from two threads at once:
//   - the reader feeds received bytes to the session, and stops while the
//     session's output is full (a peer that does not read what it asked
//     for is not read from either);
//   - the writer sends whatever the session has produced, then sleeps until
//     woken;
//   - one task per request stream dispatches it and hands its response to
//     the session.
// Every stream is dispatched as soon as its head is complete, so streams
// are served concurrently, and a "start" stream waits for its body there.
// A response must be sent within the write limit (60 s) of being submitted,
// or its stream is reset (cut_late_responses).
//
// Like the HTTP/1 connection (http1_driver.h), a template on its socket
// type, all of it in this header: connection.cpp builds it for the
// service's TCP sockets, along with the HTTP/1 connection that hands them
// over, and the unit tests for a socket in memory.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/use_tuple.h"
#include "base/wakeup.h"
#include "http/connection_table.h"
#include "http/http2_session.h"
#include "http/request_handler.h"
#include "platform/idle_reads.h"
#include "who/client_identity.h"

namespace http::http2_driver {

inline constexpr std::size_t kReadBytes = 16384;

// What the connection keeps for a stream whose route works.
struct Route {
  explicit Route(const asio::any_io_executor& executor) : body_changed(executor) {}

  base::Wakeup body_changed;
  // Cancels the route when the client resets the stream or the connection
  // goes: a start stops waiting, or hashing, at once.
  asio::cancellation_signal cancel;
};

template <typename Socket>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Socket>>,
                        private Http2Session::Events {
 public:
  Http2Connection(Socket socket, std::shared_ptr<const RequestHandler> handler,
                  std::shared_ptr<ConnectionWatch> watch, who::ClientIdentity client)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        client_(std::move(client)),
        watch_(std::move(watch)),
        writer_wake_(socket_.get_executor()),
        reader_wake_(socket_.get_executor()),
        response_timer_(socket_.get_executor()),
        session_(limits(*handler_), watch_->bodies(), client_.key.text(), *this) {
    response_timer_.expires_at(asio::steady_timer::time_point::max());
  }
  ~Http2Connection() override {
    // A close asked for after this must not reach the gone connection.
    if (watch_) watch_->connection_gone();
  }

  asio::awaitable<void> run(std::string received);

 private:
  class Body : public BodySource {
   public:
    Body(std::shared_ptr<Http2Connection> connection, std::int32_t stream_id,
         std::shared_ptr<Route> route)
        : connection_(std::move(connection)), stream_id_(stream_id), route_(std::move(route)) {}
    asio::awaitable<BodySource::Body> read_all(std::size_t limit) override;

   private:
    std::shared_ptr<Http2Connection> connection_;
    std::int32_t stream_id_;
    std::shared_ptr<Route> route_;
  };

  static Http2Limits limits(const RequestHandler& handler) {
    Http2Limits limits;
    limits.max_body_bytes = handler.max_body_bytes();
    return limits;
  }

  // Http2Session::Events
  void head_ready(std::int32_t stream_id) override;
  void body_changed(std::int32_t stream_id) override;
  void route_abandoned(std::int32_t stream_id) override;
  void stream_gone() override { watch_progress(false); }

  asio::awaitable<void> read_loop(std::string received);
  asio::awaitable<void> write_loop();
  static asio::awaitable<void> write_then_close(std::shared_ptr<Http2Connection> self);
  static asio::awaitable<void> cut_late_responses(std::shared_ptr<Http2Connection> self);
  // Serves a stream that `later` answers (RequestHandler::answer).
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            std::int32_t stream_id, std::shared_ptr<Route> route,
                                            RequestHandler::Later later);
  // Submits a stream's response; its body must be sent within the write limit.
  void finish_stream(std::int32_t stream_id, Response response);
  void shut_down();
  void watch_progress(bool bytes_arrived);

  Socket socket_;
  std::shared_ptr<const RequestHandler> handler_;
  who::ClientIdentity client_;  // who asks, on every stream
  // Closes the connection when it idles or stalls (connection_table.h).
  std::shared_ptr<ConnectionWatch> watch_;
  // Streams whose handler works (not waiting for the body): while there
  // are any the connection is at work and never cut short.
  std::size_t handlers_at_work_ = 0;
  // The routes at work, by stream.
  std::map<std::int32_t, std::shared_ptr<Route>> routes_;
  // Responses given at once by the handler, while the session reads.
  std::vector<std::pair<std::int32_t, Response>> answered_at_once_;
  base::Wakeup writer_wake_;
  base::Wakeup reader_wake_;  // the writer has taken the session's output
  // Wakes cut_late_responses at the earliest response deadline, or never
  // while no response body waits (response_timer_armed_ false).
  asio::steady_timer response_timer_;
  bool response_timer_armed_ = false;
  bool reading_done_ = false;  // the client closed, or sent what ends the session
  bool done_ = false;
  // Last, so that it goes first: it calls back into the members above.
  Http2Session session_;
};

template <typename Socket>
void Http2Connection<Socket>::head_ready(std::int32_t stream_id) {
  // Answered at once: submitted once the session has taken all the input
  // at hand, not from inside it.
  RequestHandler::Answer answer = handler_->answer(session_.head(stream_id), client_);
  if (Response* now = std::get_if<Response>(&answer)) {
    answered_at_once_.emplace_back(stream_id, std::move(*now));
    return;
  }
  auto route = std::make_shared<Route>(socket_.get_executor());
  routes_[stream_id] = route;
  asio::co_spawn(socket_.get_executor(),
                 serve_stream(this->shared_from_this(), stream_id, route,
                              std::move(std::get<RequestHandler::Later>(answer))),
                 asio::bind_cancellation_slot(route->cancel.slot(), asio::detached));
}

template <typename Socket>
void Http2Connection<Socket>::body_changed(std::int32_t stream_id) {
  if (auto found = routes_.find(stream_id); found != routes_.end()) {
    found->second->body_changed.notify();
  }
}

template <typename Socket>
void Http2Connection<Socket>::route_abandoned(std::int32_t stream_id) {
  if (auto found = routes_.find(stream_id); found != routes_.end()) {
    found->second->cancel.emit(asio::cancellation_type::terminal);
  }
}

template <typename Socket>
asio::awaitable<BodySource::Body> Http2Connection<Socket>::Body::read_all(std::size_t limit) {
  Http2Connection& connection = *connection_;
  connection.session_.collect_body(stream_id_, limit);
  // Waiting for a body is no work: a client that stalls its upload is cut
  // off like one that stalls a head.
  --connection.handlers_at_work_;
  connection.watch_progress(false);
  while (connection.session_.body_waiting(stream_id_)) co_await route_->body_changed.wait();
  ++connection.handlers_at_work_;
  connection.watch_progress(false);
  co_return connection.session_.take_body(stream_id_);
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::serve_stream(std::shared_ptr<Http2Connection> self,
                                                            std::int32_t stream_id,
                                                            std::shared_ptr<Route> route,
                                                            RequestHandler::Later later) {
  // Cancelled only when nobody waits for the answer any more
  // (route_abandoned, shut_down): the route ends its work where it can.
  co_await asio::this_coro::throw_if_cancelled(false);
  Body body(self, stream_id, route);
  ++self->handlers_at_work_;
  self->watch_progress(false);
  Response response = co_await later(body);
  --self->handlers_at_work_;
  self->watch_progress(false);
  self->routes_.erase(stream_id);
  self->finish_stream(stream_id, std::move(response));
}

template <typename Socket>
void Http2Connection<Socket>::finish_stream(std::int32_t stream_id, Response response) {
  const auto deadline = std::chrono::steady_clock::now() + watch_->write_limit();
  const Http2Session::Finished finished = session_.finish(stream_id, std::move(response), deadline);
  if (finished.timed && !response_timer_armed_) {
    // Changing the expiry wakes cut_late_responses, which looks again.
    response_timer_armed_ = true;
    response_timer_.expires_at(deadline);
  }
  if (finished.submitted) writer_wake_.notify();
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::read_loop(std::string received) {
  std::string_view input = received;
  // The read buffer exists while the peer sends: a read that leaves room
  // in it took all there was, and the buffer goes until input comes again
  // (platform/idle_reads.h).
  std::unique_ptr<char[]> buffer;
  bool drained = true;
  for (;;) {
    const Http2Session::Received got = session_.receive(input);
    input = {};
    if (drained && platform::kWaitForInputBeforeBuffering) buffer.reset();
    for (auto& [stream_id, response] : answered_at_once_) {
      finish_stream(stream_id, std::move(response));
    }
    answered_at_once_.clear();
    watch_progress(got.passed_on);
    session_.produce_output();
    writer_wake_.notify();
    if (!got.ok || done_) co_return;
    // A peer that does not read what it asked for is not read from either,
    // until the writer has taken what waits.
    while (session_.output_full() && !done_) co_await reader_wake_.wait();
    if (done_) co_return;
    std::size_t read = 0;
    if (platform::kWaitForInputBeforeBuffering) {
      // What the socket holds is read at once; with nothing there the
      // buffer goes and the loop waits for input, asked for right after
      // the read found none (the event loop reports input as it arrives:
      // input reported before a wait was asked for is never reported to
      // it).
      asio::error_code error;
      for (;;) {
        if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
        read = socket_.read_some(asio::buffer(buffer.get(), kReadBytes), error);
        if (error != asio::error::would_block && error != asio::error::try_again) break;
        buffer.reset();
        auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, base::use_tuple);
        if (waited || done_) co_return;
      }
      if (error || read == 0 || done_) co_return;
    } else {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
      auto [error, got] =
          co_await socket_.async_read_some(asio::buffer(buffer.get(), kReadBytes), base::use_tuple);
      if (error || got == 0 || done_) co_return;
      read = got;
    }
    drained = read < kReadBytes;
    input = std::string_view(buffer.get(), read);
  }
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::write_loop() {
  std::string sending;
  for (;;) {
    session_.produce_output();
    if (session_.output_failed()) co_return;
    if (session_.has_output()) {
      session_.take_output(sending);
      reader_wake_.notify();
      auto [error, written] =
          co_await asio::async_write(socket_, asio::buffer(sending), base::use_tuple);
      (void)written;
      if (error) co_return;
      continue;  // sending may have opened windows for more
    }
    if (done_ || reading_done_ || session_.finished()) co_return;
    co_await writer_wake_.wait();
  }
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::write_then_close(
    std::shared_ptr<Http2Connection> self) {
  co_await self->write_loop();
  self->shut_down();
}

// Has the session reset the streams whose response bodies were not sent
// within the write limit; sleeps until the next deadline, or until a
// response is submitted while none waits.
template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::cut_late_responses(
    std::shared_ptr<Http2Connection> self) {
  while (!self->done_) {
    co_await self->response_timer_.async_wait(base::use_tuple);
    if (self->done_) co_return;
    const Http2Session::Cut cut =
        self->session_.cut_late_responses(std::chrono::steady_clock::now());
    self->response_timer_armed_ = cut.next != asio::steady_timer::time_point::max();
    self->response_timer_.expires_at(cut.next);
    if (cut.cut) self->writer_wake_.notify();
  }
}

// The connection is at work while a handler works for one of its streams;
// otherwise it is reading while streams are open (each arrival of bytes
// winds the stall clock back), and idle when none is. Traffic that opens no
// stream (pings, settings) does not keep an idle connection.
template <typename Socket>
void Http2Connection<Socket>::watch_progress(bool bytes_arrived) {
  if (done_) return;
  const ConnectionWatch::State state = watch_->state();
  if (handlers_at_work_ > 0) {
    if (state != ConnectionWatch::State::kBusy) watch_->busy();
  } else if (session_.has_streams()) {
    if (state != ConnectionWatch::State::kBody || bytes_arrived) watch_->body();
  } else if (state != ConnectionWatch::State::kIdle) {
    watch_->idle();
  }
}

template <typename Socket>
void Http2Connection<Socket>::shut_down() {
  if (done_) return;
  done_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  writer_wake_.notify();
  reader_wake_.notify();
  response_timer_.cancel();
  session_.close_all();
  for (auto& [id, route] : routes_) {
    route->body_changed.notify();
    route->cancel.emit(asio::cancellation_type::terminal);
  }
}

template <typename Socket>
asio::awaitable<void> Http2Connection<Socket>::run(std::string received) {
  if (!session_.start()) co_return;
  // The read loop reads at once before it waits (read_loop): the socket must
  // not block, whoever handed it over.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  auto self = this->shared_from_this();
  watch_->hand_over([this] { shut_down(); });
  watch_->idle();
  // The writer runs beside the reader; whichever ends first ends both.
  asio::co_spawn(socket_.get_executor(), write_then_close(self), asio::detached);
  asio::co_spawn(socket_.get_executor(), cut_late_responses(self), asio::detached);
  co_await read_loop(std::move(received));
  // The writer flushes what the last read produced (a GOAWAY, say), then
  // closes the connection.
  reading_done_ = true;
  writer_wake_.notify();
}

// Continues a connection as HTTP/2; `received` holds the bytes already read,
// the preface among them; `watch` and `client` are the connection's,
// handed over.
template <typename Socket>
asio::awaitable<void> serve(Socket socket, std::shared_ptr<const RequestHandler> handler,
                            std::string received, std::shared_ptr<ConnectionWatch> watch,
                            who::ClientIdentity client) {
  auto connection = std::make_shared<Http2Connection<Socket>>(std::move(socket), std::move(handler),
                                                              std::move(watch), std::move(client));
  co_await connection->run(std::move(received));
}

}  // namespace http::http2_driver
