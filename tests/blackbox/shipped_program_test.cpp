// The service a build installs and packages, with the program it permits
// unless it is told another: the demo program. Every local account can
// start it with any argument, as the service's own account, so it must do
// nothing but write to its standard error and output, wait and exit; the
// tests' child program, built beside it with commands that reach further
// (creating files, reading the environment, starting processes), is not
// permitted. This suite runs against that service, not the test service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using ShippedProgramTest = ServiceTest;

std::string test_child_local_path() {
  const std::string demo = demo_child_local_path();
  return demo.substr(0, demo.rfind('/') + 1) + "test-child" + demo_extension();
}

bool exists(const std::string& local_path) {
  struct stat status {};
  return ::stat(local_path.c_str(), &status) == 0;
}

TEST_F(ShippedProgramTest, PermitsTheDemoProgramAndRefusesTheTestsChildProgram) {
  const std::string test_child_digest = sha256_of_file(test_child_local_path());
  ASSERT_EQ(test_child_digest.size(), 64u) << "cannot read " << test_child_local_path();
  ASSERT_NE(test_child_digest, allowed_digest());

  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
  EXPECT_EQ(canonical(start(beside_demo_target("test-child" + demo_extension()), "env:PATH")),
            canonical(Reply{200, kUtf8Text, refusal(test_child_digest)}));
}

// What an attacker would ask of the permitted program: each of the tests'
// own commands is only text to the demo program, which echoes it back.
TEST_F(ShippedProgramTest, TheDemoProgramOnlyWritesWaitsAndExitsWhateverItIsAsked) {
  ScratchDirectory directory;
  ASSERT_EQ(directory.error(), "");
  const std::string marker = unique_text("shipped");
  const std::vector<std::string> attacks = {
      "touch:" + directory.target("created-by-the-service"),
      "env:PATH",
      "grandchild:30," + marker,
      "image",
      "probe-handle:0",
      "pipe-server:" + marker,
  };
  for (const std::string& attack : attacks) {
    SCOPED_TRACE(attack);
    EXPECT_EQ(canonical(start_demo(attack)), canonical(Reply{200, kUtf8Text, ""}));
    const std::string echoed = "[" + attack + "]";
    std::string body = wait_for_entry(echoed);
    EXPECT_NE(body.find(echoed), std::string::npos) << body;
  }
  EXPECT_FALSE(exists(directory.local("created-by-the-service")))
      << "the permitted program created a file as the service";
  EXPECT_EQ(processes_mentioning("sleep:30.000").size(), 0u)
      << "the permitted program started a process of its own";

  // What it may do still works.
  EXPECT_EQ(canonical(start_demo("err:" + marker + ",out:to-stdout,sleep:0.1,exit:3")),
            canonical(Reply{200, kUtf8Text, ""}));
  std::string body = wait_for_entry(marker);
  EXPECT_NE(body.find(marker + "\n"), std::string::npos) << body;
  EXPECT_EQ(canonical(stop()), canonical(Reply{200, kUtf8Text, ""}));
}

}  // namespace
}  // namespace bb
