// The system's own log, where administrators look for a service's events.
//
// Linux: one line on standard error, prefixed with the kernel-style
// priority ("<3>" error, "<4>" warning, "<6>" information) that the journal
// reads (journalctl -u qz-helper-service) and that qz-supervise shows as is.
// Windows: the Event Log (ReportEventW) under `source`, the event source
// that the installer registers.
//
// Stateless; safe from any thread; never fails towards the caller (an event
// that cannot be written is lost).
#pragma once

#include <string_view>

namespace platform {

enum class EventSeverity { kError, kWarning, kInformation };

void report_event(std::string_view source, EventSeverity severity, std::string_view text);

}  // namespace platform
