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
// can neither forge lines nor fill the log.
//
// Events are written by a thread of their own, in the order they came, so
// that no request waits for the log: an event names its client's account
// at once, and the client's process, where the system does not say which
// it is (Linux), is looked for there, among the account's own processes
// and within a budget (platform::find_client_process); when many events
// wait, not at all. A request that may cause events asks for that search
// when it begins (look_for_process), so that it runs while the client
// still holds its connection; a client that has gone by then is named
// without its process. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log_text.h"
#include "base/mutex.h"
#include "events/event_kind.h"
#include "events/event_throttle.h"
#include "platform/event_report.h"
#include "platform/peer_account.h"
#include "who/client_identity.h"

namespace events {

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
// For a uid of one person's subordinate range (subordinate_ids.h): that
// uid, while QZ_CLIENT_UID names the person's account.
inline constexpr std::string_view kFieldClientSubordinateUid = "QZ_CLIENT_SUBORDINATE_UID";

// What an event that a client's request caused counts against.
enum class EventBudget {
  kRequests,      // the account's budget (refused starts)
  kLaunchErrors,  // the account's budget for its launch errors
  kNever,         // nothing: never left out (launches, stops)
};

class ServiceEvents {
 public:
  using Fields = std::initializer_list<platform::EventField>;

  // Starts the writer. The destructor writes what is queued, then ends it.
  ServiceEvents();
  ~ServiceEvents();
  ServiceEvents(const ServiceEvents&) = delete;
  ServiceEvents& operator=(const ServiceEvents&) = delete;

  // Returns once every event queued before it is written (before the
  // process may end: a failed start, a stop).
  void flush();

  // Starts looking for `client`'s process, once per connection, off the
  // caller's path: for a request that may cause events (a start, a stop).
  void look_for_process(const who::ClientIdentity& client);

  // One of the service's own events of `kind`, its text made of `parts`
  // (event_kind.h), with its severity and IDs.
  void report(EventKind kind, std::vector<std::string> parts, Fields fields = {}) {
    write(event_kind(kind).severity, kind, std::move(parts), fields);
  }

  // An event that `client`'s request caused, counted against `budget`: its
  // last part, "; asked by " and describe_client(), is the writer's, and
  // the client's fields follow `fields`. The client's process is looked for
  // by the writer, only once the event is sure to be written.
  void report(const who::ClientIdentity& client, EventBudget budget, EventKind kind,
              std::vector<std::string> parts, Fields fields = {}) {
    write(event_kind(kind).severity, kind, std::move(parts), fields, &client, budget);
  }

  // A notice of the test service's own (EventKind::kNotice): the text alone.
  void error(std::string_view text) { notice(platform::EventSeverity::kError, text); }
  void info(std::string_view text) { notice(platform::EventSeverity::kInformation, text); }

  // At most this many budgets are kept apart (accounts are few: an
  // account's budget is forgotten a second after its last event).
  static constexpr std::size_t kMaxBudgets = 1024;
  // With more events than this waiting, the writer looks for no client's
  // process: the log keeps up with the requests.
  static constexpr std::size_t kMaxWaitingForProcesses = 16;
  // What one search for a client's process may cost, and how much of the
  // writer's time one account's searches may take in a second (an account
  // with thousands of processes and descriptors gets its events written
  // without its pid rather than the writer's time).
  static constexpr platform::ProcessSearchBudget kProcessSearch{std::chrono::milliseconds(20),
                                                                20000};
  static constexpr std::chrono::milliseconds kProcessSearchPerAccount{50};

 private:
  // One admitted event, or a search for a client's process, waiting for
  // the writer.
  struct Pending {
    platform::EventSeverity severity = platform::EventSeverity::kInformation;
    EventKind kind = EventKind::kNotice;
    std::vector<std::string> parts;
    std::vector<platform::EventField> fields;
    std::optional<who::ClientIdentity> client;  // whose request caused it
    std::uint64_t left_out = 0;                 // of the client's account, before it
    bool search_only = false;                   // no event: look for the client's process
  };

  // Without a client: one of the service's own events, never left out.
  void write(platform::EventSeverity severity, EventKind kind, std::vector<std::string> parts,
             Fields fields, const who::ClientIdentity* client = nullptr,
             EventBudget budget = EventBudget::kNever);
  void notice(platform::EventSeverity severity, std::string_view text) {
    write(severity, EventKind::kNotice, {std::string(text)}, {});
  }
  // The writer's loop, and how it writes one event.
  void run();
  void emit(Pending& event, bool find_process);
  // The writer's search for `client`'s process, within the account's time.
  void search(const who::ClientIdentity& client);

  base::Mutex mutex_;
  EventThrottles budgets_ QZ_GUARDED_BY(mutex_){kEventsPerSecond, kMaxBudgets};
  std::deque<Pending> queue_ QZ_GUARDED_BY(mutex_);
  std::uint64_t queued_ QZ_GUARDED_BY(mutex_) = 0;   // events ever queued
  std::uint64_t written_ QZ_GUARDED_BY(mutex_) = 0;  // of those, written (or lost)
  bool ending_ QZ_GUARDED_BY(mutex_) = false;
  bool writer_running_ QZ_GUARDED_BY(mutex_) = false;
  std::condition_variable queue_changed_;
  // The writer's alone: each account's time spent searching in its current
  // second.
  struct SearchTime {
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration spent{};
  };
  std::unordered_map<std::string, SearchTime> search_time_;
  std::thread writer_;
};

}  // namespace events
