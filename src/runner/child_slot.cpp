#include "runner/child_slot.h"

#include <utility>

#include "base/log_text.h"

namespace runner {

bool ChildSlot::has_child() const {
  base::MutexLock lock(mutex_);
  return child_.has_value();
}

void ChildSlot::stop_locked(const who::ClientIdentity& client) {
  if (!child_) return;
  ManagedChild ending = std::move(*child_);
  child_.reset();
  const std::uint32_t id = ending.process.id();
  launcher_.stop(ending.process);
  const std::string pid = std::to_string(id);
  events_.report(client, events::EventBudget::kNever, events::EventKind::kStopped, {pid},
                 {{events::kFieldChildPid, pid}});
  // The child has ended: what it wrote is in the pipe. Processes it
  // started may hold the pipe for as long as they like; the capture ends
  // here all the same.
  ending.reader.release();
}

void ChildSlot::stop(const who::ClientIdentity& client) {
  base::MutexLock lock(mutex_);
  stop_locked(client);
}

base::Result<std::uint32_t, LaunchError> ChildSlot::replace(const who::ClientIdentity& client,
                                                            platform::ProgramFile program,
                                                            const std::string& path,
                                                            const std::string& arg) {
  base::MutexLock lock(mutex_);
  stop_locked(client);
  std::optional<StderrReader> reader;
  const platform::StderrTaker make_reader = [&](platform::StderrPipe read_end) -> platform::Status {
    platform::Result<StderrReader> made =
        StderrReader::open(capture_, log_, events_, std::move(read_end));
    if (!made) return made.error();
    reader.emplace(std::move(made.value()));
    return platform::Ok{};
  };
  platform::Result<platform::ChildProcess> spawned =
      launcher_.spawn(std::move(program), path, arg, make_reader);
  if (!spawned) return LaunchError{platform::describe_launch_error(spawned.error())};
  child_.emplace(ManagedChild{std::move(spawned.value()), std::move(*reader)});
  const std::uint32_t id = child_->process.id();
  child_->reader.start(id);
  const std::string shown = base::loggable(path);
  const std::string pid = std::to_string(id);
  events_.report(client, events::EventBudget::kNever, events::EventKind::kLaunched, {shown, pid},
                 {{events::kFieldPath, shown}, {events::kFieldChildPid, pid}});
  return id;
}

}  // namespace runner
