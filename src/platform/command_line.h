// The Windows command line for launching the permitted program.
//
// Windows hands a child one command-line string, which the child's C
// runtime splits back into arguments. windows_command_line writes `path`
// and `arg` so that the split gives exactly [path, arg]: the path in double
// quotes, unescaped (a Windows path cannot contain a double quote, and the
// runtime reads the program name without backslash escapes), then one
// space and `arg` written as a single argument by the runtime's rules.
//
// The rules only ever touch ASCII characters, so the function works on
// UTF-8 text and the result is converted to UTF-16 afterwards. It is pure
// and portable, so it is compiled and tested on every platform.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `arg` as one argument: quoted when empty or containing a space or a tab;
// a run of n backslashes before a double quote becomes 2n+1 backslashes
// and the quote; inside quotes a run of n backslashes at the very end
// becomes 2n; everything else is copied unchanged.
std::string quote_windows_argument(std::string_view arg);

// "\"" + path + "\" " + quote_windows_argument(arg).
std::string windows_command_line(std::string_view path, std::string_view arg);

}  // namespace platform
