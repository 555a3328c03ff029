#include "platform/service_parameter.h"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/win32/wide_text.h"

namespace platform {

std::optional<std::string> service_parameter(std::string_view service_name, std::string_view name) {
  const std::string variable(name);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr)
    return std::string(value);
  Result<std::wstring> key = utf8_to_wide("SYSTEM\\CurrentControlSet\\Services\\" +
                                          std::string(service_name) + "\\Parameters");
  Result<std::wstring> value_name = utf8_to_wide(name);
  if (!key || !value_name) return std::nullopt;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.value().c_str(), value_name.value().c_str(),
                   RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1);
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.value().c_str(), value_name.value().c_str(),
                   RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  Result<std::string> utf8 = wide_to_utf8(std::wstring_view(text.data()));
  if (!utf8) return std::nullopt;
  return utf8.value();
}

}  // namespace platform
