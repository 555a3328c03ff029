// The one fixture that starts and stops the service for the black-box
// suites. Every black-box test derives its suite from ServiceTest, so each
// suite (each TEST_F group) talks to a fresh service with an empty log
// buffer and no child. Restarts are slow under Wine: keep suites few.
//
// How the service is started comes from the environment, so one test
// binary serves the Linux build and the Windows build under Wine:
//   QZ_START_COMMAND  when set, run with /bin/sh -c; it returns once the
//                     service process has been launched. QZ_STOP_COMMAND
//                     (also run with /bin/sh -c) then stops it.
//   otherwise         the built service binary QZ_DEFAULT_SERVICE_COMMAND is
//                     spawned directly and stopped with SIGKILL; its standard
//                     output and error go to temporary files. The fixture
//                     then plays the service manager the binary insists on:
//                     NOTIFY_SOCKET names a datagram socket the fixture holds.
//   QZ_ALLOWED_DIGEST the digest the service under test permits, when it
//                     is not the one this suite was built with.
//   QZ_TARGET         "linux" (default) or "windows": which build is under
//                     test; Linux-only tests skip themselves on "windows".
//   QZ_DEMO_CHILD     the demo program (build/demo/demo-child, the program
//                     the test build permits) by the path the service is
//                     given in "start" requests: a Windows path for the
//                     Windows build. When unset on Linux, demo/demo-child
//                     beside the service binary's build directory is used.
//   QZ_DEMO_CHILD_LOCAL
//                     the same file by its path on the machine running the
//                     tests (the Linux side under Wine); defaults to
//                     QZ_DEMO_CHILD. Tests make their scratch files in its
//                     directory and name them to the service by the same
//                     name in QZ_DEMO_CHILD's directory.
// After a start the fixture waits until 127.0.0.1:47890 accepts, after a
// stop until it refuses; both waits have generous limits so a broken
// service fails the suite instead of hanging it.
//
// Not thread-safe: one service at a time, driven from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bb {

inline constexpr std::uint16_t kServicePort = 47890;

// The digest the service under test was built to permit: QZ_ALLOWED_DIGEST
// from the environment (the Windows build permits another binary), else the
// one this test build was configured with.
const std::string& allowed_digest();

// One connection attempt to 127.0.0.1:47890, closed again at once.
enum class PortState { kAccepting, kRefused, kUnclear };
PortState probe_port();

// True when QZ_TARGET names the Windows build.
bool target_is_windows();

// The demo program by the path the service is given (QZ_DEMO_CHILD) and by
// the path the tests use to read or copy it (QZ_DEMO_CHILD_LOCAL); empty
// when neither is set nor found.
std::string demo_child_path();
std::string demo_child_local_path();

// What the directly spawned service wrote so far; empty when the service
// was started through QZ_START_COMMAND.
std::string service_stderr();
std::string service_stdout();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A new empty file /tmp/qz-blackbox-<name>-XXXXXX; "" on failure.
std::string make_temp_file(const char* name);

class ServiceTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  // Fails the test at once when the suite's service did not come up.
  void SetUp() override;
};

}  // namespace bb

// For tests that only make sense against the Linux build.
#define QZ_SKIP_UNLESS_LINUX()                                         \
  do {                                                                 \
    if (::bb::target_is_windows()) GTEST_SKIP() << "Linux build only"; \
  } while (false)
