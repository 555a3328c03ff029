#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_line_cases.h"

namespace {

struct QuotingCase {
  std::string arg;
  std::string expected_line;
};

// Written out by hand: the program name is always quoted as it is, and the
// argument follows after exactly one space.
const std::vector<QuotingCase>& quoting_cases() {
  static const std::vector<QuotingCase> cases = {
      // Empty: still passed, as an empty quoted argument.
      {"", R"("C:\bin\demo.exe" "")"},
      // Plain text needs nothing.
      {"hello", R"("C:\bin\demo.exe" hello)"},
      // Space or tab: enclosed in quotes, nothing else changes.
      {"two words", R"("C:\bin\demo.exe" "two words")"},
      {"tab\there", "\"C:\\bin\\demo.exe\" \"tab\there\""},
      {" ", R"("C:\bin\demo.exe" " ")"},
      // Other white space does not split an argument, so it is not quoted.
      {"line\nbreak", "\"C:\\bin\\demo.exe\" line\nbreak"},
      // A double quote with no backslashes before it: 2*0+1 = 1 backslash.
      {R"(say"hi)", R"("C:\bin\demo.exe" say\"hi)"},
      {R"(")", R"("C:\bin\demo.exe" \")"},
      {R"("quoted words")", R"("C:\bin\demo.exe" "\"quoted words\"")"},
      // n backslashes before a double quote become 2n+1.
      {R"(a\"b)", R"("C:\bin\demo.exe" a\\\"b)"},
      {R"(a\\"b)", R"("C:\bin\demo.exe" a\\\\\"b)"},
      {R"(\\\")", R"("C:\bin\demo.exe" \\\\\\\")"},
      // Backslashes not before a quote are copied, also at the end of an
      // argument that is not quoted.
      {R"(C:\dir\file)", R"("C:\bin\demo.exe" C:\dir\file)"},
      {R"(\\server\share)", R"("C:\bin\demo.exe" \\server\share)"},
      {R"(C:\dir\)", R"("C:\bin\demo.exe" C:\dir\)"},
      {R"(\\)", R"("C:\bin\demo.exe" \\)"},
      // At the end of a quoted argument the run is doubled, so the closing
      // quote stays a quote.
      {R"(C:\my dir\)", R"("C:\bin\demo.exe" "C:\my dir\\")"},
      {R"(a b\\)", R"("C:\bin\demo.exe" "a b\\\\")"},
      // Backslashes inside a quoted argument, away from quotes, are copied.
      {R"(a\b c)", R"("C:\bin\demo.exe" "a\b c")"},
      // Both rules in one argument.
      {R"(x\" y\)", R"("C:\bin\demo.exe" "x\\\" y\\")"},
      // Non-ASCII text passes through byte for byte.
      {"gr\xc3\xbc\xc3\x9f dich", "\"C:\\bin\\demo.exe\" \"gr\xc3\xbc\xc3\x9f dich\""},
  };
  return cases;
}

TEST(WindowsCommandLine, QuotesTheArgumentAsOneArgument) {
  for (const QuotingCase& c : quoting_cases()) {
    EXPECT_EQ(platform::windows_command_line(R"(C:\bin\demo.exe)", c.arg), c.expected_line)
        << "argument: [" << c.arg << "]";
  }
}

TEST(WindowsCommandLine, TakesThePathLiterally) {
  EXPECT_EQ(platform::windows_command_line(R"(C:\Program Files\app\tool.exe)", "x"),
            R"("C:\Program Files\app\tool.exe" x)");
  EXPECT_EQ(platform::windows_command_line(R"(relative\tool)", "x"), R"("relative\tool" x)");
  EXPECT_EQ(platform::windows_command_line(R"(\\server\share\tool.exe)", ""),
            R"("\\server\share\tool.exe" "")");
}

// How a child's C runtime splits its command line (the rules the quoting
// targets), so that the round trip can be checked on arbitrary text.
std::vector<std::string> split_like_the_c_runtime(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;

  // The program name: up to the closing quote, no escapes.
  std::string name;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') name += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') name += line[i++];
  }
  args.push_back(name);

  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool in_quotes = false;
    while (i < line.size()) {
      char c = line[i];
      if (!in_quotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') ++run, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, SplitsBackIntoPathAndArgument) {
  for (const std::string& arg : tricky_command_line_arguments()) {
    std::vector<std::string> split =
        split_like_the_c_runtime(platform::windows_command_line(R"(C:\a b\demo.exe)", arg));
    ASSERT_EQ(split.size(), 2u) << "argument: [" << arg << "]";
    EXPECT_EQ(split[0], R"(C:\a b\demo.exe)");
    EXPECT_EQ(split[1], arg);
  }
  for (const QuotingCase& c : quoting_cases()) {
    std::vector<std::string> split =
        split_like_the_c_runtime(platform::windows_command_line(R"(C:\bin\demo.exe)", c.arg));
    ASSERT_EQ(split.size(), 2u) << "argument: [" << c.arg << "]";
    EXPECT_EQ(split[1], c.arg);
  }
}

}  // namespace
