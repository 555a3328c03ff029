#include "platform/command_line.h"

namespace platform {

std::string quote_windows_argument(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;

  std::string out;
  out.reserve(arg.size() + 2);
  if (quoted) out += '"';

  // Backslashes only mean something to the splitter when a double quote
  // follows them, so a run is held back until we know what comes next.
  std::size_t pending_backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++pending_backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash doubled, plus one to make the quote literal.
      out.append(pending_backslashes * 2 + 1, '\\');
    } else {
      out.append(pending_backslashes, '\\');
    }
    pending_backslashes = 0;
    out += c;
  }
  // Before our own closing quote the run must be doubled, or its last
  // backslash would escape that quote; without quotes it stays as it is.
  out.append(quoted ? pending_backslashes * 2 : pending_backslashes, '\\');

  if (quoted) out += '"';
  return out;
}

std::string windows_command_line(std::string_view path, std::string_view arg) {
  std::string line;
  line.reserve(path.size() + arg.size() + 6);
  line += '"';
  line += path;
  line += "\" ";
  line += quote_windows_argument(arg);
  return line;
}

}  // namespace platform
