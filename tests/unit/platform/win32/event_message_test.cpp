// The service's Event Log entries read as text: its .exe (the event
// source's message file) has a message table whose event 1 is the event's
// own text.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Win32EventMessageTest, TheServiceExecutableTurnsEventOneIntoItsText) {
  wchar_t self[MAX_PATH + 1];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  std::wstring service(self, length);
  service.resize(service.rfind(L'\\') + 1);
  service += L"qz-helper-service.exe";
  HMODULE messages = LoadLibraryExW(service.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(messages, nullptr);
  const wchar_t* text[] = {L"launched C:\\demo.exe, pid 42"};
  wchar_t formatted[256];
  DWORD size =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages, 1, 0,
                     formatted, 256, reinterpret_cast<va_list*>(const_cast<wchar_t**>(text)));
  FreeLibrary(messages);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(std::wstring(formatted, size), L"launched C:\\demo.exe, pid 42\r\n");
}

}  // namespace
