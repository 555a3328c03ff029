// The journal's native protocol, as systemd's journal daemon takes it: one
// datagram per entry on a Unix socket, each field "NAME=value" and a line
// feed, or, for a value that holds a line feed, the name, a line feed, the
// value's length as a little-endian 64-bit number, the value and a line
// feed. Entries here are small (event texts are bounded), so the
// protocol's other form, a memory file passed for entries too large for a
// datagram, is not needed.
//
// Pure functions and one send; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/event_report.h"
#include "platform/os_error.h"

namespace platform {

// Where the journal daemon listens.
inline constexpr std::string_view kJournalSocketPath = "/run/systemd/journal/socket";

// Whether standard error is the journal stream that the service manager
// connected: `journal_stream` is JOURNAL_STREAM ("device:inode", both
// decimal), null when unset.
bool is_journal_stream(const char* journal_stream, int descriptor);

// One journal entry: PRIORITY, SYSLOG_IDENTIFIER, MESSAGE_ID (when not
// empty) and MESSAGE, then `fields` in order, those with empty values left
// out.
std::string journal_entry(EventSeverity severity, std::string_view identifier,
                          std::string_view message_id, std::string_view message,
                          std::span<const EventField> fields);

// Sends `entry` as one datagram to the socket at `socket_path`, without
// waiting when the journal's queue is full.
Status send_journal_entry(std::string_view socket_path, std::string_view entry);

}  // namespace platform
