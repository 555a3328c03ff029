// Opening and hashing a program file on Windows: the digest of the file's
// bytes, the empty digest for what is no readable file, and the share mode
// that keeps the hashed file from being written, renamed or deleted while
// the service holds it.
#include "platform/program_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/win32/wide_text.h"
#include "support/temp_file.h"

namespace platform {
namespace {

TEST(Win32ProgramFileTest, HashesTheBytesOfTheFileAndHoldsOnlyThePermittedOne) {
  TempFile abc("abc");
  HashedProgram permitted = open_and_hash(abc.path(), kAbcDigest);
  EXPECT_EQ(permitted.digest_hex, kAbcDigest);
  EXPECT_TRUE(permitted.file.is_open());
  permitted = {};
  HashedProgram other = open_and_hash(abc.path(), std::string(64, '0'));
  EXPECT_EQ(other.digest_hex, kAbcDigest);
  EXPECT_FALSE(other.file.is_open());

  TempFile empty("");
  EXPECT_EQ(open_and_hash(empty.path(), kAbcDigest).digest_hex,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Larger than one read, not a multiple of it.
  TempFile large(std::string(3 * 4096 + 7, 'x'));
  EXPECT_EQ(open_and_hash(large.path(), kAbcDigest).digest_hex,
            "5ec011e265e7119c4c66df940e0c51fe2f407519f1bf91148871f941221add94");
}

TEST(Win32ProgramFileTest, WhatIsNoReadableFileGivesTheEmptyDigest) {
  wchar_t directory[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, directory);
  const std::string cases[] = {
      "", "Z:\\qz-no-such-directory\\no-such-file.exe",
      // Pipes and devices, network paths and NT object paths are refused
      // before anything is opened (either separator).
      "\\\\.\\pipe\\qz-unit-test", "//./pipe/qz-unit-test", "\\\\?\\pipe\\qz-unit-test",
      "\\??\\C:\\windows\\system32\\cmd.exe", "\\\\?\\GLOBALROOT\\Device\\Null",
      "\\\\localhost\\C$\\windows\\system32\\cmd.exe",
      "\\\\?\\UNC\\localhost\\C$\\windows\\system32\\cmd.exe", "COM1", "C:\\windows\\nul",
      wide_to_utf8(directory).value(),  // a directory
      "NUL",                            // a device
      std::string("C:\\a\0b", 6),       // a NUL inside
      "C:\\\xff.exe",                   // not UTF-8
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(testing::PrintToString(path));
    HashedProgram hashed = open_and_hash(path, kAbcDigest);
    EXPECT_EQ(hashed.digest_hex, "");
    EXPECT_FALSE(hashed.file.is_open());
  }
}

// A pipe server learns of every client that connects, and can then act as
// that client: naming the pipe must not make the service connect.
TEST(Win32ProgramFileTest, NamingAPipeNeverConnectsToIt) {
  const wchar_t* name = L"\\\\.\\pipe\\qz-unit-impersonation";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED waiting{};
  waiting.hEvent = connected;
  ASSERT_FALSE(ConnectNamedPipe(server, &waiting));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  for (const char* path : {"\\\\.\\pipe\\qz-unit-impersonation", "//./pipe/qz-unit-impersonation",
                           "\\\\?\\pipe\\qz-unit-impersonation"}) {
    EXPECT_EQ(open_and_hash(path, kAbcDigest).digest_hex, "") << path;
  }
  EXPECT_EQ(WaitForSingleObject(connected, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the pipe's server saw a client connect";

  // The same pipe opened the ordinary way does connect: the check above
  // would have seen it.
  HANDLE client = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(connected, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  CancelIo(server);
  CloseHandle(connected);
  CloseHandle(server);
}

TEST(Win32ProgramFileTest, AHashedFileCannotBeChangedWhileItIsHeld) {
  TempFile program("program bytes");
  const std::wstring renamed = program.native_path().wstring() + L".renamed";
  {
    HashedProgram hashed =
        open_and_hash(program.path(), open_and_hash(program.path(), {}).digest_hex);
    ASSERT_TRUE(hashed.file.is_open());
    HANDLE writer = CreateFileW(program.native_path().wstring().c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileW(program.native_path().wstring().c_str(), renamed.c_str()));
    EXPECT_FALSE(DeleteFileW(program.native_path().wstring().c_str()));
    // Readers are welcome.
    HANDLE reader = CreateFileW(program.native_path().wstring().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  }
  // Released with the ProgramFile.
  HANDLE writer = CreateFileW(program.native_path().wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

}  // namespace
}  // namespace platform
