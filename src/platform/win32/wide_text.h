// UTF-8 <-> UTF-16, the two encodings the Win32 backend translates between:
// the core speaks UTF-8, the wide Windows calls take and give UTF-16.
//
// Both directions are strict: invalid UTF-8 (overlong forms, encoded
// surrogates, truncated sequences) and unpaired UTF-16 surrogates fail
// with ERROR_NO_UNICODE_TRANSLATION instead of being replaced, so a text
// is never silently turned into another one (a path into another file's
// name). Embedded NULs are kept; callers that pass a result on as a
// NUL-terminated string check for them. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

Result<std::wstring> utf8_to_wide(std::string_view text);
Result<std::string> wide_to_utf8(std::wstring_view text);

}  // namespace platform
