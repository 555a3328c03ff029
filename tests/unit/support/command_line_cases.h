// Arguments that a Windows command line must quote and escape exactly so
// that the program gets them back as they were: spaces and tabs, quotes,
// runs of backslashes before a quote or at the end, and non-ASCII text.
// Both the portable test (a splitter written as the C runtime splits) and
// the Windows test (the system's own splitter) go through all of them.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string>& tricky_command_line_arguments() {
  static const std::vector<std::string> arguments = {
      "",
      " ",
      "\t",
      "a",
      "a b",
      "\"",
      "\"\"",
      "\\",
      "\\\\",
      "\\\"",
      "a\\",
      "a \\",
      "a \\\\\\",
      "\" \"",
      "\\\" \\\"",
      "a\\\\\"b c",
      "-flag=\"x y\"",
      "\\\\host\\dir\\",
      "end with space ",
      " lead",
      "\"a\" \"b\"",
      "tab\tand space ",
      "x\\\\\\\"\\\\",
      "gr\xc3\xbc\xc3\x9f dich",
      "\xe2\x82\xac \"\xe2\x82\xac\"\\",
  };
  return arguments;
}
