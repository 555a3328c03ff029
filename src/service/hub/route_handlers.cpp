/*
 * Binds the handler functions to a Hub and to the executor that may block. Start and stop are
 * packed into small function objects that own their arguments, run on that executor through
 * on_pool(), and hand the reply back to the waiting request on its own executor. Ping and logs are
 * coroutines that finish where they are called.
 */
#include "service/hub/route_handlers.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "service/hub/handlers.h"

namespace hub {

namespace {

// Starts `work` on the blocking pool; the request resumes on its own
// executor with the reply. Built without coroutine lambdas: GCC 12
// mis-handles init-captures inside coroutine bodies.
struct RunOnPool {
  asio::any_io_executor pool;

  template <typename Handler, typename Work>
  void operator()(Handler handler, Work work) const {
    // The lambda is mutable because the handler is moved out of it again: a completion handler is
    // move-only and may be called once.
    asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
      TextReply reply = work();
      // Read before the handler is moved into the next lambda; within one call the order of the
      // two would be unspecified.
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor, [handler = std::move(handler), reply = std::move(reply)]() mutable {
        std::move(handler)(std::move(reply));
      });
    });
  }
};

template <typename Work>
asio::awaitable<TextReply> on_pool(asio::any_io_executor pool, Work work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(TextReply)>(
      RunOnPool{std::move(pool)}, asio::use_awaitable, std::move(work));
}

struct StartWork {
  Hub* hub;
  StartParams params;
  TextReply operator()() const { return handle_start(*hub, params); }
};

struct StopWork {
  Hub* hub;
  TextReply operator()() const { return handle_stop(*hub); }
};

asio::awaitable<TextReply> ping() {
  co_return handle_ping();
}

asio::awaitable<TextReply> start(Hub& hub, asio::any_io_executor pool, StartParams params) {
  // The parameters move into the work object, so they stay alive while the job waits its turn on
  // the pool.
  return on_pool(std::move(pool), StartWork{&hub, std::move(params)});
}

asio::awaitable<TextReply> stop(Hub& hub, asio::any_io_executor pool) {
  return on_pool(std::move(pool), StopWork{&hub});
}

asio::awaitable<TextReply> logs(Hub& hub) {
  co_return handle_logs(hub);
}

}  // namespace

RouteHandlers make_route_handlers(Hub& hub, asio::any_io_executor blocking) {
  RouteHandlers handlers;
  handlers.ping = ping;
  // std::ref keeps the binding from copying the Hub, which must therefore outlive the handlers.
  handlers.start = std::bind_front(start, std::ref(hub), blocking);
  handlers.stop = std::bind_front(stop, std::ref(hub), blocking);
  handlers.logs = std::bind_front(logs, std::ref(hub));
  return handlers;
}

}  // namespace hub
