// FakeLauncher: a launcher that starts nothing, for the runner's and the routes' logic.
//
// Every client reaches and may read every path, unless the test says it may
// not reach it (set_unreachable); each path's file has an identity of its
// own. Each file it is asked to hash has the digest the test gave its path
// (none: unreadable); like the real one it holds the file open, ready to launch,
// only when that digest is the permitted one: a real handle (a pipe's end)
// whose value tells which file the launch was handed. A spawn makes a real
// pipe, hands its read end over as the real launcher does, and then closes
// the write end (its "child" has written nothing and is gone), or fails
// with the error the test set. Every call is written down in order.
// Thread-safe: the HashingQueue hashes on threads of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/launcher.h"

namespace unit {

class FakeLauncher final : public platform::Launcher {
 public:
  void set_digest(const std::string& path, std::string digest) {
    std::lock_guard lock(mutex_);
    digests_[path] = std::move(digest);
  }
  void set_unreachable(const std::string& path) {
    std::lock_guard lock(mutex_);
    unreachable_.push_back(path);
  }
  // From now on a spawn hands its StderrTaker a pipe that is no pipe (an
  // empty handle), which no reader can be made for.
  void hand_unusable_pipes() {
    std::lock_guard lock(mutex_);
    unusable_pipes_ = true;
  }

  void fail_spawns_with(std::optional<platform::OsError> error) {
    std::lock_guard lock(mutex_);
    spawn_error_ = error;
  }

  // "reach <path> as <account>", "hash <path>", "spawn <path> <arg>",
  // "stop", in the order they came.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // For each spawn, whether it was handed the very file that hashing
  // <path> held open.
  std::vector<bool> spawned_the_hashed_file() const {
    std::lock_guard lock(mutex_);
    return spawned_hashed_;
  }

  platform::PathReach reach(const platform::PeerOwner& owner, const std::string& path,
                            std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("reach " + path + " as " + owner.account_id);
    if (std::find(unreachable_.begin(), unreachable_.end(), path) != unreachable_.end()) return {};
    return {true, true, identity(path)};
  }

  platform::HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                                        const platform::HashBounds&) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("hash " + path);
    platform::HashedProgram hashed{{}, {}, {}, platform::HashFailure::kUnreadable};
    auto found = digests_.find(path);
    if (found == digests_.end()) return hashed;
    hashed.identity = identity(path);
    hashed.digest_hex = found->second;
    hashed.failure = platform::HashFailure::kNone;
    if (hashed.digest_hex == permitted_digest) {
      platform::Result<platform::StderrPipePair> pipe = platform::create_stderr_pipe();
      if (pipe) {
        held_[path] = pipe.value().child_end.get();
        hashed.file = platform::ProgramFile(std::move(pipe.value().child_end));
      }
    }
    return hashed;
  }

  platform::Result<platform::ChildProcess> spawn(
      platform::ProgramFile file, const std::string& path, const std::string& arg,
      const platform::StderrTaker& take_stderr) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("spawn " + path + " " + arg);
      auto held = held_.find(path);
      spawned_hashed_.push_back(held != held_.end() && file.is_open() &&
                                file.handle().get() == held->second);
      if (spawn_error_) return *spawn_error_;
      if (unusable_pipes_) {
        platform::Status taken = take_stderr(platform::StderrPipe());
        if (!taken) return taken.error();
        return platform::ChildProcess();
      }
    }
    platform::Result<platform::StderrPipePair> pipe = platform::create_stderr_pipe();
    if (!pipe) return pipe.error();
    platform::Status taken = take_stderr(std::move(pipe.value().read_end));
    if (!taken) return taken.error();
    return platform::ChildProcess();  // nothing to signal or wait for
  }

  void stop(platform::ChildProcess&) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
  }

 private:
  static platform::FileIdentity identity(const std::string& path) {
    return {1, std::hash<std::string>{}(path)};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> unreachable_;
  std::map<std::string, std::string> digests_;
  std::map<std::string, platform::UniqueHandle::Native> held_;
  std::optional<platform::OsError> spawn_error_;
  bool unusable_pipes_ = false;
  std::vector<std::string> calls_;
  std::vector<bool> spawned_hashed_;
};

}  // namespace unit
