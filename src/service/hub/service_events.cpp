/*
 * Turns service events into system log entries at a bounded rate. An event first asks the throttle
 * for admission under the mutex; a refused one is only counted. An admitted one is given its
 * client's description and fields, then emitted under the mutex again, along with the count of
 * those refused before it.
 */
#include "service/hub/service_events.h"

#include <optional>
#include <vector>

#include "platform/peer_account.h"
#include "service/hub/log_text.h"

namespace hub {

EventThrottle::Verdict EventThrottle::admit(Clock::time_point now) {
  // A window starts with an admitted event, not on a fixed grid. With 20 a second and the first at
  // 0.0 s, a 21st at 0.4 s is counted; one at 1.0 s opens a new window and reports 1 left out.
  if (in_window_ == 0 || now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= per_second_) {
    ++left_out_;
    return {};
  }
  ++in_window_;
  Verdict verdict{true, left_out_};
  left_out_ = 0;
  return verdict;
}

std::string loggable(std::string_view text) {
  constexpr std::size_t kMaxBytes = 256;
  std::string out;
  std::size_t i = 0;
  // The size is checked before each character, so an escape is never cut in half and the result
  // may slightly pass the limit.
  while (i < text.size() && out.size() < kMaxBytes) {
    i += append_escaped_character(text.substr(i), out);
  }
  if (i < text.size()) out += "...";
  return out;
}

void ServiceEvents::write(platform::EventSeverity severity, std::string_view text, Fields fields,
                          const ClientIdentity* client) {
  EventThrottle::Verdict verdict;
  {
    // This scope must end before emit(), which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    verdict = throttle_.admit(EventThrottle::Clock::now());
  }
  if (!verdict.write) return;
  if (client == nullptr) {
    emit(severity, text, {fields.begin(), fields.size()}, verdict.left_out_before);
    return;
  }
  const std::optional<std::uint32_t> pid = platform::find_client_process(client->process);
  std::string full = std::string(text) + "; asked by " + describe_client(*client, pid);
  std::vector<platform::EventField> all(fields.begin(), fields.end());
  // Without a known account no client field is added, not even for a process that was found.
  if (client->known()) {
    all.push_back({kFieldClientAccount, loggable(client->name)});
    all.push_back({kFieldClientUid, client->account_id});
    if (pid) all.push_back({kFieldClientPid, std::to_string(*pid)});
  }
  emit(severity, full, all, verdict.left_out_before);
}

void ServiceEvents::emit(platform::EventSeverity severity, std::string_view text,
                         std::span<const platform::EventField> fields, std::uint64_t left_out) {
  std::lock_guard lock(mutex_);
  if (left_out > 0) {
    platform::report_event(kEventSource, platform::EventSeverity::kWarning,
                           std::to_string(left_out) + " events left out: more than " +
                               std::to_string(kEventsPerSecond) + " a second");
  }
  platform::report_event(kEventSource, severity, text, fields);
}

}  // namespace hub
