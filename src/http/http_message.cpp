/*
 * Compares header names and classifies token characters by ASCII rules alone, whatever the locale;
 * header lookup is a linear scan built on that comparison.
 */
#include "http/http_message.h"

namespace http {

namespace {

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

const std::string* RequestHead::find_header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    // With duplicate fields the first one wins. The pointer refers into headers, so changing that
    // vector can leave it dangling.
    if (iequals_ascii(field.name, name)) return &field.value;
  }
  return nullptr;
}

}  // namespace http
