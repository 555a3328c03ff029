#include "platform/event_report.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/wide_text.h"

namespace platform {
namespace {

WORD event_type(EventSeverity severity) {
  switch (severity) {
    case EventSeverity::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventSeverity::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventSeverity::kInformation:
      return EVENTLOG_INFORMATION_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

// The event's strings are its whole text, then its parts, then its fields'
// values (the event's data keeps each apart); the message table's entry for
// the event's ID makes the text from the parts (%2 is the first). The text
// comes first so that a reader of the strings alone still has it whole.
void report_event(std::string_view source, EventSeverity severity, EventIdentity id,
                  std::string_view text, std::span<const std::string> parts,
                  std::span<const EventField> fields) {
  Result<std::wstring> name = utf8_to_wide(source);
  if (!name) return;
  std::vector<std::wstring> wide;
  const auto add = [&wide](std::string_view utf8) {
    Result<std::wstring> converted = utf8_to_wide(utf8);
    if (!converted) return false;
    wide.push_back(std::move(converted.value()));
    return true;
  };
  if (!add(text)) return;
  // Event 1 is the text alone.
  if (id.windows_id != 1) {
    for (const std::string& part : parts) {
      if (!add(part)) return;
    }
    for (const EventField& field : fields) {
      if (!add(field.value)) return;
    }
  }
  std::vector<const wchar_t*> strings;
  strings.reserve(wide.size());
  for (const std::wstring& string : wide) strings.push_back(string.c_str());
  // Registered for each event: events are few (the callers limit them), and
  // nothing stays open that could leak or be shared between threads.
  HANDLE log = RegisterEventSourceW(nullptr, name.value().c_str());
  if (log == nullptr) return;
  ReportEventW(log, event_type(severity), 0, id.windows_id, nullptr,
               static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
  DeregisterEventSource(log);
}

}  // namespace platform
