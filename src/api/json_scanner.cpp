// JsonScanner's reading: see json_scanner.h for what it promises.
#include "api/json_scanner.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace api {
namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";

// What a value that must be a string is expected to be, in the wrong-type
// message.
constexpr std::string_view kStringExpectation = "a string";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char closer_of(char opener) {
  return opener == '[' ? ']' : '}';
}

std::string_view eof_inside(char opener) {
  return opener == '[' ? JsonScanner::kEofList : JsonScanner::kEofObject;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Quotes a (valid UTF-8) string the way the scanner's messages show it
// (clients match on these texts): double quotes, backslash escapes for
// quotes, backslashes and the common control characters, \u{hex} for the
// remaining control characters.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    std::uint32_t control = 0x100;  // none
    if (byte == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(s[++i]);  // U+0080..U+009F
    } else if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    }
    switch (control) {
      case 0x100:
        if (byte == '"' || byte == '\\') out += '\\';
        out += static_cast<char>(byte);
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char hex[8];
        const auto end = std::to_chars(hex, hex + sizeof hex, control, 16).ptr;
        out += "\\u{";
        out.append(hex, end);
        out += '}';
      }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip digits, laid out as the scanner's messages print them:
// plain notation with at least one fractional digit up to 16 integer digits
// or 5 leading fractional zeros, otherwise d.ddde<exp> without a plus sign.
std::string format_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = sci.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int count = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= count && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace

bool JsonScanner::peek_is_digit() const {
  return !at_end() && is_digit(peek());
}

// ---- failures ---------------------------------------------------------------

bool JsonScanner::fail_at(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  message_.assign(text);
  message_ += " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
  return false;
}

// ---- structure --------------------------------------------------------------

bool JsonScanner::read_end() {
  skip_whitespace();
  if (!at_end()) return fail_on_next(kTrailingCharacters);
  return true;
}

bool JsonScanner::read_colon() {
  skip_whitespace();
  if (at_end()) return fail_here(kEofObject);
  if (peek() != ':') return fail_on_next("expected `:`");
  ++pos_;
  return true;
}

bool JsonScanner::read_string_value(std::string& out) {
  skip_whitespace();
  if (at_end()) return fail_here(kEofValue);
  if (peek() != '"') return fail_wrong_type(kStringExpectation);
  ++pos_;
  return read_string(out);
}

bool JsonScanner::fail_wrong_type(std::string_view expectation) {
  std::string found;
  switch (peek()) {
    case 'n':
      if (!read_word("null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_word("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_word("false")) return false;
      found = "boolean `false`";
      break;
    case '"':
      ++pos_;
      if (!read_string(scratch_)) return false;
      found = "string " + quote_for_message(scratch_);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (peek() != '-' && !is_digit(peek())) return fail_on_next("expected value");
      if (!read_number(found)) return false;
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expectation));
}

// ---- scalars --------------------------------------------------------------

// The cursor is on the word's first letter, which is known to match.
bool JsonScanner::read_word(std::string_view word) {
  ++pos_;
  for (const char expected : word.substr(1)) {
    if (at_end()) return fail_here(kEofValue);
    if (in_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

// Reads a number that is reported as found, so unlike a skipped number its
// range matters too. Ends where a value is due report an early end of the
// value rather than a malformed number: the message clients rely on.
bool JsonScanner::read_number(std::string& found) {
  const std::size_t start = pos_;
  if (peek() == '-') ++pos_;
  if (at_end()) return fail_here(kEofValue);

  // Where the first significant digit sits relative to the decimal point;
  // only used to tell overflow from underflow.
  std::int64_t magnitude = 0;
  bool significant = false;  // any non-zero digit
  const char lead = in_[pos_++];
  if (lead == '0') {
    if (peek_is_digit()) return fail_on_next(kInvalidNumber);
  } else if (is_digit(lead)) {
    significant = true;
    magnitude = 1;
    for (; peek_is_digit(); ++pos_) ++magnitude;
  } else {
    return fail_here(kInvalidNumber);
  }

  bool integral = true;
  if (peek_is('.')) {
    ++pos_;
    integral = false;
    if (at_end()) return fail_here(kEofValue);
    if (!is_digit(peek())) return fail_on_next(kInvalidNumber);
    for (; peek_is_digit(); ++pos_) {
      if (significant) continue;
      if (peek() == '0') {
        --magnitude;
      } else {
        significant = true;
      }
    }
  }

  if (peek_is('e') || peek_is('E')) {
    ++pos_;
    integral = false;
    bool positive = true;
    if (peek_is('+') || peek_is('-')) positive = in_[pos_++] == '+';
    if (at_end()) return fail_here(kEofValue);
    const char first = in_[pos_++];
    if (!is_digit(first)) return fail_here(kInvalidNumber);
    std::int64_t exponent = first - '0';
    for (; peek_is_digit(); ++pos_) {
      if (exponent > std::numeric_limits<std::int32_t>::max()) continue;
      exponent = exponent * 10 + (peek() - '0');
      // An exponent beyond 32 bits can only mean infinity or zero; the
      // former is refused as soon as the digit that overflows is read.
      if (exponent > std::numeric_limits<std::int32_t>::max() && significant && positive) {
        ++pos_;
        return fail_here(kOutOfRange);
      }
    }
    magnitude += positive ? exponent : -exponent;
  }

  const std::string_view text = in_.substr(start, pos_ - start);
  if (integral && describe_integer(text, found)) return true;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return fail_here(kOutOfRange);
    value = text.front() == '-' ? -0.0 : 0.0;
  }
  found = "floating point `" + format_double(value) + "`";
  return true;
}

// Integers within the signed or unsigned 64-bit range are named as such;
// "-0" is not one of them (it has no integer form distinct from 0).
bool JsonScanner::describe_integer(std::string_view text, std::string& found) {
  const bool negative = text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{}) return false;
  if (negative && (magnitude == 0 || magnitude > (std::uint64_t{1} << 63))) return false;
  found = "integer `" + std::string(text) + "`";
  return true;
}

// Form only: an ignored number is never converted.
bool JsonScanner::skip_number() {
  if (peek() == '-') ++pos_;
  const char lead = at_end() ? '\0' : in_[pos_++];
  if (lead == '0') {
    if (peek_is_digit()) return fail_on_next(kInvalidNumber);
  } else if (is_digit(lead)) {
    while (peek_is_digit()) ++pos_;
  } else {
    return fail_here(kInvalidNumber);
  }
  if (peek_is('.')) {
    ++pos_;
    if (!peek_is_digit()) return fail_on_next(kInvalidNumber);
    while (peek_is_digit()) ++pos_;
  }
  if (peek_is('e') || peek_is('E')) {
    ++pos_;
    if (peek_is('+') || peek_is('-')) ++pos_;
    const char first = at_end() ? '\0' : in_[pos_++];
    if (!is_digit(first)) return fail_here(kInvalidNumber);
    while (peek_is_digit()) ++pos_;
  }
  return true;
}

// ---- strings --------------------------------------------------------------

// Reads the four digits of a \u escape. A body too short to hold them ends
// inside the escape; otherwise the first non-hex byte is refused.
bool JsonScanner::read_hex4(std::uint32_t& unit) {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail_here(kEofString);
  }
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = base::hex_digit_value(in_[pos_++]);
    if (digit < 0) return fail_here("invalid escape");
    unit = (unit << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Copies runs of plain bytes at once; the UTF-8 check waits for the whole
// string, since escapes add bytes of their own.
bool JsonScanner::read_string(std::string& out) {
  out.clear();
  for (;;) {
    const std::size_t run = pos_;
    while (!at_end() && peek() != '"' && peek() != '\\' &&
           static_cast<unsigned char>(peek()) >= 0x20) {
      ++pos_;
    }
    out.append(in_.substr(run, pos_ - run));
    if (at_end()) return fail_here(kEofString);
    const char c = in_[pos_++];
    if (c == '"') {
      if (!base::is_valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') return fail_control_character();
    if (!read_escape(out)) return false;
  }
}

bool JsonScanner::fail_control_character() {
  return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
}

bool JsonScanner::read_escape(std::string& out) {
  if (at_end()) return fail_here(kEofString);
  switch (in_[pos_++]) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      return read_unicode_escape(out);
    default:
      return fail_here("invalid escape");
  }
}

// UTF-16 escapes: a trailing surrogate may only follow a leading one, and a
// leading one must be followed at once by a \u escape of a trailing one.
bool JsonScanner::read_unicode_escape(std::string& out) {
  std::uint32_t unit = 0;
  if (!read_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (at_end()) return fail_here(kEofString);
    if (in_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint32_t trail = 0;
  if (!read_hex4(trail)) return false;
  if (trail < 0xDC00 || trail > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
  return true;
}

// An ignored string: escapes must be well formed, but neither surrogate
// pairing nor UTF-8 is checked.
bool JsonScanner::skip_string() {
  for (;;) {
    while (!at_end() && peek() != '"' && peek() != '\\' &&
           static_cast<unsigned char>(peek()) >= 0x20) {
      ++pos_;
    }
    if (at_end()) return fail_here(kEofString);
    const char c = in_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_control_character();
    if (at_end()) return fail_here(kEofString);
    switch (in_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!read_hex4(unit)) return false;
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// ---- ignored values -------------------------------------------------------

// One loop for any depth: `nesting_` holds the opening bracket of every
// container still open. Unlike the containers a reader reads itself, which
// refuse a comma before a closing bracket as a trailing comma, here it is
// refused as a missing value or name.
bool JsonScanner::skip_value() {
  nesting_.clear();
  for (;;) {
    // A value is due.
    skip_whitespace();
    if (at_end()) return fail_here(kEofValue);
    const char c = peek();
    if (c == '[' || c == '{') {
      ++pos_;
      nesting_.push_back(c);
      skip_whitespace();
      if (at_end()) return fail_here(eof_inside(c));
      if (peek() != closer_of(c)) {
        if (c == '{' && !skip_member_name()) return false;
        continue;
      }
      ++pos_;
      nesting_.pop_back();
    } else if (!skip_scalar()) {
      return false;
    }

    // A value ended: close the containers that end here, then go on to the
    // next value due.
    for (;;) {
      if (nesting_.empty()) return true;
      const char open = nesting_.back();
      skip_whitespace();
      if (at_end()) return fail_here(eof_inside(open));
      if (peek() == ',') {
        ++pos_;
        if (open == '{' && !skip_member_name()) return false;
        break;
      }
      if (peek() != closer_of(open)) {
        return fail_on_next(open == '[' ? kExpectedCommaOrBracket : kExpectedCommaOrBrace);
      }
      ++pos_;
      nesting_.pop_back();
    }
  }
}

bool JsonScanner::skip_scalar() {
  switch (peek()) {
    case 'n':
      return read_word("null");
    case 't':
      return read_word("true");
    case 'f':
      return read_word("false");
    case '"':
      ++pos_;
      return skip_string();
    default:
      if (peek() == '-' || is_digit(peek())) return skip_number();
      return fail_on_next("expected value");
  }
}

// A member name inside an ignored object, with its colon.
bool JsonScanner::skip_member_name() {
  skip_whitespace();
  if (at_end()) return fail_here(kEofObject);
  if (peek() != '"') return fail_on_next(kKeyMustBeString);
  ++pos_;
  return skip_string() && read_colon();
}

}  // namespace api
