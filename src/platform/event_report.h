// The system's own log, where administrators look for a service's events.
//
// Linux under systemd (standard error is the journal stream that
// JOURNAL_STREAM names): one entry per event through the journal's native
// protocol, with PRIORITY, SYSLOG_IDENTIFIER (`source`), MESSAGE and the
// event's own fields, so that nothing the service's children write to the
// stream they share with it can pass for one of its events. Elsewhere (and
// when the journal does not take the entry): one line on standard error,
// prefixed with the kernel-style priority ("<3>" error, "<4>" warning,
// "<6>" information), which qz-supervise shows as it is.
// Windows: the Event Log (ReportEventW) under `source`, the event source
// that the installer registers, with the event's ID: the message table
// (packaging/windows/events.mc) formats the text from the event's strings,
// which are its parts and then its fields' values, so that every part is
// in the event's data as well.
//
// Each event has its identity: the Event Log's event ID, and the journal's
// MESSAGE_ID (32 lowercase hex digits; none for an event without one).
//
// Stateless; safe from any thread; never fails towards the caller (an event
// that cannot be written is lost).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class EventSeverity { kError, kWarning, kInformation };

// One field of an event for a log that keeps fields apart from the text:
// `name` is upper-case letters, digits and underscores, not starting with
// an underscore; a field with an empty value is left out.
struct EventField {
  std::string_view name;
  std::string value;
};

struct EventIdentity {
  std::uint16_t windows_id = 1;
  std::string_view message_id;
};

// `text` is the event's text, made of `parts` as the message table's form
// for `id` says (the Event Log makes it again from the parts).
void report_event(std::string_view source, EventSeverity severity, EventIdentity id,
                  std::string_view text, std::span<const std::string> parts = {},
                  std::span<const EventField> fields = {});

}  // namespace platform
