// UTF-8 <-> UTF-16 in the Win32 backend: every valid text survives the
// round trip unchanged, and invalid input on either side is an error,
// never a replacement character that would turn one path into another.
#include "platform/win32/wide_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(WideTextTest, ValidTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"C:\\bin\\demo.exe", L"C:\\bin\\demo.exe"},
      {"gr\xc3\xbc\xc3\x9f", L"gr\u00fc\u00df"},
      {"\xe2\x82\xac", L"\u20ac"},
      // Outside the BMP: one code point, a surrogate pair in UTF-16.
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    Result<std::wstring> wide = utf8_to_wide(c.utf8);
    ASSERT_TRUE(wide.ok()) << wide.error().code;
    EXPECT_EQ(wide.value(), c.utf16);
    Result<std::string> back = wide_to_utf8(wide.value());
    ASSERT_TRUE(back.ok()) << back.error().code;
    EXPECT_EQ(back.value(), c.utf8);
  }
}

TEST(WideTextTest, InvalidUtf8IsRefused) {
  const std::string cases[] = {
      "\x80",              // a continuation byte alone
      "\xc3",              // a sequence cut short
      "a\xe2\x82",         // cut short at the end
      "\xc0\xaf",          // overlong "/"
      "\xed\xa0\x80",      // an encoded surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xff",              // never valid
      "ok\xfe"
      "ok",  // invalid in the middle
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    Result<std::wstring> wide = utf8_to_wide(text);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().code, static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST(WideTextTest, UnpairedSurrogatesAreRefused) {
  const std::wstring cases[] = {
      std::wstring(1, L'\xd800'), std::wstring(1, L'\xdc00'), std::wstring(L"a") + L'\xdbff' + L"b",
      std::wstring(1, L'\xde00') + L'\xd83d',  // a pair in the wrong order
  };
  for (const std::wstring& text : cases) {
    Result<std::string> utf8 = wide_to_utf8(text);
    ASSERT_FALSE(utf8.ok());
    EXPECT_EQ(utf8.error().code, static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

}  // namespace
}  // namespace platform
