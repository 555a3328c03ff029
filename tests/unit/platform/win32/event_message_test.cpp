// The service's Event Log entries read as text: its .exe (the event
// source's message file) has a message table with one message for each kind
// of event, under the kind's event ID, that makes the event's text from its
// strings (the whole text first, then its parts) exactly as the service
// writes it; event 1 is the text alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_kind.h"
#include "platform/win32/wide_text.h"

namespace {

class Win32EventMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t self[MAX_PATH + 1];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring service(self, length);
    service.resize(service.rfind(L'\\') + 1);
    service += L"qz-helper-service.exe";
    messages_ = LoadLibraryExW(service.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(messages_, nullptr);
  }
  void TearDown() override {
    if (messages_ != nullptr) FreeLibrary(messages_);
  }

  // The text the message table makes of message `id` with `strings`; empty
  // when it has no such message.
  std::wstring formatted(DWORD id, const std::vector<std::wstring>& strings) const {
    std::vector<wchar_t*> arguments;
    for (const std::wstring& string : strings) {
      arguments.push_back(const_cast<wchar_t*>(string.c_str()));  // only read
    }
    wchar_t text[2048];
    DWORD size =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages_, id,
                       0, text, 2048, reinterpret_cast<va_list*>(arguments.data()));
    return std::wstring(text, size);
  }

  HMODULE messages_ = nullptr;
};

TEST_F(Win32EventMessageTest, TheServiceExecutableTurnsEventOneIntoItsText) {
  EXPECT_EQ(formatted(1, {L"launched C:\\demo.exe, pid 42"}), L"launched C:\\demo.exe, pid 42\r\n");
}

TEST_F(Win32EventMessageTest, EachKindOfEventIsMadeFromItsStringsAsTheServiceWritesIt) {
  for (const events::EventKindInfo& kind : events::event_kinds()) {
    SCOPED_TRACE(std::string(kind.name));
    // Sample parts that show which goes where, the last one as a client's.
    std::vector<std::string> parts;
    for (std::size_t i = 1; i <= kind.parts; ++i)
      parts.push_back("<part " + std::to_string(i) + ">");
    if (kind.parts > 1) parts.back() = "; asked by an unknown client (connection 7)";
    const std::string text = events::event_text(kind.kind, parts);
    std::vector<std::wstring> strings;
    for (const std::string& string : std::vector<std::string>{text}) {
      strings.push_back(platform::utf8_to_wide(string).value());
    }
    if (kind.kind != events::EventKind::kNotice) {
      for (const std::string& part : parts) strings.push_back(platform::utf8_to_wide(part).value());
    }
    EXPECT_EQ(formatted(kind.windows_id, strings), platform::utf8_to_wide(text).value() + L"\r\n");
  }
}

}  // namespace
