#include "service/hub/hub.h"

#include <utility>

namespace hub {

void LogBuffer::append(std::string line) {
  line += '\n';
  std::lock_guard lock(mutex_);
  if (count_ == kCapacity) {
    entries_[first_] = std::move(line);  // the newest takes the oldest's place
    first_ = (first_ + 1) % kCapacity;
    return;
  }
  entries_[(first_ + count_) % kCapacity] = std::move(line);
  ++count_;
}

std::string LogBuffer::joined() const {
  std::lock_guard lock(mutex_);
  std::size_t size = count_ == 0 ? 0 : count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) size += entries_[(first_ + i) % kCapacity].size();
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i > 0) body += '\n';
    body += entries_[(first_ + i) % kCapacity];
  }
  return body;
}

Hub& the_hub() {
  static Hub hub;
  return hub;
}

void append_log_line(LogBuffer& buffer, std::string line) {
  buffer.append(std::move(line));
}

void stop_child_locked(std::optional<ManagedChild>& child, ServiceEvents& events,
                       const ClientIdentity& client) {
  if (!child) return;
  ManagedChild ending = std::move(*child);
  child.reset();
  const std::uint32_t id = ending.process.id();
  ending.process.terminate_and_wait();
  const std::string pid = std::to_string(id);
  events.info(client, EventBudget::kNever, "stopped the child, pid " + pid,
              {{kFieldChildPid, pid}});
  // The child has ended: what it wrote is in the pipe. Processes it
  // started may hold the pipe for as long as they like; the capture ends
  // here all the same.
  ending.reader.release();
}

void stop_child(ChildSlot& slot, ServiceEvents& events, const ClientIdentity& client) {
  std::lock_guard lock(slot.mutex);
  stop_child_locked(slot.child, events, client);
}

}  // namespace hub
