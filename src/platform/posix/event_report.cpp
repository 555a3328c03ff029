#include "platform/event_report.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

void report_event(std::string_view, EventSeverity severity, std::string_view text) {
  std::string line;
  switch (severity) {
    case EventSeverity::kError:
      line = "<3>";
      break;
    case EventSeverity::kWarning:
      line = "<4>";
      break;
    case EventSeverity::kInformation:
      line = "<6>";
      break;
  }
  line.append(text);
  line += '\n';
  // One write(2) per line, so lines of concurrent events never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace platform
