#include "events/service_events.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/log_text.h"
#include "platform/peer_account.h"

namespace events {

namespace {

// The budget an event of `client` counts against: its account's (every
// client whose account is unknown shares one), kept apart for launch
// errors.
std::string budget_name(const who::ClientIdentity& client, EventBudget budget) {
  std::string name = budget == EventBudget::kLaunchErrors ? "launch errors of " : "requests of ";
  name += client.key.text();
  return name;
}

}  // namespace

ServiceEvents::ServiceEvents() {
  try {
    writer_ = std::thread([this] { run(); });
    base::MutexLock lock(mutex_);
    writer_running_ = true;
  } catch (...) {
    // No thread to be had: every event is written where it happens.
  }
}

ServiceEvents::~ServiceEvents() {
  {
    base::MutexLock lock(mutex_);
    ending_ = true;
  }
  queue_changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void ServiceEvents::flush() {
  base::MutexLock lock(mutex_);
  const std::uint64_t wanted = queued_;
  while (writer_running_ && written_ < wanted) lock.wait(queue_changed_);
}

void ServiceEvents::write(platform::EventSeverity severity, EventKind kind,
                          std::vector<std::string> parts, Fields fields,
                          const who::ClientIdentity* client, EventBudget budget) {
  try {
    Pending event{severity,     kind, std::move(parts), {fields.begin(), fields.end()},
                  std::nullopt, 0};
    if (client != nullptr) event.client = *client;
    base::MutexLock lock(mutex_);
    if (client != nullptr && budget != EventBudget::kNever) {
      EventThrottle::Verdict verdict =
          budgets_.admit(budget_name(*client, budget), EventThrottle::Clock::now());
      if (!verdict.write) return;
      event.left_out = verdict.left_out_before;
    }
    if (!writer_running_) {
      emit(event, false);
      return;
    }
    queue_.push_back(std::move(event));
    ++queued_;
  } catch (...) {
    // No memory for the event: it is lost, and the request goes on.
    return;
  }
  queue_changed_.notify_all();
}

void ServiceEvents::look_for_process(const who::ClientIdentity& client) {
  if (!client.known() || client.peer.process.pid || !client.process->ask()) return;
  try {
    Pending search;
    search.client = client;
    search.search_only = true;
    base::MutexLock lock(mutex_);
    if (!writer_running_ || queue_.size() >= kMaxWaitingForProcesses) {
      client.process->answer(std::nullopt);
      return;
    }
    queue_.push_back(std::move(search));
    ++queued_;
  } catch (...) {
    client.process->answer(std::nullopt);
    return;
  }
  queue_changed_.notify_all();
}

void ServiceEvents::run() {
  for (;;) {
    Pending event;
    bool find_process = false;
    {
      base::MutexLock lock(mutex_);
      while (queue_.empty() && !ending_) lock.wait(queue_changed_);
      if (queue_.empty()) {
        writer_running_ = false;
        break;
      }
      event = std::move(queue_.front());
      queue_.pop_front();
      find_process = queue_.size() < kMaxWaitingForProcesses;
    }
    try {
      emit(event, find_process);
    } catch (...) {
      // No memory to write it: the event is lost, the writer goes on.
    }
    {
      base::MutexLock lock(mutex_);
      ++written_;
    }
    queue_changed_.notify_all();
  }
  queue_changed_.notify_all();
}

void ServiceEvents::search(const who::ClientIdentity& client) {
  std::optional<std::uint32_t> pid;
  const auto now = std::chrono::steady_clock::now();
  if (search_time_.size() > kMaxBudgets) {
    std::erase_if(search_time_, [now](const auto& entry) {
      return now - entry.second.since >= std::chrono::seconds(1);
    });
  }
  SearchTime& time = search_time_[client.key.text()];
  if (now - time.since >= std::chrono::seconds(1)) time = {now, {}};
  if (time.spent < kProcessSearchPerAccount) {
    platform::ProcessSearchBudget budget = kProcessSearch;
    budget.time = std::min(budget.time, kProcessSearchPerAccount - time.spent);
    pid = platform::find_client_process(client.peer, budget);
    time.spent += std::chrono::steady_clock::now() - now;
  }
  client.process->answer(pid);
}

namespace {

// Writes one event of `kind` to the system's log: its text, its IDs, its
// parts (the Event Log's strings) and its fields.
void send(EventKind kind, platform::EventSeverity severity, std::span<const std::string> parts,
          std::span<const platform::EventField> fields) {
  const EventKindInfo& info = event_kind(kind);
  platform::report_event(kEventSource, severity, {info.windows_id, info.message_id},
                         event_text(kind, parts), parts, fields);
}

}  // namespace

void ServiceEvents::emit(Pending& event, bool find_process) {
  if (event.search_only) {
    if (!event.client) return;
    if (find_process) {
      search(*event.client);
    } else {
      event.client->process->answer(std::nullopt);
    }
    return;
  }
  std::vector<platform::EventField>& fields = event.fields;
  std::string whose;
  if (event.client) {
    const who::ClientIdentity& client = *event.client;
    std::optional<std::uint32_t> pid = client.peer.process.pid;
    if (client.known() && !pid) {
      // Asked for when the request began, or else looked for now.
      if (client.process->state() != who::ClientProcess::State::kAnswered && find_process &&
          client.process->ask()) {
        search(client);
      }
      pid = client.process->pid();
    }
    event.parts.push_back("; asked by " + who::describe_client(client, pid));
    if (client.known()) {
      fields.push_back({kFieldClientAccount, base::loggable(client.name)});
      fields.push_back({kFieldClientUid, client.account_id});
      if (client.peer.account_id != client.account_id) {
        fields.push_back({kFieldClientSubordinateUid, client.peer.account_id});
      }
      if (pid) fields.push_back({kFieldClientPid, std::to_string(*pid)});
    }
    if (event.left_out > 0) whose = who::describe_account(client);
  }
  if (event.left_out > 0) {
    const std::string left_out[] = {std::to_string(event.left_out), whose,
                                    std::to_string(kEventsPerSecond)};
    send(EventKind::kEventsLeftOut, event_kind(EventKind::kEventsLeftOut).severity, left_out, {});
  }
  send(event.kind, event.severity, event.parts, fields);
}

}  // namespace events
