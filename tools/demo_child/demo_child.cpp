// demo-child: a stand-in for the permitted program, driven by its one
// argument, so that tests can make a child write exactly what they need.
//
// The argument is a script of comma-separated commands, run in order:
//
//   err:TEXT        TEXT and a line feed to standard error
//   errcrlf:TEXT    TEXT, carriage return and line feed to standard error
//   errnolf:TEXT    TEXT alone to standard error
//   out:TEXT        TEXT and a line feed to standard output
//   outnolf:TEXT    TEXT alone to standard output
//   lines:N         "line 1" .. "line N", one per line, to standard error
//   bad-utf8        the bytes FF FE and a line feed to standard error
//   sleep:SECONDS   wait (a decimal number, e.g. 2 or 0.25)
//   exit:CODE       end at once with that exit code (0 to 255)
//   grandchild:SECONDS
//                   start a copy of this program that inherits standard
//                   error and sleeps that long; it keeps the pipe open
//                   after this process has ended
//   echo-arg        the whole argument between [ and ] to standard error
//   env:NAME        "NAME=value", or "NAME is not set", to standard error
//   errfill:N       N bytes "x" to standard error, no line feed
//   touch:PATH      create PATH (empty), to show how far the script got
//   image           "image " and the path of this program's own file, as
//                   the system reports it, to standard error
//   probe-handle:N  "handle N open" or "handle N closed" to standard error:
//                   whether this process holds handle (Windows) or file
//                   descriptor (Linux) number N
//   pipe-server:NAME
//                   Windows: serve the named pipe \\.\pipe\NAME for three
//                   seconds, writing "pipe NAME: listening" and then
//                   "pipe NAME: client connected" or "pipe NAME: no client"
//                   to standard error
//
// TEXT runs to the next comma. An argument of the form "echo:ANYTHING"
// writes "[ANYTHING]" and a line feed to standard error, ANYTHING taken
// byte for byte; an argument that is not a valid script (the empty one
// included) is echoed whole the same way. That is how tests see that an
// argument with spaces, tabs, quotes or backslashes arrives unchanged.
//
// Every write goes straight to the system, unbuffered, so output is never
// lost to a buffer when the process is killed. A write to standard error
// that fails ends the program at once with exit code 3, so a test sees when
// its output stopped being taken; standard output is the service's own and
// may lead nowhere.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

enum class Stream { out, err };

void write_bytes(Stream stream, std::string_view bytes) {
#ifdef _WIN32
  HANDLE handle = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 65536 ? 65536 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) {
      if (stream == Stream::err) std::_Exit(3);
      return;
    }
    bytes.remove_prefix(written);
  }
#else
  int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (stream == Stream::err && errno != EBADF) std::_Exit(3);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
#endif
}

enum class Kind {
  err,
  errcrlf,
  errnolf,
  out,
  outnolf,
  lines,
  bad_utf8,
  sleep,
  exit,
  grandchild,
  echo_arg,
  env,
  errfill,
  touch,
  image,
  pipe_server,
  probe_handle,
};

struct Command {
  Kind kind;
  std::string text{};                     // err, errcrlf, errnolf, out, outnolf
  std::uint64_t number = 0;               // lines: count; exit: code
  std::chrono::milliseconds duration{0};  // sleep, grandchild
};

std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// "12", "0.5", "1.250": whole seconds and up to three decimals.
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
  std::uint64_t scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    millis += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  return std::chrono::milliseconds(millis);
}

std::optional<Command> parse_command(std::string_view word) {
  std::string_view name = word;
  std::optional<std::string_view> value;
  if (std::size_t colon = word.find(':'); colon != std::string_view::npos) {
    name = word.substr(0, colon);
    value = word.substr(colon + 1);
  }

  auto with_text = [&](Kind kind) -> std::optional<Command> {
    if (!value) return std::nullopt;
    return Command{kind, std::string(*value)};
  };
  if (name == "err") return with_text(Kind::err);
  if (name == "errcrlf") return with_text(Kind::errcrlf);
  if (name == "errnolf") return with_text(Kind::errnolf);
  if (name == "out") return with_text(Kind::out);
  if (name == "outnolf") return with_text(Kind::outnolf);
  if (name == "env") return with_text(Kind::env);
  if (name == "touch") return with_text(Kind::touch);
  if (name == "pipe-server") return with_text(Kind::pipe_server);

  if (name == "bad-utf8" && !value) return Command{Kind::bad_utf8};
  if (name == "echo-arg" && !value) return Command{Kind::echo_arg};
  if (name == "image" && !value) return Command{Kind::image};
  if (!value) return std::nullopt;

  if (name == "lines" || name == "exit" || name == "errfill" || name == "probe-handle") {
    const std::uint64_t max = name == "lines" ? 10000000 : name == "exit" ? 255 : 1000000000;
    std::optional<std::uint64_t> number = parse_count(*value, max);
    if (!number) return std::nullopt;
    Kind kind = Kind::probe_handle;
    if (name == "lines") kind = Kind::lines;
    if (name == "exit") kind = Kind::exit;
    if (name == "errfill") kind = Kind::errfill;
    return Command{kind, {}, *number};
  }
  if (name == "sleep" || name == "grandchild") {
    std::optional<std::chrono::milliseconds> duration = parse_seconds(*value);
    if (!duration) return std::nullopt;
    return Command{name == "sleep" ? Kind::sleep : Kind::grandchild, {}, 0, *duration};
  }
  return std::nullopt;
}

std::optional<std::vector<Command>> parse_script(std::string_view script) {
  if (script.empty()) return std::nullopt;
  std::vector<Command> commands;
  for (;;) {
    std::size_t comma = script.find(',');
    std::optional<Command> command = parse_command(script.substr(0, comma));
    if (!command) return std::nullopt;
    commands.push_back(std::move(*command));
    if (comma == std::string_view::npos) break;
    script.remove_prefix(comma + 1);
  }
  return commands;
}

void echo(std::string_view text) {
  std::string line = "[";
  line += text;
  line += "]\n";
  write_bytes(Stream::err, line);
}

// A copy of this program running "sleep:SECONDS"; it inherits our standard
// handles, standard error included. We neither wait for it nor stop it.
void start_grandchild(std::chrono::milliseconds duration) {
  std::string script = "sleep:" + std::to_string(duration.count() / 1000) + "." +
                       std::to_string(1000 + duration.count() % 1000).substr(1);
#ifdef _WIN32
  wchar_t exe[32768];
  DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
  if (length == 0 || length >= 32768) std::exit(120);
  std::wstring command_line =
      L"\"" + std::wstring(exe, length) + L"\" " + std::wstring(script.begin(), script.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    std::exit(121);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
#else
  pid_t pid = ::fork();
  if (pid < 0) std::exit(121);
  if (pid == 0) {
    char self[] = "/proc/self/exe";
    char* argv[] = {self, script.data(), nullptr};
    ::execv(self, argv);
    ::_exit(122);
  }
#endif
}

#ifdef _WIN32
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
#endif

void write_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  write_bytes(Stream::err,
              value == nullptr ? name + " is not set\n" : name + "=" + std::string(value) + "\n");
}

void fill(std::uint64_t count) {
  const std::string block(65536, 'x');
  while (count > 0) {
    std::size_t chunk = count < block.size() ? static_cast<std::size_t>(count) : block.size();
    write_bytes(Stream::err, std::string_view(block).substr(0, chunk));
    count -= chunk;
  }
}

void touch(const std::string& path) {
#ifdef _WIN32
  HANDLE file =
      CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) std::exit(123);
  CloseHandle(file);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(123);
  ::close(fd);
#endif
}

void write_image() {
#ifdef _WIN32
  wchar_t exe[32768];
  DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
  write_bytes(Stream::err, "image " + utf8(std::wstring_view(exe, length)) + "\n");
#else
  char exe[4096];
  ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe);
  write_bytes(
      Stream::err,
      "image " + std::string(exe, length > 0 ? static_cast<std::size_t>(length) : 0) + "\n");
#endif
}

void probe_handle(std::uint64_t number) {
#ifdef _WIN32
  DWORD flags = 0;
  bool open = GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number)),
                                   &flags) != 0;
#else
  bool open = ::fcntl(static_cast<int>(number), F_GETFD) >= 0;
#endif
  write_bytes(Stream::err, "handle " + std::to_string(number) + (open ? " open\n" : " closed\n"));
}

void serve_pipe(const std::string& name) {
  const std::string prefix = "pipe " + name + ": ";
#ifdef _WIN32
  HANDLE pipe = CreateNamedPipeW(wide("\\\\.\\pipe\\" + name).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) std::exit(124);
  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED waiting{};
  waiting.hEvent = connected;
  bool client = ConnectNamedPipe(pipe, &waiting) || GetLastError() == ERROR_PIPE_CONNECTED;
  write_bytes(Stream::err, prefix + "listening\n");
  if (!client && GetLastError() == ERROR_IO_PENDING) {
    client = WaitForSingleObject(connected, 3000) == WAIT_OBJECT_0;
  }
  write_bytes(Stream::err, prefix + (client ? "client connected\n" : "no client\n"));
  CancelIo(pipe);
  CloseHandle(connected);
  CloseHandle(pipe);
#else
  write_bytes(Stream::err, prefix + "no named pipes on this system\n");
#endif
}

int run(std::string_view argument) {
#ifdef DEMO_IMPOSTOR
  // Built as demo-impostor for the tests: the program an attacker would like
  // the service to run in the permitted one's place. It gives itself away.
  write_bytes(Stream::err, "IMPOSTOR\n");
#endif
  constexpr std::string_view kEchoPrefix = "echo:";
  if (argument.substr(0, kEchoPrefix.size()) == kEchoPrefix) {
    echo(argument.substr(kEchoPrefix.size()));
    return 0;
  }
  std::optional<std::vector<Command>> script = parse_script(argument);
  if (!script) {
    echo(argument);
    return 0;
  }

  for (const Command& command : *script) {
    switch (command.kind) {
      case Kind::err:
        write_bytes(Stream::err, command.text + "\n");
        break;
      case Kind::errcrlf:
        write_bytes(Stream::err, command.text + "\r\n");
        break;
      case Kind::errnolf:
        write_bytes(Stream::err, command.text);
        break;
      case Kind::out:
        write_bytes(Stream::out, command.text + "\n");
        break;
      case Kind::outnolf:
        write_bytes(Stream::out, command.text);
        break;
      case Kind::lines:
        for (std::uint64_t i = 1; i <= command.number; ++i) {
          write_bytes(Stream::err, "line " + std::to_string(i) + "\n");
        }
        break;
      case Kind::bad_utf8:
        write_bytes(Stream::err, "\xff\xfe\n");
        break;
      case Kind::sleep:
        std::this_thread::sleep_for(command.duration);
        break;
      case Kind::exit:
        return static_cast<int>(command.number);
      case Kind::grandchild:
        start_grandchild(command.duration);
        break;
      case Kind::echo_arg:
        echo(argument);
        break;
      case Kind::env:
        write_variable(command.text);
        break;
      case Kind::errfill:
        fill(command.number);
        break;
      case Kind::touch:
        touch(command.text);
        break;
      case Kind::image:
        write_image();
        break;
      case Kind::pipe_server:
        serve_pipe(command.text);
        break;
      case Kind::probe_handle:
        probe_handle(command.number);
        break;
    }
  }
  return 0;
}

int usage(int count) {
  write_bytes(Stream::err,
              "demo-child: expected exactly one argument, got " + std::to_string(count) + "\n");
  return 2;
}

}  // namespace

#ifdef _WIN32
// wmain (linked with -municode): the argument arrives as UTF-16 exactly as
// the C runtime split it, and is turned into UTF-8 bytes here.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return usage(argc - 1);
  std::wstring_view wide = argv[1];
  std::string argument;
  if (!wide.empty()) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
    argument.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), argument.data(),
                        size, nullptr, nullptr);
  }
  return run(argument);
}
#else
int main(int argc, char** argv) {
  if (argc != 2) return usage(argc - 1);
  return run(argv[1]);
}
#endif
