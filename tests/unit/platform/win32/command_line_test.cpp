// The command line the Win32 backend gives a child, split back by the
// system's own splitter (CommandLineToArgvW, the rules of the C runtime for
// arguments): the child must see exactly [path, arg].
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/win32/wide_text.h"
#include "support/command_line_cases.h"

namespace platform {
namespace {

std::vector<std::wstring> split_by_the_system(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return args;
}

TEST(Win32CommandLineTest, TheSystemSplitsItBackIntoPathAndArgument) {
  const std::string paths[] = {R"(C:\bin\demo.exe)", R"(C:\a b\demo.exe)",
                               "Z:\\tmp\\gr\xc3\xbc\xc3\x9f\\demo.exe"};
  for (const std::string& path : paths) {
    for (const std::string& arg : tricky_command_line_arguments()) {
      SCOPED_TRACE("path [" + path + "] argument [" + arg + "]");
      Result<std::wstring> line = utf8_to_wide(windows_command_line(path, arg));
      ASSERT_TRUE(line.ok());
      std::vector<std::wstring> split = split_by_the_system(line.value());
      ASSERT_EQ(split.size(), 2u);
      EXPECT_EQ(split[0], utf8_to_wide(path).value());
      EXPECT_EQ(split[1], utf8_to_wide(arg).value());
    }
  }
}

}  // namespace
}  // namespace platform
