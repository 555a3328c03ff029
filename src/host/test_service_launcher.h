// TestServiceLauncher: the launcher of the test service (host/permitted_digest.h,
// TestServiceHooks), never of the shipped one: the real system's, except that
// a file whose name begins with "qz-read-never-returns" is taken for a file
// on a hung network or FUSE mount, whose read never returns, which the
// tests cannot make otherwise. Its hashing blocks its thread, deaf to the
// hashing's bounds, for far longer than any of them (but not for good, so
// that a test's stand-ins do not pile up for the rest of the service's
// life), and then reads nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "platform/launcher.h"

namespace host {

class TestServiceLauncher final : public platform::Launcher {
 public:
  platform::PathReach reach(const platform::PeerOwner& owner, const std::string& path,
                            std::chrono::milliseconds bound) override {
    return system_.reach(owner, path, bound);
  }
  platform::HashedProgram open_and_hash(const std::string& path, std::string_view permitted_digest,
                                        const platform::HashBounds& bounds) override {
    if (never_returns(path)) {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return platform::HashedProgram{{}, {}, {}, platform::HashFailure::kUnreadable};
    }
    return system_.open_and_hash(path, permitted_digest, bounds);
  }
  platform::Result<platform::ChildProcess> spawn(
      platform::ProgramFile file, const std::string& path, const std::string& arg,
      const platform::StderrTaker& take_stderr) override {
    return system_.spawn(std::move(file), path, arg, take_stderr);
  }
  void stop(platform::ChildProcess& child) override { system_.stop(child); }

 private:
  static bool never_returns(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.rfind("qz-read-never-returns", 0) == 0;
  }

  platform::SystemLauncher system_;
};

}  // namespace host
