// What another account could reach and read, as the service's check finds
// it: the kernel's own permission checks made with that account's ids,
// by a task the account cannot signal. Needs root (CI's tests run as root)
// to act for another account.
#include "platform/path_reach.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNobody = "65534";

PeerOwner account(std::string id) {
  PeerOwner owner;
  owner.account_id = std::move(id);
  return owner;
}

// A directory tree in the temporary directory, removed with the object.
class Tree {
 public:
  Tree()
      : root_(std::filesystem::temp_directory_path() /
              ("qz-unit-reach-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directory(root_);
    ::chmod(root_.c_str(), 0755);
  }
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string directory(const std::string& name, mode_t mode) {
    const std::filesystem::path path = root_ / name;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  std::string file(const std::string& name, mode_t mode) {
    const std::filesystem::path path = root_ / name;
    std::ofstream(path) << "bytes";
    ::chmod(path.c_str(), mode);
    return path.string();
  }

 private:
  std::filesystem::path root_;
};

FileIdentity identity_of(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

TEST(PathReachTest, AnotherAccountReachesAndReadsWhatItsOwnProgramsWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  Tree tree;
  tree.directory("open", 0755);
  tree.directory("search-only", 0711);
  tree.directory("closed", 0700);
  const struct {
    std::string path;
    bool reached;
    bool readable;
  } cases[] = {
      {tree.file("open/public", 0644), true, true},
      {tree.file("open/private", 0600), true, false},
      {tree.file("search-only/public", 0644), true, true},
      {tree.file("search-only/private", 0711), true, false},
      {tree.file("closed/public", 0644), false, false},
      {tree.directory("open", 0755) + "/missing", false, false},
      {tree.directory("closed", 0700) + "/missing", false, false},
  };
  for (const auto& c : cases) {
    const PathReach reach = reach_as(account(kNobody), c.path, 2s);
    EXPECT_EQ(reach.reached, c.reached) << c.path;
    EXPECT_EQ(reach.readable, c.readable) << c.path;
    if (c.reached) {
      EXPECT_TRUE(reach.identity == identity_of(c.path)) << c.path;
    }
  }
  // The service's own account reaches all of it.
  const PathReach own = reach_as(account("0"), tree.file("closed/root", 0600), 2s);
  EXPECT_TRUE(own.reached && own.readable);
}

TEST(PathReachTest, AnAccountIdThatIsNoUidReachesNothing) {
  Tree tree;
  const std::string path = tree.file("public", 0644);
  for (const char* id : {"", "x", "-1", "4294967296", "18446744073709551616", "1 ", "S-1-5-18"}) {
    EXPECT_FALSE(reach_as(account(id), path, 2s).reached) << "'" << id << "'";
  }
}

}  // namespace
}  // namespace platform
