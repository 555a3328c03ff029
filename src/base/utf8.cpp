#include "base/utf8.h"

namespace base {

bool Utf8Checker::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (failed_) return false;
    const auto byte = static_cast<unsigned char>(c);
    if (remaining_ > 0) {
      failed_ = byte < low_ || byte > high_;
      low_ = 0x80;
      high_ = 0xBF;
      --remaining_;
      continue;
    }
    if (byte < 0x80) continue;
    if (byte >= 0xC2 && byte <= 0xDF) {
      remaining_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      remaining_ = 2;
      if (byte == 0xE0) low_ = 0xA0;   // overlong
      if (byte == 0xED) high_ = 0x9F;  // surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      remaining_ = 3;
      if (byte == 0xF0) low_ = 0x90;   // overlong
      if (byte == 0xF4) high_ = 0x8F;  // above U+10FFFF
    } else {
      failed_ = true;
    }
  }
  return !failed_;
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Checker checker;
  return checker.feed(bytes) && checker.complete();
}

void trim_partial_character(std::string& text) {
  std::size_t start = text.size();
  int continuations = 0;
  while (start > 0 && continuations < 3 &&
         (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
    --start;
    ++continuations;
  }
  if (start == 0) return;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (continuations + 1 < length) text.resize(start - 1);
}

}  // namespace base
