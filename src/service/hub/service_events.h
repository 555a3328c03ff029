// ServiceEvents: the service's own log of what it does (started and
// listening, launches, refused starts, launch errors, stops, the end of a
// child's capture), written to the system's log (platform/event_report.h).
// Each event is a text and, for logs that keep them (the journal), fields
// that carry the path, the digests and the child's pid on their own.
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
#include <string>
#include <string_view>

#include "platform/event_report.h"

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

 private:
  void write(platform::EventSeverity severity, std::string_view text, Fields fields);

  std::mutex mutex_;  // orders the lines and guards the throttle
  EventThrottle throttle_{kEventsPerSecond};
};

}  // namespace hub
