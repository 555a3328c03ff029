/*
 * Runs a comma-separated script, given as a program's single argument, so that the process writes,
 * sleeps and exits as told. run_program checks the argument count and hands the argument, as UTF-8
 * on Windows, to run_script, which parses the whole script against the caller's command table
 * before any step runs. The steps then run in order until one returns an exit code. An argument
 * that does not parse is echoed in brackets instead. Output goes straight to the system through
 * write_bytes, so none is left in a buffer when the process is killed.
 */
#include "demo_script.h"

#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace demo {

void write_bytes(Stream stream, std::string_view bytes) {
#ifdef _WIN32
  HANDLE handle = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // With no such standard handle the output is dropped and the program goes on, even for standard
  // error.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 65536 ? 65536 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) {
      // _Exit ends the process without destructors or atexit handlers. Failed standard output is
      // only dropped.
      if (stream == Stream::err) std::_Exit(3);
      return;
    }
    bytes.remove_prefix(written);
  }
#else
  int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // A signal came before any byte was taken, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // EBADF means the descriptor is not open for writing; that is treated like a missing handle
      // on Windows, not as a failed write.
      if (stream == Stream::err && errno != EBADF) std::_Exit(3);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
#endif
}

namespace {

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
  // Ten digits cannot overflow 64 bits, so the range check can wait until after the loop. Leading
  // zeros count towards the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// "12", "0.5", "1.250": whole seconds (at most a week) and up to three
// decimals.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  std::string_view whole = text;
  std::string_view fraction;
  if (std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.size() > 3) return std::nullopt;
  }
  std::optional<std::uint64_t> seconds = parse_count(whole, 86400 * 7);
  if (!seconds) return std::nullopt;
  std::uint64_t millis = *seconds * 1000;
  // Each decimal is worth a tenth of the one before: "1.25" gives 1000 + 2 * 100 + 5 * 10 = 1250
  // milliseconds.
  std::uint64_t scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    millis += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  return std::chrono::milliseconds(millis);
}

// One parsed word. The pointer leads into the command vector passed to run_script, which must stay
// unchanged while steps exist.
struct Step {
  const Command* command;
  Value value;
};

std::optional<Step> parse_word(std::string_view word, const std::vector<Command>& commands) {
  std::string_view name = word;
  std::optional<std::string_view> text;
  // Only the first colon splits: "err:a:b" has the text "a:b". "err:" has an empty text, which
  // differs from having none.
  if (std::size_t colon = word.find(':'); colon != std::string_view::npos) {
    name = word.substr(0, colon);
    text = word.substr(colon + 1);
  }
  for (const Command& command : commands) {
    if (command.name != name) continue;
    // A text must be present exactly when the command takes one, so "sleep" and "bad-utf8:x" are
    // both refused. The reads of *text below rely on this.
    if ((command.takes == Takes::kNothing) != !text) return std::nullopt;
    Step step{&command, {}};
    switch (command.takes) {
      case Takes::kNothing:
        break;
      case Takes::kText:
        step.value.text = std::string(*text);
        break;
      case Takes::kCount: {
        std::optional<std::uint64_t> number = parse_count(*text, command.max);
        if (!number) return std::nullopt;
        step.value.number = *number;
        break;
      }
      case Takes::kSeconds: {
        std::optional<std::chrono::milliseconds> duration = parse_seconds(*text);
        if (!duration) return std::nullopt;
        step.value.duration = *duration;
        break;
      }
    }
    return step;
  }
  return std::nullopt;
}

std::optional<std::vector<Step>> parse_script(std::string_view script,
                                              const std::vector<Command>& commands) {
  if (script.empty()) return std::nullopt;
  std::vector<Step> steps;
  // One bad word refuses the whole script. A trailing comma leaves an empty last word, which
  // matches none of the names in demo_commands.
  for (;;) {
    std::size_t comma = script.find(',');
    std::optional<Step> step = parse_word(script.substr(0, comma), commands);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
    if (comma == std::string_view::npos) break;
    script.remove_prefix(comma + 1);
  }
  return steps;
}

void echo(std::string_view text) {
  std::string line = "[";
  line += text;
  line += "]\n";
  write_bytes(Stream::err, line);
}

using Result = std::optional<int>;

// A command that writes `text` plus `end` to `stream` and goes on.
Command writer(std::string_view name, Stream stream, std::string_view end) {
  // The lambda holds only a view of the ending, so the characters behind it must outlive the
  // command; string literals do.
  return {name, Takes::kText, 0, [stream, end](const Value& value, std::string_view) -> Result {
            write_bytes(stream, value.text + std::string(end));
            return std::nullopt;
          }};
}

}  // namespace

// Each handler returns an empty Result to let the script go on, or a code to end it. The number in
// an entry is the largest count accepted, and is read only for Takes::kCount.
std::vector<Command> demo_commands() {
  std::vector<Command> commands;
  commands.push_back(writer("err", Stream::err, "\n"));
  commands.push_back(writer("errcrlf", Stream::err, "\r\n"));
  commands.push_back(writer("errnolf", Stream::err, ""));
  commands.push_back(writer("out", Stream::out, "\n"));
  commands.push_back(writer("outnolf", Stream::out, ""));
  commands.push_back({"lines", Takes::kCount, 10000000, [](const Value& value, std::string_view) {
                        for (std::uint64_t i = 1; i <= value.number; ++i) {
                          write_bytes(Stream::err, "line " + std::to_string(i) + "\n");
                        }
                        return Result{};
                      }});
  commands.push_back({"bad-utf8", Takes::kNothing, 0, [](const Value&, std::string_view) {
                        write_bytes(Stream::err, "\xff\xfe\n");
                        return Result{};
                      }});
  commands.push_back(
      {"errfill", Takes::kCount, 1000000000, [](const Value& value, std::string_view) {
         const std::string block(65536, 'x');
         // 70000 bytes go out as one block of 65536 and one of 4464.
         for (std::uint64_t left = value.number; left > 0;) {
           std::size_t chunk = left < block.size() ? static_cast<std::size_t>(left) : block.size();
           write_bytes(Stream::err, std::string_view(block).substr(0, chunk));
           left -= chunk;
         }
         return Result{};
       }});
  commands.push_back({"echo-arg", Takes::kNothing, 0, [](const Value&, std::string_view argument) {
                        echo(argument);
                        return Result{};
                      }});
  commands.push_back({"sleep", Takes::kSeconds, 0, [](const Value& value, std::string_view) {
                        std::this_thread::sleep_for(value.duration);
                        return Result{};
                      }});
  commands.push_back({"exit", Takes::kCount, 255, [](const Value& value, std::string_view) {
                        return Result{static_cast<int>(value.number)};
                      }});
  return commands;
}

int run_script(std::string_view argument, const std::vector<Command>& commands) {
  constexpr std::string_view kEchoPrefix = "echo:";
  // Tested before parsing, so commas and colons after the prefix stay plain text: "echo:a,b"
  // writes "[a,b]".
  if (argument.substr(0, kEchoPrefix.size()) == kEchoPrefix) {
    echo(argument.substr(kEchoPrefix.size()));
    return 0;
  }
  std::optional<std::vector<Step>> script = parse_script(argument, commands);
  if (!script) {
    echo(argument);
    return 0;
  }
  for (const Step& step : *script) {
    // Having a code is what stops the script, not its value: "exit:0,err:x" returns 0 and never
    // writes "x".
    if (std::optional<int> code = step.command->run(step.value, argument)) return *code;
  }
  return 0;
}

namespace {

// The count leaves out the program name, which is why callers pass argc - 1.
int usage(std::string_view program, int count) {
  write_bytes(Stream::err, std::string(program) + ": expected exactly one argument, got " +
                               std::to_string(count) + "\n");
  return 2;
}

}  // namespace

#ifdef _WIN32
// The first API call measures, the second converts. Empty text is handled apart because the API
// fails on a length of 0. With the length passed explicitly, no terminator is added to the result.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

int run_program(std::string_view program, int argc, wchar_t** argv,
                const std::vector<Command>& commands) {
  if (argc != 2) return usage(program, argc - 1);
  // The temporary UTF-8 string lives until run_script returns, so the views taken into it stay
  // valid.
  return run_script(utf8(argv[1]), commands);
}
#else
int run_program(std::string_view program, int argc, char** argv,
                const std::vector<Command>& commands) {
  if (argc != 2) return usage(program, argc - 1);
  return run_script(argv[1], commands);
}
#endif

}  // namespace demo
