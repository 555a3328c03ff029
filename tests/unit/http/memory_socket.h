// MemorySocket: an in-memory stand-in for a connection's TCP socket.
//
// The connection code (http1_driver.h, http2_driver.h) is written once for
// any socket type: the service builds it for asio's tcp::socket, and the
// unit tests build it for this one, which lets the same code be driven
// without a network, by a scripted client that can misbehave on cue.
//
// The peer is a script: what it sends, read by read; whether it then closes
// (reads end with eof) or goes silent (reads wait); how much of the output
// one write hands over; and how much the peer reads before it stops reading
// (later writes wait). Like a socket's, every operation completes through
// the executor, never inside the call that starts it, and an operation that
// waits for a silent peer ends only when the socket is closed, or when it is
// cancelled (per-operation cancellation), with operation_aborted. What the connection writes is
// dropped, or kept where the script says.
//
// Used from one executor at a time, as the connection uses its socket.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class MemorySocket {
 public:
  using executor_type = asio::any_io_executor;

  struct Peer {
    // What the peer sends, one entry per read (a read into a smaller buffer
    // leaves the rest of its entry for the next). Empty entries are skipped:
    // a socket never reads zero bytes but at the end of the input.
    std::vector<std::string> sends;
    // After the last entry the peer goes silent instead of closing.
    bool silent_at_end = false;
    // The most bytes one write hands over; 0 for no limit.
    std::size_t write_limit = 0;
    // The peer stops reading after this many bytes.
    std::size_t reads_at_most = std::numeric_limits<std::size_t>::max();
    // Where the peer keeps what it reads; null drops it.
    std::string* received = nullptr;
  };

  MemorySocket(const executor_type& executor, Peer peer)
      : state_(std::make_shared<State>(executor, std::move(peer))) {}

  executor_type get_executor() const { return state_->executor; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [state = state_](auto handler, const MutableBuffers& buffers) {
          if (state->open && !state->input_left() && state->peer.silent_at_end) {
            state->wait_until_closed(std::move(handler));
            return;
          }
          auto executor = asio::get_associated_executor(handler, state->executor);
          asio::post(executor, [state, buffers, handler = std::move(handler)]() mutable {
            asio::error_code error;
            std::size_t count = 0;
            if (!state->open) {
              error = asio::error::operation_aborted;
            } else if (!state->input_left()) {
              error = asio::error::eof;
            } else {
              count = asio::buffer_copy(buffers, asio::buffer(state->next_input()));
              state->consume_input(count);
            }
            std::move(handler)(error, count);
          });
        },
        token, buffers);
  }

  // A read that never waits: would_block while the peer is silent.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, asio::error_code& error) {
    error = {};
    if (!state_->open) {
      error = asio::error::bad_descriptor;
      return 0;
    }
    if (!state_->input_left()) {
      if (state_->peer.silent_at_end) {
        error = asio::error::would_block;
      } else {
        error = asio::error::eof;
      }
      return 0;
    }
    const std::size_t count = asio::buffer_copy(buffers, asio::buffer(state_->next_input()));
    state_->consume_input(count);
    return count;
  }
  void non_blocking(bool, asio::error_code& error) { error = {}; }

  // Completes once a read would: input is there, the input has ended, or
  // the socket was closed.
  template <typename Token>
  auto async_wait(asio::socket_base::wait_type, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [state = state_](auto handler) {
          if (state->open && !state->input_left() && state->peer.silent_at_end) {
            // The handler's executor and cancellation slot go with it.
            auto executor = asio::get_associated_executor(handler, state->executor);
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->wait_until_closed(asio::bind_cancellation_slot(
                slot,
                asio::bind_executor(executor, [handler = std::move(handler)](asio::error_code error,
                                                                             std::size_t) mutable {
                  std::move(handler)(error);
                })));
            return;
          }
          auto executor = asio::get_associated_executor(handler, state->executor);
          asio::post(executor, [state, handler = std::move(handler)]() mutable {
            std::move(handler)(state->open ? asio::error_code() : asio::error::operation_aborted);
          });
        },
        token);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [state = state_](auto handler, const ConstBuffers& buffers) {
          if (state->open && state->written >= state->peer.reads_at_most) {
            state->wait_until_closed(std::move(handler));
            return;
          }
          auto executor = asio::get_associated_executor(handler, state->executor);
          asio::post(executor, [state, buffers, handler = std::move(handler)]() mutable {
            asio::error_code error;
            std::size_t count = 0;
            if (!state->open) {
              error = asio::error::operation_aborted;
            } else {
              count = state->writable(asio::buffer_size(buffers));
              state->keep_output(buffers, count);
              state->written += count;
            }
            std::move(handler)(error, count);
          });
        },
        token, buffers);
  }

  // Ends the operations that wait for the peer, and every one after.
  void close(asio::error_code& error) {
    state_->open = false;
    state_->silence.cancel();
    error = {};
  }

  // What the service does before it closes; nothing for a peer in memory.
  void shutdown(asio::socket_base::shutdown_type, asio::error_code& error) { error = {}; }

 private:
  struct State {
    State(const executor_type& executor, Peer script)
        : executor(executor), peer(std::move(script)), silence(executor) {
      silence.expires_at(asio::steady_timer::time_point::max());
    }

    bool input_left();
    std::string_view next_input() const;
    void consume_input(std::size_t count);
    // How much of `wanted` bytes one write hands over.
    std::size_t writable(std::size_t wanted) const;

    template <typename ConstBuffers>
    void keep_output(const ConstBuffers& buffers, std::size_t count) {
      if (peer.received == nullptr) return;
      std::size_t kept = peer.received->size();
      peer.received->resize(kept + count);
      asio::buffer_copy(asio::buffer(peer.received->data() + kept, count), buffers);
    }

    // Completes `handler` with operation_aborted once the socket is closed,
    // or the operation is cancelled through its cancellation slot.
    template <typename Handler>
    void wait_until_closed(Handler handler) {
      auto executor = asio::get_associated_executor(handler, this->executor);
      auto slot = asio::get_associated_cancellation_slot(handler);
      silence.async_wait(asio::bind_cancellation_slot(
          slot, asio::bind_executor(
                    executor, [handler = std::move(handler)](const asio::error_code&) mutable {
                      std::move(handler)(asio::error::operation_aborted, 0);
                    })));
    }

    executor_type executor;
    Peer peer;
    asio::steady_timer silence;  // never expires: cancelled by close()
    bool open = true;
    std::size_t next_send = 0;    // of peer.sends
    std::size_t send_offset = 0;  // bytes of peer.sends[next_send] already read
    std::size_t written = 0;
  };

  std::shared_ptr<State> state_;
};

}  // namespace http
