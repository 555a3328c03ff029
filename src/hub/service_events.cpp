/*
 * Decides whether an event may be written, then builds its text and reports it. An event counted
 * against a client's budget takes the mutex twice: once in write() to consult that client's
 * throttle, and again in emit() to report. Between the two, the process lookup and the string
 * building run unlocked, so another thread's event may be reported first.
 */
#include "hub/service_events.h"

#include <optional>
#include <vector>

#include "hub/log_text.h"
#include "platform/peer_account.h"

namespace hub {

EventThrottle::Verdict EventThrottle::admit(Clock::time_point now) {
  // A window opens with an event, not on a clock tick. With 20 per second, events 21 to 25 of a
  // window are only counted; the first event a second or more after the window opened starts a new
  // one and carries left_out_before = 5.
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

bool EventThrottle::forgettable(Clock::time_point now) const {
  // A throttle with an unreported count must stay, even long after its window, or the count would
  // be lost.
  return left_out_ == 0 && (in_window_ == 0 || now - window_start_ >= std::chrono::seconds(1));
}

EventThrottle::Verdict EventBudgets::admit(const std::string& budget, Clock::time_point now) {
  auto found = throttles_.find(budget);
  if (found == throttles_.end()) {
    // Expired throttles are swept only when a new budget meets a full map, so the usual call costs
    // one lookup.
    if (throttles_.size() >= max_budgets_) {
      std::erase_if(throttles_, [now](const auto& entry) { return entry.second.forgettable(now); });
    }
    // Still full: the newcomer shares the overflow budget (keys of
    // budgets are never empty).
    const std::string& key = throttles_.size() >= max_budgets_ ? std::string() : budget;
    // try_emplace keeps an existing entry, so newcomers sharing the overflow budget continue its
    // window and count. That entry may take the map one past max_budgets_.
    found = throttles_.try_emplace(key, per_second_).first;
  }
  return found->second.admit(now);
}

std::string loggable(std::string_view text) {
  constexpr std::size_t kMaxBytes = 256;
  std::string out;
  std::size_t i = 0;
  // The limit is on the output and is tested between characters, so no escape or UTF-8 sequence is
  // split. At 255 bytes, a six-byte escape still goes in, making 261 before the dots.
  while (i < text.size() && out.size() < kMaxBytes) {
    i += append_escaped_character(text.substr(i), out);
  }
  if (i < text.size()) out += "...";
  return out;
}

std::string describe_account(const ClientIdentity& client) {
  if (!client.known()) return "clients whose account is unknown";
  const std::string id = platform::account_id_text(client.account_id);
  return client.name == id ? id : loggable(client.name) + " (" + id + ")";
}

namespace {

// The budget an event of `client` counts against: its account's, kept
// apart for launch errors; one for every client whose account is unknown
// (each such client is an account of its own connection, and a flood of
// connections must not be a flood of budgets).
std::string budget_name(const ClientIdentity& client, EventBudget budget) {
  std::string name = budget == EventBudget::kLaunchErrors ? "launch errors of " : "requests of ";
  name += client.known() ? client.key.text() : "unknown accounts";
  return name;
}

}  // namespace

void ServiceEvents::write(platform::EventSeverity severity, std::string_view text, Fields fields,
                          const ClientIdentity* client, EventBudget budget) {
  EventThrottle::Verdict verdict{true, 0};
  if (client != nullptr && budget != EventBudget::kNever) {
    // This lock ends with the block: emit() takes the same mutex, and the process lookup below
    // must not hold up other events.
    platform::MutexLock lock(mutex_);
    verdict = budgets_.admit(budget_name(*client, budget), EventThrottle::Clock::now());
  }
  if (!verdict.write) return;
  if (client == nullptr) {
    emit(severity, text, {fields.begin(), fields.size()}, 0, {});
    return;
  }
  const std::optional<std::uint32_t> pid = platform::find_client_process(client->process);
  std::string full = std::string(text) + "; asked by " + describe_client(*client, pid);
  std::vector<platform::EventField> all(fields.begin(), fields.end());
  if (client->known()) {
    all.push_back({kFieldClientAccount, loggable(client->name)});
    all.push_back({kFieldClientUid, client->account_id});
    if (pid) all.push_back({kFieldClientPid, std::to_string(*pid)});
  }
  emit(severity, full, all, verdict.left_out_before,
       verdict.left_out_before > 0 ? describe_account(*client) : std::string());
}

void ServiceEvents::emit(platform::EventSeverity severity, std::string_view text,
                         std::span<const platform::EventField> fields, std::uint64_t left_out,
                         const std::string& whose) {
  // One hold covers both reports, so no other event comes between the count and the event it
  // precedes.
  platform::MutexLock lock(mutex_);
  if (left_out > 0) {
    platform::report_event(kEventSource, platform::EventSeverity::kWarning,
                           std::to_string(left_out) + " events of " + whose +
                               " left out: more than " + std::to_string(kEventsPerSecond) +
                               " a second");
  }
  platform::report_event(kEventSource, severity, text, fields);
}

}  // namespace hub
