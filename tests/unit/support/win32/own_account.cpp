#include "support/own_account.h"

#include <sddl.h>
#include <windows.h>

#include <vector>

#include "platform/native_handle.h"
#include "platform/win32/wide_text.h"

namespace unit {

std::string own_account_id() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return {};
  platform::UniqueHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return {};
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return {};
  }
  platform::Result<std::string> id = platform::wide_to_utf8(text);
  LocalFree(text);
  return id ? id.value() : std::string();
}

std::string own_user_name() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetUserNameW(name, &size) || size == 0) return {};
  platform::Result<std::string> text = platform::wide_to_utf8(std::wstring_view(name, size - 1));
  return text ? text.value() : std::string();
}

std::uint32_t own_pid() {
  return GetCurrentProcessId();
}

}  // namespace unit
