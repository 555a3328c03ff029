// What every black-box suite shares: which service is under test, the
// port it serves, and the fixture that waits for it.
//
// The suites never start or stop the service that ServiceTest suites talk
// to: CTest does (fixtures blackbox.<Suite>.service-start / -stop, through
// tests/blackbox/service-ctl.sh), so each suite meets a fresh service with
// an empty log buffer and no child. Run by hand, start one first with
// tests/blackbox/service-ctl.sh start STATE_DIR (same environment).
//
// The build under test comes from the environment:
//   QZ_TARGET           "linux" (default) or "windows"; Linux-only tests
//                       skip themselves on "windows" and the reverse.
//   QZ_SERVICE_BINARY   Linux: the service binary, for suites that run it
//                       themselves; QZ_SUPERVISOR the qz-supervise beside it.
//   QZ_SERVICE_EXE      Windows: the .exe by its Linux path.
//   QZ_DEMO_CHILD       the program the suites launch, by the path the
//                       service is given in "start" requests (a Windows
//                       path for the Windows build): the tests' child
//                       program (tests/test_child) for the test service,
//                       the demo program for the shipped one;
//                       QZ_DEMO_CHILD_LOCAL the same file by its path here
//                       (defaults to QZ_DEMO_CHILD). Tests make scratch
//                       files in its directory. The demo program and the
//                       tests' child program are built side by side.
//   QZ_ALLOWED_DIGEST   the digest the service permits; by default that of
//                       the demo program.
//
// Not thread-safe: used from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bb {

inline constexpr std::uint16_t kServicePort = 47890;

// The digest the service under test permits (see above).
const std::string& allowed_digest();

// One connection attempt to 127.0.0.1:47890, closed again at once.
enum class PortState { kAccepting, kRefused, kUnclear };
PortState probe_port();
// Polls until the port is in `wanted`, at most `limit_seconds`.
bool wait_for_port(PortState wanted, int limit_seconds);

// True when QZ_TARGET names the Windows build.
bool target_is_windows();

// A variable of the environment, "" when unset.
std::string env_text(const char* name);

// The demo program by the path the service is given (QZ_DEMO_CHILD) and by
// the path the tests use to read or copy it (QZ_DEMO_CHILD_LOCAL).
std::string demo_child_path();
std::string demo_child_local_path();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A new empty file /tmp/qz-blackbox-<name>-XXXXXX; "" on failure.
std::string make_temp_file(const char* name);

// SHA-256 of a local file as 64 lowercase hex digits (sha256sum).
std::string sha256_of_file(const std::string& local_path);

// The base of every suite that talks to the service CTest started.
class ServiceTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();

 protected:
  // Fails the test at once when the service is not accepting.
  void SetUp() override;
};

}  // namespace bb

// For tests that only make sense against one of the builds.
#define QZ_SKIP_UNLESS_LINUX()                                         \
  do {                                                                 \
    if (::bb::target_is_windows()) GTEST_SKIP() << "Linux build only"; \
  } while (false)
#define QZ_SKIP_UNLESS_WINDOWS()                                          \
  do {                                                                    \
    if (!::bb::target_is_windows()) GTEST_SKIP() << "Windows build only"; \
  } while (false)
