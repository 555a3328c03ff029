// test-child: the program the tests make the service run. It speaks the
// demo program's script (tools/demo_child/demo_script.h) and adds commands
// that only tests may have, since they reach beyond the program's own
// output: no build that installs or packages the service permits it.
//
//   grandchild:SECONDS
//                   start a copy of this program that inherits standard
//                   error and sleeps that long; it keeps the pipe open
//                   after this process has ended
//   env:NAME        "NAME=value", or "NAME is not set", to standard error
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
//   ask-start:PATH  Windows: be a client of the service: ask it to start
//                   PATH (with an empty argument) and write to standard
//                   output "pid N", "account DOMAIN\NAME", "sid S-..." for
//                   this process and its account, then "reply " and the
//                   reply's status line, then "body " and its body
//
// Built a second time as test-impostor: the same program but not the
// permitted one, and it says so ("IMPOSTOR" on standard error first). The
// tests try to make the service run it in the permitted one's place.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "demo_script.h"

#ifdef _WIN32
// winsock2.h before windows.h, and sddl.h after both.
#include <winsock2.h>

#include <windows.h>

#include <sddl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using demo::Command;
using demo::Stream;
using demo::Takes;
using demo::Value;
using demo::write_bytes;
using Result = std::optional<int>;

// A copy of this program running "sleep:SECONDS"; it inherits our standard
// handles, standard error included. We neither wait for it nor stop it.
void start_grandchild(std::chrono::milliseconds duration) {
  std::string script = "sleep:" + std::to_string(duration.count() / 1000) + "." +
                       std::to_string(1000 + duration.count() % 1000).substr(1);
#ifdef _WIN32
  wchar_t exe[32768];
  DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
  if (length == 0 || length >= 32768) std::exit(120);
  std::wstring command_line = L"\"" + std::wstring(exe, length) + L"\" " + demo::wide(script);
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

void write_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  write_bytes(Stream::err,
              value == nullptr ? name + " is not set\n" : name + "=" + std::string(value) + "\n");
}

void touch(const std::string& path) {
#ifdef _WIN32
  HANDLE file =
      CreateFileW(demo::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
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
  write_bytes(Stream::err, "image " + demo::utf8(std::wstring_view(exe, length)) + "\n");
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
  HANDLE pipe = CreateNamedPipeW(demo::wide("\\\\.\\pipe\\" + name).c_str(),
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

#ifdef _WIN32
// This process's account as "DOMAIN\NAME" and its SID, as the service's
// log names a client.
std::pair<std::string, std::string> own_account() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) std::exit(125);
  alignas(TOKEN_USER) BYTE user[512];
  DWORD size = sizeof user;
  if (!GetTokenInformation(token, TokenUser, user, size, &size)) std::exit(125);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(sid, &sid_text)) std::exit(125);
  std::string sid_utf8 = demo::utf8(sid_text);
  LocalFree(sid_text);
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    std::exit(125);
  }
  std::string account = demo::utf8(std::wstring_view(domain, domain_size));
  if (!account.empty()) account += "\\";
  account += demo::utf8(std::wstring_view(name, name_size));
  return {account, sid_utf8};
}
#endif

void ask_start(const std::string& path) {
#ifdef _WIN32
  const auto [account, sid] = own_account();
  write_bytes(Stream::out, "pid " + std::to_string(GetCurrentProcessId()) + "\naccount " + account +
                               "\nsid " + sid + "\n");
  std::string json_path;
  for (char c : path) {
    if (c == '"' || c == '\\') json_path += '\\';
    json_path += c;
  }
  const std::string body = "{\"path\":\"" + json_path + "\",\"arg\":\"\"}";
  const std::string request =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) std::exit(126);
  SOCKET service = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (service == INVALID_SOCKET ||
      connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(service, request.data(), static_cast<int>(request.size()), 0) !=
          static_cast<int>(request.size())) {
    std::exit(127);
  }
  std::string reply;
  char buffer[4096];
  int received;
  while (reply.size() < 65536 && (received = recv(service, buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(received));
  }
  closesocket(service);
  const std::size_t head_end = reply.find("\r\n\r\n");
  write_bytes(Stream::out, "reply " + reply.substr(0, reply.find("\r\n")) + "\nbody " +
                               (head_end == std::string::npos ? "" : reply.substr(head_end + 4)) +
                               "\n");
#else
  write_bytes(Stream::err, "ask-start " + path + ": Windows only\n");
#endif
}

std::vector<Command> test_commands() {
  std::vector<Command> commands = demo::demo_commands();
  commands.push_back({"grandchild", Takes::kSeconds, 0, [](const Value& value, std::string_view) {
                        start_grandchild(value.duration);
                        return Result{};
                      }});
  commands.push_back({"env", Takes::kText, 0, [](const Value& value, std::string_view) {
                        write_variable(value.text);
                        return Result{};
                      }});
  commands.push_back({"touch", Takes::kText, 0, [](const Value& value, std::string_view) {
                        touch(value.text);
                        return Result{};
                      }});
  commands.push_back({"image", Takes::kNothing, 0, [](const Value&, std::string_view) {
                        write_image();
                        return Result{};
                      }});
  commands.push_back(
      {"probe-handle", Takes::kCount, 1000000000, [](const Value& value, std::string_view) {
         probe_handle(value.number);
         return Result{};
       }});
  commands.push_back({"pipe-server", Takes::kText, 0, [](const Value& value, std::string_view) {
                        serve_pipe(value.text);
                        return Result{};
                      }});
  commands.push_back({"ask-start", Takes::kText, 0, [](const Value& value, std::string_view) {
                        ask_start(value.text);
                        return Result{};
                      }});
  return commands;
}

int run(int argc, auto** argv) {
#ifdef TEST_IMPOSTOR
  write_bytes(Stream::err, "IMPOSTOR\n");
  return demo::run_program("test-impostor", argc, argv, test_commands());
#else
  return demo::run_program("test-child", argc, argv, test_commands());
#endif
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  return run(argc, argv);
}
#else
int main(int argc, char** argv) {
  return run(argc, argv);
}
#endif
