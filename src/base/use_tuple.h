// The completion token the Control API uses: as_tuple(use_awaitable), so
// expected failures (a client that went away) come back as values and the
// happy path reads top to bottom.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace base {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace base
