#include "platform/event_report.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide_text.h"

namespace platform {
namespace {

// The one message of the service's message table (packaging/windows): its
// text is the event's own, "%1".
constexpr DWORD kEventMessage = 1;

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

// The fields are in the text already: the Event Log keeps the one string.
void report_event(std::string_view source, EventSeverity severity, std::string_view text,
                  std::span<const EventField>) {
  Result<std::wstring> name = utf8_to_wide(source);
  Result<std::wstring> wide = utf8_to_wide(text);
  if (!name || !wide) return;
  // Registered for each event: events are few (the callers limit them), and
  // nothing stays open that could leak or be shared between threads.
  HANDLE log = RegisterEventSourceW(nullptr, name.value().c_str());
  if (log == nullptr) return;
  const wchar_t* strings[] = {wide.value().c_str()};
  ReportEventW(log, event_type(severity), 0, kEventMessage, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

}  // namespace platform
