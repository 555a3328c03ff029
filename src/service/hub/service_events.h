// ServiceEvents: the service's own log of what it does (started and
// listening, launches, refused starts, launch errors, stops, the end of a
// child's capture), written to the system's log (platform/event_report.h).
// Each event is a text and, for logs that keep them (the journal), fields
// that carry the path, the digests and the child's pid on their own. An
// event that a client's request caused also names the client: its account
// and, where it can be found, its process (client_identity.h).
//
// Clients cause most events, so a flood of requests must not become a
// flood of log lines: at most kEventsPerSecond events are written in any
// one-second window; the rest are counted, and the next event written after
// them is preceded by one line saying how many were left out. Text that a
// client chose (a path) is written through loggable(), in the text and in
// its field alike, so it can neither forge lines nor fill the log. Safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/event_report.h"
#include "service/hub/client_identity.h"

namespace hub {

// The name the service logs under: its service name, which is also the
// Windows event source its installer registers and, on Linux, the
// journal's SYSLOG_IDENTIFIER of its events.
inline constexpr std::string_view kEventSource = "qzHelperService";

inline constexpr std::size_t kEventsPerSecond = 20;

// The names of the events' fields.
inline constexpr std::string_view kFieldPath = "QZ_PATH";      // as loggable() writes it
inline constexpr std::string_view kFieldDigest = "QZ_DIGEST";  // of the file at the path
inline constexpr std::string_view kFieldAllowedDigest = "QZ_ALLOWED_DIGEST";
inline constexpr std::string_view kFieldChildPid = "QZ_CHILD_PID";
// The client whose request caused the event, when its account is known:
// the account's name (as loggable() writes it) and id (the uid; on Windows,
// whose log keeps no fields, the SID), and its process where found.
inline constexpr std::string_view kFieldClientAccount = "QZ_CLIENT_ACCOUNT";
inline constexpr std::string_view kFieldClientUid = "QZ_CLIENT_UID";
inline constexpr std::string_view kFieldClientPid = "QZ_CLIENT_PID";

// How many events a window of one second admits. Pure; not thread-safe.
class EventThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool write = false;
    std::uint64_t left_out_before = 0;  // to be reported before this event
  };

  explicit EventThrottle(std::size_t per_second) : per_second_(per_second) {}
  Verdict admit(Clock::time_point now);

 private:
  std::size_t per_second_;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::uint64_t left_out_ = 0;
};

// `text` made safe for one log line: escaped as log_text.h says, and cut
// to its first 256 bytes with "..." after it.
std::string loggable(std::string_view text);

class ServiceEvents {
 public:
  using Fields = std::initializer_list<platform::EventField>;

  void error(std::string_view text, Fields fields = {}) {
    write(platform::EventSeverity::kError, text, fields);
  }
  void warning(std::string_view text, Fields fields = {}) {
    write(platform::EventSeverity::kWarning, text, fields);
  }
  void info(std::string_view text, Fields fields = {}) {
    write(platform::EventSeverity::kInformation, text, fields);
  }

  // An event that `client`'s request caused: the text goes on with
  // "; asked by " and describe_client(), and the client's fields follow
  // `fields`. The client's process is looked for (on Linux a scan of /proc)
  // only once the event is sure to be written, outside the lock.
  void error(const ClientIdentity& client, std::string_view text, Fields fields = {}) {
    write(platform::EventSeverity::kError, text, fields, &client);
  }
  void warning(const ClientIdentity& client, std::string_view text, Fields fields = {}) {
    write(platform::EventSeverity::kWarning, text, fields, &client);
  }
  void info(const ClientIdentity& client, std::string_view text, Fields fields = {}) {
    write(platform::EventSeverity::kInformation, text, fields, &client);
  }

 private:
  void write(platform::EventSeverity severity, std::string_view text, Fields fields,
             const ClientIdentity* client = nullptr);
  // Writes one admitted event, after the line that counts `left_out`.
  void emit(platform::EventSeverity severity, std::string_view text,
            std::span<const platform::EventField> fields, std::uint64_t left_out);

  // Guards the throttle, and keeps each event's lines (the count of those
  // left out before it, then its own) together.
  std::mutex mutex_;
  EventThrottle throttle_{kEventsPerSecond};
};

}  // namespace hub
