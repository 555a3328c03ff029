// Launching a child on Windows with the tests' child program (built beside
// this test): its one argument arrives unchanged through the command line, its
// standard error comes through the pipe, and a stop ends it.
#include "platform/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/program_file.h"
#include "platform/win32/wide_text.h"

namespace platform {
namespace {

// test-child.exe, the tests' child program (the demo program plus probes
// such as probe-handle), in the directory of this test program.
std::string demo_child() {
  wchar_t self[MAX_PATH + 1];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  std::wstring path(self, length);
  path.resize(path.rfind(L'\\') + 1);
  return wide_to_utf8(path + L"test-child.exe").value();
}

// The program at `path`, opened as the service opens the permitted one.
HashedProgram open_to_launch(const std::string& path) {
  return open_and_hash(path, open_and_hash(path, {}).digest_hex);
}

std::string read_to_end(StderrPipe& pipe) {
  std::string all;
  char chunk[256];
  for (;;) {
    Result<std::size_t> read = pipe.read(chunk, sizeof chunk);
    if (!read || read.value() == 0) return all;
    all.append(chunk, read.value());
  }
}

TEST(Win32ChildProcessTest, TheArgumentArrivesWholeAndStandardErrorIsPiped) {
  const std::string args[] = {"echo:two words", "echo:\"quoted\" and \\\"", "echo:trailing\\",
                              "echo:gr\xc3\xbc\xc3\x9f", "err:one,errcrlf:two,out:not-captured"};
  const std::string expected[] = {"[two words]\n", "[\"quoted\" and \\\"]\n", "[trailing\\]\n",
                                  "[gr\xc3\xbc\xc3\x9f]\n", "one\ntwo\r\n"};
  for (std::size_t i = 0; i < std::size(args); ++i) {
    SCOPED_TRACE(args[i]);
    HashedProgram program = open_to_launch(demo_child());
    ASSERT_EQ(program.digest_hex.size(), 64u) << demo_child();
    Result<SpawnedChild> spawned =
        spawn_with_piped_stderr(std::move(program.file), demo_child(), args[i]);
    ASSERT_TRUE(spawned.ok()) << system_error_text(spawned.error());
    EXPECT_EQ(read_to_end(spawned.value().stderr_pipe), expected[i]);
    spawned.value().process.terminate_and_wait();
  }
}

// Any thread of the service may hold an inheritable handle at the moment of
// a launch (a socket just accepted, before it is marked); the child must get
// its three standard handles and nothing else.
TEST(Win32ChildProcessTest, TheChildInheritsNothingButItsStandardHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const std::string probe =
      "probe-handle:" + std::to_string(reinterpret_cast<std::uintptr_t>(event));
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));

  HashedProgram program = open_to_launch(demo_child());
  Result<SpawnedChild> spawned =
      spawn_with_piped_stderr(std::move(program.file), demo_child(), probe);
  ASSERT_TRUE(spawned.ok()) << system_error_text(spawned.error());
  EXPECT_EQ(read_to_end(spawned.value().stderr_pipe), "handle " + value + " closed\n");
  spawned.value().process.terminate_and_wait();

  // The probe does see a handle that is inherited the ordinary way.
  SECURITY_ATTRIBUTES pipe_attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &pipe_attributes, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  std::wstring command =
      L"\"" + utf8_to_wide(demo_child()).value() + L"\" " + utf8_to_wide(probe).value();
  PROCESS_INFORMATION created{};
  ASSERT_TRUE(CreateProcessW(utf8_to_wide(demo_child()).value().c_str(), command.data(), nullptr,
                             nullptr, TRUE, 0, nullptr, nullptr, &startup, &created));
  CloseHandle(write_end);
  std::string seen;
  char chunk[256];
  DWORD got = 0;
  while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) seen.append(chunk, got);
  WaitForSingleObject(created.hProcess, INFINITE);
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  CloseHandle(read_end);
  CloseHandle(event);
  EXPECT_EQ(seen, "handle " + value + " open\n");
}

TEST(Win32ChildProcessTest, AStopEndsARunningChild) {
  HashedProgram program = open_to_launch(demo_child());
  ASSERT_EQ(program.digest_hex.size(), 64u);
  Result<SpawnedChild> spawned =
      spawn_with_piped_stderr(std::move(program.file), demo_child(), "err:started,sleep:60");
  ASSERT_TRUE(spawned.ok()) << system_error_text(spawned.error());
  char first[64];
  Result<std::size_t> read = spawned.value().stderr_pipe.read(first, sizeof first);
  ASSERT_TRUE(read.ok() && read.value() > 0);
  spawned.value().process.terminate_and_wait();
  // Ended: the pipe's only writer is gone, so reading reaches end of data.
  EXPECT_EQ(std::string(first, read.value()) + read_to_end(spawned.value().stderr_pipe),
            "started\n");
}

TEST(Win32ChildProcessTest, AFileThatIsNoProgramIsALaunchErrorWithTheSystemCode) {
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, directory);
  GetTempFileNameW(directory, L"qz", 0, name);
  const std::string path = wide_to_utf8(name).value();
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "not a program", 13, &written, nullptr);
  CloseHandle(file);

  HashedProgram program = open_to_launch(path);
  ASSERT_EQ(program.digest_hex.size(), 64u);
  Result<SpawnedChild> spawned = spawn_with_piped_stderr(std::move(program.file), path, "");
  DeleteFileW(name);
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().code, static_cast<std::uint32_t>(ERROR_BAD_EXE_FORMAT));
}

}  // namespace
}  // namespace platform
