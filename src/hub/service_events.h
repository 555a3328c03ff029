// ServiceEvents: the service's own log of what it does (started and
// listening, launches, refused starts, launch errors, stops, the end of a
// child's capture), written to the system's log (platform/event_report.h).
// Each event is a text and, for logs that keep them (the journal), fields
// that carry the path, the digests and the child's pid on their own. An
// event that a client's request caused also names the client: its account
// and, where it can be found, its process (client_identity.h).
//
// Clients cause most events, so a flood of requests must not become a
// flood of log lines, nor hide what other accounts do: each account has a
// budget of kEventsPerSecond events in any one-second window for the events
// its requests cause (refused starts), and one as large of its own for its
// launch errors; the rest are counted, and that account's next event
// written is preceded by one line saying how many of its events were left
// out. Clients whose account is unknown share one budget. Launches and
// stops are never left out: there is one child at a time, so each is
// bounded by the launches, which must hash the permitted program and start
// a process; nor are the service's own events (listening, the end of a
// child's capture, one per child). Text that a client chose (a path) is
// written through loggable(), in the text and in its field alike, so it
// can neither forge lines nor fill the log. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/client_identity.h"
#include "platform/event_report.h"
#include "platform/mutex.h"

namespace hub {

// The name the service logs under: its service name, which is also the
// Windows event source its installer registers and, on Linux, the
// journal's SYSLOG_IDENTIFIER of its events. The one place the name is
// spelled: the host registers under it (host/service_name.h).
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
  // Nothing to remember at `now`: the window is over and nothing is
  // waiting to be reported.
  bool forgettable(Clock::time_point now) const;

 private:
  std::size_t per_second_;
  Clock::time_point window_start_{};
  std::size_t in_window_ = 0;
  std::uint64_t left_out_ = 0;
};

// One EventThrottle per budget (an account's requests, its launch errors),
// made on an event of that budget and forgotten once it has nothing to
// remember, so that the budgets kept follow the accounts at work. Pure; not
// thread-safe.
class EventBudgets {
 public:
  using Clock = EventThrottle::Clock;

  // Beyond `max_budgets` budgets with something to remember at once, the
  // newcomers share one.
  EventBudgets(std::size_t per_second, std::size_t max_budgets)
      : per_second_(per_second), max_budgets_(max_budgets) {}
  EventThrottle::Verdict admit(const std::string& budget, Clock::time_point now);
  std::size_t size() const { return throttles_.size(); }

 private:
  std::size_t per_second_;
  std::size_t max_budgets_;
  std::unordered_map<std::string, EventThrottle> throttles_;
};

// What an event that a client's request caused counts against.
enum class EventBudget {
  kRequests,      // the account's budget (refused starts)
  kLaunchErrors,  // the account's budget for its launch errors
  kNever,         // nothing: never left out (launches, stops)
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

  // An event that `client`'s request caused, counted against `budget`:
  // the text goes on with "; asked by " and describe_client(), and the
  // client's fields follow `fields`. The client's process is looked for (on
  // Linux a scan of /proc) only once the event is sure to be written,
  // outside the lock.
  void error(const ClientIdentity& client, EventBudget budget, std::string_view text,
             Fields fields = {}) {
    write(platform::EventSeverity::kError, text, fields, &client, budget);
  }
  void warning(const ClientIdentity& client, EventBudget budget, std::string_view text,
               Fields fields = {}) {
    write(platform::EventSeverity::kWarning, text, fields, &client, budget);
  }
  void info(const ClientIdentity& client, EventBudget budget, std::string_view text,
            Fields fields = {}) {
    write(platform::EventSeverity::kInformation, text, fields, &client, budget);
  }

  // At most this many budgets are kept apart (accounts are few: an
  // account's budget is forgotten a second after its last event).
  static constexpr std::size_t kMaxBudgets = 1024;

 private:
  // Without a client: one of the service's own events, never left out.
  void write(platform::EventSeverity severity, std::string_view text, Fields fields,
             const ClientIdentity* client = nullptr, EventBudget budget = EventBudget::kNever);
  // Writes one admitted event, after the line that counts the `left_out`
  // events of `whose` (describe_account()).
  void emit(platform::EventSeverity severity, std::string_view text,
            std::span<const platform::EventField> fields, std::uint64_t left_out,
            const std::string& whose);

  // Guards the budgets, and keeps each event's lines (the count of those
  // left out before it, then its own) together.
  platform::Mutex mutex_;
  EventBudgets budgets_ QZ_GUARDED_BY(mutex_){kEventsPerSecond, kMaxBudgets};
};

// How the count of left-out events names whose they were: "nobody (uid
// 65534)", or "clients whose account is unknown" (who share a budget).
std::string describe_account(const ClientIdentity& client);

}  // namespace hub
