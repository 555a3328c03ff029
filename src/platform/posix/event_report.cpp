#include "platform/event_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/posix/journal.h"
#include "platform/posix/write_all.h"

namespace platform {
namespace {

// One write(2) per line, so lines of concurrent events never interleave.
void write_priority_line(EventSeverity severity, std::string_view text) {
  std::string line = severity == EventSeverity::kError     ? "<3>"
                     : severity == EventSeverity::kWarning ? "<4>"
                                                           : "<6>";
  line.append(text);
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace

void report_event(std::string_view source, EventSeverity severity, EventIdentity id,
                  std::string_view text, std::span<const std::string>,
                  std::span<const EventField> fields) {
  // Under systemd the stream on standard error is shared with the children,
  // who inherit it as their standard output: only an entry of the native
  // protocol is the service's own. The service never changes its
  // environment, so reading it here races with nothing.
  if (is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO) &&
      send_journal_entry(kJournalSocketPath,
                         journal_entry(severity, source, id.message_id, text, fields))) {
    return;
  }
  // Not under the journal, or the journal did not take the entry (not
  // running, its queue full): the line on standard error still tells.
  write_priority_line(severity, text);
}

}  // namespace platform
