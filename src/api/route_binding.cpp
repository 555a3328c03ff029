#include "api/route_binding.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "api/route_work.h"
#include "platform/os_error.h"

namespace api {

namespace {

// Starts `work` on `pool`; the request resumes on its own executor with
// the work's result. The work never throws (each below turns a failure
// into its reply), so nothing but a value crosses between the threads.
// Built without coroutine lambdas: GCC 12 mis-handles init-captures inside
// coroutine bodies.
template <typename Value>
struct RunOnPool {
  asio::any_io_executor pool;

  template <typename Handler, typename Work>
  void operator()(Handler handler, Work work) const {
    asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
      Value value = work();
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    });
  }
};

template <typename Value, typename Work>
asio::awaitable<Value> on_pool(asio::any_io_executor pool, Work work) {
  static_assert(noexcept(work()), "work on the pool answers with a value, never an exception");
  return asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
      RunOnPool<Value>{std::move(pool)}, asio::use_awaitable, std::move(work));
}

// What a launch or a stop answers when the work itself fails: memory ran
// out on the way (nothing else throws there).
TextReply out_of_memory_reply() noexcept {
  try {
    return TextReply{platform::system_error_text(platform::out_of_memory_error()), std::nullopt};
  } catch (...) {
    return TextReply{};
  }
}

struct LaunchWork {
  const RouteState* state;
  const StartParams* params;
  platform::ProgramFile* program;
  const who::ClientIdentity* client;
  TextReply operator()() const noexcept {
    // The end of the pool's work item: a failure becomes the launch's reply.
    try {
      return launch_start(state->slot, state->log, state->events, std::move(*program), *params,
                          *client);
    } catch (...) {
      return out_of_memory_reply();
    }
  }
};

struct StopWork {
  runner::ChildSlot* slot;
  const who::ClientIdentity* client;
  TextReply operator()() const noexcept {
    // A stop that memory ran out in was made or not; it answers as a stop.
    try {
      return handle_stop(*slot, *client);
    } catch (...) {
      return TextReply{};
    }
  }
};

// Checks and hashes the start's program in its turn in the HashingQueue
// into `hashed` and `reach`; a reply when the start ends there (refused for
// load, or its client left).
asio::awaitable<std::optional<TextReply>> hash_for_start(const RouteState& state, RoutePools pools,
                                                         const StartParams& params,
                                                         const who::ClientIdentity& client,
                                                         platform::HashedProgram& hashed,
                                                         platform::PathReach& reach) {
  // A path with a NUL names no file the system could open.
  if (params.path.find('\0') != std::string::npos) co_return std::nullopt;
  std::optional<platform::PeerOwner> asker;
  if (client.known()) asker = client.peer;
  runner::HashingQueue::Result result = co_await pools.hashing->hash(
      client.key, std::move(asker), params.path, params.path.size() + params.arg.size());
  switch (result.outcome) {
    case runner::HashingQueue::Outcome::kAccountFull:
    case runner::HashingQueue::Outcome::kServiceFull:
      co_return refuse_start_for_load(
          state.events, params, client,
          result.outcome == runner::HashingQueue::Outcome::kAccountFull);
    case runner::HashingQueue::Outcome::kCancelled:
      co_return TextReply{};  // nobody is left to read it
    case runner::HashingQueue::Outcome::kTimedOut:
      hashed.failure = platform::HashFailure::kStopped;
      break;
    case runner::HashingQueue::Outcome::kHashed:
      hashed = std::move(result.hashed);
      reach = result.reach;
      break;
  }
  co_return std::nullopt;
}

// Checking and hashing wait their turn in the HashingQueue; the launch,
// which may wait for the previous child to end, runs on the blocking pool.
// The request's coroutine frame owns the parameters, the client's identity
// and the program file throughout. A start whose client has left is not
// launched.
asio::awaitable<TextReply> handle_start(RouteState state, RoutePools pools, StartParams params,
                                        who::ClientIdentity client) {
  // Whatever comes of it is logged, naming the client's process if found.
  state.events.look_for_process(client);
  platform::HashedProgram hashed{{}, {}, {}, platform::HashFailure::kUnreadable};
  platform::PathReach reach;
  std::optional<TextReply> ended =
      co_await hash_for_start(state, pools, params, client, hashed, reach);
  if (ended) co_return std::move(*ended);
  StartCheck check =
      check_start(state.events, state.permitted, params, client, std::move(hashed), reach);
  if (check.refusal) co_return std::move(*check.refusal);
  co_return co_await on_pool<TextReply>(pools.blocking,
                                        LaunchWork{&state, &params, &check.program, &client});
}

asio::awaitable<TextReply> handle_stop_route(RouteState state, RoutePools pools,
                                             who::ClientIdentity client) {
  state.events.look_for_process(client);
  co_return co_await on_pool<TextReply>(std::move(pools.blocking), StopWork{&state.slot, &client});
}

}  // namespace

RouteHandlers make_route_handlers(RouteState state, RoutePools pools) {
  RouteHandlers handlers;
  handlers.ping = [permitted = state.permitted](const who::ClientIdentity&) {
    return handle_ping(permitted);
  };
  handlers.start = std::bind_front(handle_start, state, pools);
  handlers.stop = std::bind_front(handle_stop_route, state, pools);
  handlers.logs = [&log = state.log](const who::ClientIdentity&) { return handle_logs(log); };
  return handlers;
}

}  // namespace api
