// The system error text on Windows: the system's own message on one line,
// trailing white space removed, then " (os error N)"; a code the system
// has no message for still gives a text that names the code.
#include "platform/os_error.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Win32OsErrorTest, SystemMessagesEndWithTheCodeAndNoLineBreak) {
  const std::uint32_t codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT,
                                 ERROR_SHARING_VIOLATION};
  for (std::uint32_t code : codes) {
    SCOPED_TRACE(code);
    const std::string message = system_message(code);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(message.back(), ' ') << message;
    EXPECT_EQ(system_error_text(OsError{code}),
              message + " (os error " + std::to_string(code) + ")");
  }
}

TEST(Win32OsErrorTest, ACodeWithoutAMessageIsStillNamed) {
  const std::uint32_t unknown = 0x2000beefu;
  EXPECT_EQ(system_message(unknown).rfind(
                "OS Error " + std::to_string(unknown) + " (FormatMessageW() returned error ", 0),
            0u)
      << system_message(unknown);
}

}  // namespace
}  // namespace platform
