#include "platform/child_process.h"

#include <windows.h>

#include <bcrypt.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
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

// A name no other pipe has: our process id and a counter make it unique
// among our own launches, a random part keeps other local processes from
// guessing it and creating or connecting to it first.
std::wstring unique_pipe_name() {
  std::uint64_t nonce = 0;
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&nonce), sizeof nonce,
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);  // without it the name is still unique
  const std::string random = base::to_lower_hex(nonce);
  return L"\\\\.\\pipe\\qz-helper-stderr-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(g_pipe_counter.fetch_add(1)) + L"-" +
         std::wstring(random.begin(), random.end());
}

struct StderrPipeEnds {
  UniqueHandle service_end;  // overlapped reads, never inherited
  UniqueHandle child_end;    // inheritable, becomes the child's standard error
};

// A named pipe rather than an anonymous one: anonymous pipes cannot be
// read with overlapped I/O, which both ways of reading it need (ReadFileEx,
// and reads through an I/O completion port).
Result<StderrPipeEnds> create_named_stderr_pipe() {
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

// The path the system resolves for an open file, every link along it
// followed: "C:\dir\prog.exe", or the long form when it needs one.
Result<std::wstring> final_path_of(HANDLE file) {
  DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (size == 0) return last_error();
  std::wstring path(size, L'\0');
  DWORD length =
      GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= size) return last_error();
  path.resize(length);
  // "\\?\C:\..." is the form the call always gives; a drive path short
  // enough for every program's own use of its name goes without it.
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  if (path.size() - kLongPrefix.size() < MAX_PATH && path.rfind(kLongPrefix, 0) == 0 &&
      path.size() > 6 && path[5] == L':') {
    path.erase(0, kLongPrefix.size());
  }
  return path;
}

// A file's identity: its volume and its number there.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::array<unsigned char, 16> id{};
  bool operator==(const FileIdentity&) const = default;
};

Result<FileIdentity> identity_of(HANDLE file) {
  FileIdentity identity;
  FILE_ID_INFO id_info{};
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id_info, sizeof id_info)) {
    identity.volume = id_info.VolumeSerialNumber;
    std::memcpy(identity.id.data(), id_info.FileId.Identifier, identity.id.size());
    return identity;
  }
  // File systems without 128-bit identifiers still have the 64-bit index.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return last_error();
  identity.volume = info.dwVolumeSerialNumber;
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  std::memcpy(identity.id.data(), &index, sizeof index);
  return identity;
}

// Whether the suspended `process` maps the very file `held` as its image.
bool runs_held_file(HANDLE process, HANDLE held) {
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) return false;
  image.resize(length);
  UniqueHandle mapped(CreateFileW(
      image.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!mapped.valid()) return false;
  Result<FileIdentity> ran = identity_of(mapped.get());
  Result<FileIdentity> hashed = identity_of(held);
  return ran && hashed && ran.value() == hashed.value();
}

// The attribute that limits what a child inherits to a list of handles.
class HandleListAttribute {
 public:
  static Result<HandleListAttribute> make(std::vector<HANDLE> handles) {
    HandleListAttribute attribute;
    attribute.handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute.storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute.storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
    attribute.initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   attribute.handles_.data(),
                                   attribute.handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return last_error();
    }
    return attribute;
  }

  HandleListAttribute(HandleListAttribute&& other) noexcept
      : storage_(std::move(other.storage_)),
        handles_(std::move(other.handles_)),
        initialized_(std::exchange(other.initialized_, false)) {}
  HandleListAttribute& operator=(HandleListAttribute&&) = delete;
  ~HandleListAttribute() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  HandleListAttribute() = default;

  // The list points into both: they stay where they are while it lives
  // (moving a vector keeps its buffer).
  std::vector<unsigned char> storage_;
  std::vector<HANDLE> handles_;
  bool initialized_ = false;
};

}  // namespace

std::uint32_t ChildProcess::id() const {
  return process_.valid() ? GetProcessId(process_.get()) : 0;
}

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

// Launches that fail with ERROR_INTERNAL_ERROR are made again, this many
// times in all (see spawn_child).
constexpr int kLaunchAttempts = 3;

Result<StderrPipePair> create_stderr_pipe() {
  Result<StderrPipeEnds> ends = create_named_stderr_pipe();
  if (!ends) return ends.error();
  return StderrPipePair{StderrPipe(std::move(ends.value().service_end)),
                        std::move(ends.value().child_end)};
}

Result<ChildProcess> spawn_child(ProgramFile file, const std::string& path, const std::string& arg,
                                 UniqueHandle stderr_child_end) {
  // The hashed file stays open, so that its contents cannot change, until
  // the child has been checked to run it.
  UniqueHandle program = std::move(file.handle());
  if (!program.valid() || !stderr_child_end.valid()) return OsError{ERROR_INVALID_HANDLE};

  // The program is started by the name the system resolves for the file we
  // hold, not by the client's path: a junction, symbolic link or mount
  // point along that path could otherwise be turned elsewhere between the
  // check and the launch. The client's path stays the child's argv[0].
  Result<std::wstring> application = final_path_of(program.get());
  if (!application) return application.error();
  Result<std::wstring> command_line = utf8_to_wide(windows_command_line(path, arg));
  if (!command_line) return command_line.error();

  Result<UniqueHandle> child_input = inheritable_copy_of_standard_handle(STD_INPUT_HANDLE);
  if (!child_input) return child_input.error();
  Result<UniqueHandle> child_output = inheritable_copy_of_standard_handle(STD_OUTPUT_HANDLE);
  if (!child_output) return child_output.error();

  // The child inherits its three standard handles and nothing else, even
  // when another thread holds an inheritable handle at this moment (a
  // socket just accepted, before it is marked).
  std::vector<HANDLE> inherited = {stderr_child_end.get()};
  for (const UniqueHandle* handle : {&child_input.value(), &child_output.value()}) {
    if (handle->valid()) inherited.push_back(handle->get());
  }
  Result<HandleListAttribute> attributes = HandleListAttribute::make(inherited);
  if (!attributes) return attributes.error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = or_none(child_input.value());
  startup.StartupInfo.hStdOutput = or_none(child_output.value());
  startup.StartupInfo.hStdError = stderr_child_end.get();
  startup.lpAttributeList = attributes.value().get();

  // Suspended: nothing of the program runs before it is shown to be the
  // file that was hashed.
  //
  // Wine now and then fails to start a new process at all: CreateProcessW
  // fails with ERROR_INTERNAL_ERROR, about once in a few thousand launches
  // from a service, more often under load, and the same launch made again
  // succeeds. The code names no fault of the program or of the request and
  // nothing of the program has run, so such a launch is made again a few
  // times; any other error is the launch's answer at once.
  PROCESS_INFORMATION created{};
  BOOL ok = FALSE;
  OsError error{};
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    ok = CreateProcessW(
        application.value().c_str(), command_line.value().data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
        nullptr, &startup.StartupInfo, &created);
    error = ok ? OsError{} : last_error();
    if (ok || error.code != ERROR_INTERNAL_ERROR) break;
  }

  // Whatever happened: the child holds its own copies now, and ours must
  // go so the pipe reports end of data once the child's side is closed.
  stderr_child_end.reset();
  child_input.value().reset();
  child_output.value().reset();
  if (!ok) return error;

  ChildProcess child(UniqueHandle(created.hProcess), UniqueHandle(created.hThread));
  if (!runs_held_file(created.hProcess, program.get())) {
    child.terminate_and_wait();
    return OsError{kLaunchedImageMismatch};
  }
  program.reset();
  if (ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
    error = last_error();
    child.terminate_and_wait();
    return error;
  }
  return child;
}

}  // namespace platform
