// JsonScanner: a strict, single-pass JSON cursor for readers written by
// hand for one record (decode_start_params is built on it).
//
// The reader of the record decides which structure it expects; the scanner
// gives it the pieces every such reader needs: the cursor and whitespace,
// strings with their escapes and UTF-8 check, the "expected ..." message for
// a value of the wrong type (which reads that value to name it), and the
// skipping of a value the record ignores.
//
// The message texts and positions reach clients as they are, so clients can
// rely on them: a syntax error points just after the byte it refused (or at
// the end of the body), a content error just after the last byte consumed.
// A reader that writes its own messages uses fail_here and fail_on_next so
// that its positions follow the same rule.
//
// Every reading method returns false on failure after storing the complete
// message, so callers simply propagate false; nothing throws. The scanner
// never recurses: a skipped value's nesting is tracked on a heap stack of
// one byte per level, so no input can exhaust the call stack. Besides that
// stack it allocates only for the strings it decodes.
//
// One scanner reads one body, on one thread; the body must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

class JsonScanner {
 public:
  // Messages shared by the scanner and the readers built on it, so that the
  // same fault is worded the same wherever it is found.
  static constexpr std::string_view kEofValue = "EOF while parsing a value";
  static constexpr std::string_view kEofObject = "EOF while parsing an object";
  static constexpr std::string_view kEofList = "EOF while parsing a list";
  static constexpr std::string_view kExpectedCommaOrBrace = "expected `,` or `}`";
  static constexpr std::string_view kExpectedCommaOrBracket = "expected `,` or `]`";
  static constexpr std::string_view kKeyMustBeString = "key must be a string";
  static constexpr std::string_view kTrailingComma = "trailing comma";
  static constexpr std::string_view kTrailingCharacters = "trailing characters";

  explicit JsonScanner(std::string_view body) : in_(body) {}

  // ---- cursor -------------------------------------------------------------

  bool at_end() const { return pos_ >= in_.size(); }
  // The byte under the cursor; only when !at_end().
  char peek() const { return in_[pos_]; }
  bool peek_is(char c) const { return !at_end() && peek() == c; }
  // Consumes the byte under the cursor; only when !at_end().
  void advance() { ++pos_; }
  void skip_whitespace() {
    while (!at_end() && is_whitespace(peek())) ++pos_;
  }

  // ---- failures -----------------------------------------------------------

  // After the bytes consumed so far: content errors, and syntax errors on a
  // byte that was already consumed.
  bool fail_here(std::string_view text) { return fail_at(text, pos_); }

  // Refuses the byte under the cursor without consuming it; at the end of the
  // body the position is the end.
  bool fail_on_next(std::string_view text) {
    return fail_at(text, at_end() ? in_.size() : pos_ + 1);
  }

  // The message stored by the last failure, with its position.
  std::string take_message() { return std::move(message_); }

  // ---- values -------------------------------------------------------------

  // The cursor is just after the opening quote. Decodes the escapes into
  // `out` and checks the result is UTF-8 once the string is complete.
  bool read_string(std::string& out);

  // A value that must be a string, after optional whitespace.
  bool read_string_value(std::string& out);

  // A member's colon, after optional whitespace.
  bool read_colon();

  // The body holds one value: only whitespace may follow it.
  bool read_end();

  // Skips the value at the cursor (after optional whitespace), checking its
  // structure only: escapes must be well formed, but neither surrogate
  // pairing, UTF-8 nor a number's range is checked.
  bool skip_value();

  // The value at the cursor has the wrong type: reads it to name what was
  // found and fails with "invalid type: <found>, expected <expectation>".
  // Containers are named without being read, so their position is just
  // before them. The cursor is on the value's first byte.
  bool fail_wrong_type(std::string_view expectation);

 private:
  static bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool peek_is_digit() const;
  bool fail_at(std::string_view text, std::size_t at);
  bool fail_control_character();

  bool read_word(std::string_view word);
  bool read_number(std::string& found);
  static bool describe_integer(std::string_view text, std::string& found);
  bool skip_number();

  bool read_hex4(std::uint32_t& unit);
  bool read_escape(std::string& out);
  bool read_unicode_escape(std::string& out);
  bool skip_string();

  bool skip_scalar();
  bool skip_member_name();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string message_;
  std::string scratch_;  // a wrong-typed string, decoded to be quoted
  std::vector<char> nesting_;
};

}  // namespace api
