// What the server gives each connection, as one value: built once by the
// run sequence (host/control_port.cpp) and handed down to the accept
// loop and the connection table. The defaults are the shipped service's
// and nothing in the shipped service changes them.
//
// The test service may run every connection clock a whole number of times
// faster (with_clocks_divided), so that the black-box suites that prove the
// timeouts wait seconds instead of minutes; the ratios between the clocks
// stay those of the defaults, so what each of those suites proves (a head
// cut before an idle connection, a write limit beyond the head's) still
// holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_table.h"
#include "platform/peer_account.h"

namespace http {

struct ServerSettings {
  // How long a connection may spend in each state (connection_table.h).
  ConnectionTimeouts timeouts;
  // How long the accept loop rests after an accept failed for want of
  // descriptors or memory, while pending clients wait in the backlog.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::seconds(1);
  // The most client sockets held at once (open_socket_ceiling, from the
  // descriptor limit); 0 leaves them to the connection table alone.
  std::size_t max_open_sockets = 0;
  // The file of subordinate uid ranges whose uids count as their owners'
  // accounts (who/subordinate_id_file.h): the system's; the test service
  // may be given one of its own.
  std::string subordinate_id_file = platform::subordinate_id_file();
};

// The largest divisor with_clocks_divided takes: 60 s / 1000 is 60 ms,
// about the shortest a loaded machine still keeps apart from "at once".
inline constexpr std::uint32_t kMaxClockDivisor = 1000;

// `settings` with every connection timeout divided by `divisor` (1 to
// kMaxClockDivisor; anything else leaves them as they are).
ServerSettings with_clocks_divided(ServerSettings settings, std::uint32_t divisor);

// A clock divisor written as decimal digits, without sign, spaces or
// leading zeros, from 1 to kMaxClockDivisor; nullopt for anything else.
std::optional<std::uint32_t> parse_clock_divisor(std::string_view text);

}  // namespace http
