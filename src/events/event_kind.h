// EventKind: each kind of event the service reports, with the identifiers an
// administrator filters and alerts on: the Windows Event Log's event ID (the
// message table's, packaging/windows/events.mc, which formats the text from
// the event's strings) and the journal's MESSAGE_ID (128 bits, as the
// journal's catalog has them, packaging/linux/qz-helper-service.catalog,
// which explains each). An ID is never reused: a kind that goes keeps its
// IDs unused.
//
// Each kind's text is its form with its parts put in: "%1" stands for the
// first part, and so on, as in the message table. For an event a client's
// request caused, the last part is "; asked by ..." (service_events.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/event_report.h"

namespace events {

enum class EventKind {
  kNotice,               // the test service's own notices: the text alone
  kStarted,              // listening, with the version and the permitted digest
  kBindError,            // the port could not be had
  kLaunched,             // a child started
  kLaunchError,          // a start that passed the check could not launch
  kStopped,              // the child was stopped
  kCaptureEnded,         // the capture of a child's standard error ended
  kStartRefused,         // a start of a program other than the permitted one
  kStartNotChecked,      // a start whose program was too large or too slow to hash
  kStartRefusedForLoad,  // a start refused because too many wait for their check
  kEventsLeftOut,        // how many of an account's events were left out
};

struct EventKindInfo {
  EventKind kind;
  std::string_view name;        // as the README's table names it
  std::uint16_t windows_id;     // the Event Log's event ID
  std::string_view message_id;  // the journal's MESSAGE_ID, 32 lowercase hex digits
  platform::EventSeverity severity;
  std::string_view form;  // the text, with %1, %2, ... for its parts
  std::size_t parts;      // how many parts the form takes
};

// Every kind, in the order above.
std::span<const EventKindInfo> event_kinds();
const EventKindInfo& event_kind(EventKind kind);

// The text of an event of `kind`: its form with `parts` put in (a part's
// own "%" is kept as it is). Parts beyond the form's are left out of the
// text; a part the form has and `parts` does not is empty.
std::string event_text(EventKind kind, std::span<const std::string> parts);

}  // namespace events
