// The script language of the demo program, shared with the tests' own child
// program (tests/test_child), which adds commands of its own.
//
// A program's one argument is a script of comma-separated commands, run in
// order; a command is NAME or NAME:VALUE, and VALUE runs to the next comma.
// An argument of the form "echo:ANYTHING" writes "[ANYTHING]" and a line
// feed to standard error, ANYTHING taken byte for byte; an argument that is
// not a valid script (the empty one included) is echoed whole the same way.
// That is how tests see that an argument with spaces, tabs, quotes or
// backslashes arrives unchanged, and how a command a program does not know
// stays harmless text.
//
// Every write goes straight to the system, unbuffered, so output is never
// lost to a buffer when the process is killed. A write to standard error
// that fails ends the program at once with exit code 3, so a test sees when
// its output stopped being taken; standard output is the service's own and
// may lead nowhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

enum class Stream { out, err };

// Writes all of `bytes` to the stream (see above for a failed write).
void write_bytes(Stream stream, std::string_view bytes);

// What a command takes after its colon.
enum class Takes {
  kNothing,  // NAME alone
  kText,     // any text up to the next comma
  kCount,    // a decimal number from 0 to the command's `max`
  kSeconds,  // a decimal number of seconds with up to three decimals, e.g. 0.25
};

struct Value {
  std::string text;                       // kText
  std::uint64_t number = 0;               // kCount
  std::chrono::milliseconds duration{0};  // kSeconds
};

struct Command {
  std::string_view name;
  Takes takes = Takes::kNothing;
  std::uint64_t max = 0;  // the largest kCount value
  // Runs the command, given its value and the program's whole argument; an
  // exit code ends the program at once.
  std::function<std::optional<int>(const Value& value, std::string_view argument)> run;
};

// The demo program's commands, which write, wait and exit and nothing else:
//
//   err:TEXT        TEXT and a line feed to standard error
//   errcrlf:TEXT    TEXT, carriage return and line feed to standard error
//   errnolf:TEXT    TEXT alone to standard error
//   out:TEXT        TEXT and a line feed to standard output
//   outnolf:TEXT    TEXT alone to standard output
//   lines:N         "line 1" .. "line N", one per line, to standard error
//   bad-utf8        the bytes FF FE and a line feed to standard error
//   errfill:N       N bytes "x" to standard error, no line feed
//   echo-arg        the whole argument between [ and ] to standard error
//   sleep:SECONDS   wait (e.g. 2 or 0.25)
//   exit:CODE       end at once with that exit code (0 to 255)
std::vector<Command> demo_commands();

// Runs `argument` as a script of `commands` (or echoes it, see above) and
// returns the program's exit code.
int run_script(std::string_view argument, const std::vector<Command>& commands);

// A program's entry: `program` with exactly one argument, run as a script
// of `commands`; a usage line and exit code 2 otherwise. On Windows the
// entry is wmain (linked with -municode), so the argument arrives in UTF-16
// exactly as the C runtime split it and is turned into UTF-8 here.
#ifdef _WIN32
int run_program(std::string_view program, int argc, wchar_t** argv,
                const std::vector<Command>& commands);
// UTF-8 <-> UTF-16 for the programs' own Windows calls.
std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);
#else
int run_program(std::string_view program, int argc, char** argv,
                const std::vector<Command>& commands);
#endif

}  // namespace demo
