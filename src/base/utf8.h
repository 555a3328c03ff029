// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF), whole or arriving in pieces. Pure; a Utf8Checker is used
// by one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);

// Checks a text that arrives in pieces, without keeping it.
class Utf8Checker {
 public:
  // False once the bytes so far cannot be the start of valid UTF-8.
  bool feed(std::string_view bytes);
  // True when no character has been cut short.
  bool complete() const { return !failed_ && remaining_ == 0; }
  void reset() { *this = Utf8Checker(); }

 private:
  bool failed_ = false;
  int remaining_ = 0;         // continuation bytes still due
  unsigned char low_ = 0x80;  // allowed range of the next continuation byte
  unsigned char high_ = 0xBF;
};

// Drops a character cut short at the end of valid UTF-8 that was cut at an
// arbitrary byte.
void trim_partial_character(std::string& text);

}  // namespace base
