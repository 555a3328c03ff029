#include "platform/child_process.h"

#include <windows.h>

#include <bcrypt.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/command_line.h"
#include "platform/win32/wide_text.h"

namespace platform {
namespace {

// Bytes the pipe holds before a writing child has to wait for the reader.
constexpr DWORD kPipeBufferSize = 65536;

std::atomic<std::uint64_t> g_pipe_counter{0};

OsError last_error() {
  return OsError{GetLastError()};
}

std::wstring to_hex(std::uint64_t value) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text(16, L'0');
  for (int i = 15; i >= 0; --i, value >>= 4)
    text[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return text;
}

// A name no other pipe has: our process id and a counter make it unique
// among our own launches, a random part keeps other local processes from
// guessing it and creating or connecting to it first.
std::wstring unique_pipe_name() {
  std::uint64_t nonce = 0;
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&nonce), sizeof nonce,
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);  // without it the name is still unique
  return L"\\\\.\\pipe\\qz-helper-stderr-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(g_pipe_counter.fetch_add(1)) + L"-" + to_hex(nonce);
}

struct StderrPipeEnds {
  UniqueHandle service_end;  // overlapped reads, never inherited
  UniqueHandle child_end;    // inheritable, becomes the child's standard error
};

// A named pipe rather than an anonymous one: anonymous pipes cannot be
// read with overlapped I/O, which the reader needs for ReadFileEx.
Result<StderrPipeEnds> create_stderr_pipe() {
  const std::wstring name = unique_pipe_name();
  // FIRST_PIPE_INSTANCE: fail rather than join a pipe someone else made
  // under this name.
  UniqueHandle service_end(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferSize, kPipeBufferSize, 0, nullptr));
  if (!service_end.valid()) return last_error();

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  UniqueHandle child_end(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!child_end.valid()) return last_error();
  return StderrPipeEnds{std::move(service_end), std::move(child_end)};
}

// An inheritable copy of one of our standard handles, or no handle when we
// have none (the usual case under the service control manager).
Result<UniqueHandle> inheritable_copy_of_standard_handle(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return UniqueHandle(copy);
}

HANDLE or_none(const UniqueHandle& handle) {
  return handle.valid() ? handle.get() : nullptr;
}

// What a ReadFileEx completion routine reports back to the waiting reader.
struct ReadCompletion {
  bool done = false;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
};

void CALLBACK on_read_completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  // ReadFileEx leaves hEvent to the caller; it carries our record.
  auto* completion = static_cast<ReadCompletion*>(overlapped->hEvent);
  completion->error = error;
  completion->bytes = bytes;
  completion->done = true;
}

}  // namespace

void ChildProcess::terminate_and_wait() {
  if (!process_.valid()) return;
  // Every result is ignored: TerminateProcess fails with access denied when
  // the child has already ended, and the wait then returns at once.
  TerminateProcess(process_.get(), 1);
  WaitForSingleObject(process_.get(), INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process_.get(), &exit_code);
  thread_.reset();
  process_.reset();
}

Result<std::size_t> StderrPipe::read(char* buffer, std::size_t size) {
  const DWORD request = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  for (;;) {
    ReadCompletion completion;
    OVERLAPPED overlapped{};
    overlapped.hEvent = &completion;
    if (!ReadFileEx(handle_.get(), buffer, request, &overlapped, on_read_completed)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
      if (error == ERROR_OPERATION_ABORTED) continue;
      return OsError{error};
    }
    // The completion routine runs only while this thread waits alertably;
    // other queued calls may wake the wait first.
    while (!completion.done) SleepEx(INFINITE, TRUE);

    if (completion.error == ERROR_BROKEN_PIPE) return std::size_t{0};
    if (completion.error == ERROR_OPERATION_ABORTED) continue;
    if (completion.error != ERROR_SUCCESS) return OsError{completion.error};
    // On a pipe the end of data is always the broken pipe; an empty read
    // (a writer's zero-length write) is no end.
    if (completion.bytes == 0 && request != 0) continue;
    return static_cast<std::size_t>(completion.bytes);
  }
}

Result<SpawnedChild> spawn_with_piped_stderr(ProgramFile file, const std::string& path,
                                             const std::string& arg) {
  // The hashed file stays open, so that its contents cannot change, until
  // CreateProcessW has returned.
  UniqueHandle program = std::move(file.handle());

  Result<std::wstring> application = utf8_to_wide(path);
  if (!application) return application.error();
  Result<std::wstring> command_line = utf8_to_wide(windows_command_line(path, arg));
  if (!command_line) return command_line.error();

  Result<StderrPipeEnds> pipe = create_stderr_pipe();
  if (!pipe) return pipe.error();
  Result<UniqueHandle> child_input = inheritable_copy_of_standard_handle(STD_INPUT_HANDLE);
  if (!child_input) return child_input.error();
  Result<UniqueHandle> child_output = inheritable_copy_of_standard_handle(STD_OUTPUT_HANDLE);
  if (!child_output) return child_output.error();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = or_none(child_input.value());
  startup.hStdOutput = or_none(child_output.value());
  startup.hStdError = pipe.value().child_end.get();

  // The application name is the path itself: no search along PATH and no
  // added extension, so the file that runs is the file that was hashed.
  PROCESS_INFORMATION created{};
  BOOL ok =
      CreateProcessW(application.value().c_str(), command_line.value().data(), nullptr, nullptr,
                     TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &created);
  OsError error = ok ? OsError{} : last_error();

  // Whatever happened: the child holds its own copies now, and ours must
  // go so the pipe reports end of data once the child's side is closed.
  pipe.value().child_end.reset();
  child_input.value().reset();
  child_output.value().reset();
  program.reset();

  if (!ok) return error;
  return SpawnedChild{ChildProcess(UniqueHandle(created.hProcess), UniqueHandle(created.hThread)),
                      StderrPipe(std::move(pipe.value().service_end))};
}

}  // namespace platform
