#include "api/content_type.h"

#include "http/http_message.h"

namespace api {

namespace {

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_ows() {
    while (!at_end() && is_ows(peek())) ++pos_;
  }
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  std::string_view token() {
    std::size_t start = pos_;
    while (!at_end() && http::is_token_char(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // A quoted-string with backslash escapes; false when it never closes.
  bool quoted_string() {
    if (!take('"')) return false;
    while (!at_end()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// type "/" subtype *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
bool parse_media_type(std::string_view value, std::string_view& type, std::string_view& subtype) {
  Cursor cursor(value);
  cursor.skip_ows();
  type = cursor.token();
  if (type.empty() || !cursor.take('/')) return false;
  subtype = cursor.token();
  if (subtype.empty()) return false;
  for (;;) {
    cursor.skip_ows();
    if (cursor.at_end()) return true;
    if (!cursor.take(';')) return false;
    cursor.skip_ows();
    if (cursor.at_end()) return true;
    if (cursor.peek() == ';') continue;  // empty parameter, tolerated
    if (cursor.token().empty() || !cursor.take('=')) return false;
    if (!cursor.at_end() && cursor.peek() == '"') {
      if (!cursor.quoted_string()) return false;
    } else if (cursor.token().empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7E) && c != '\t') return false;
  }
  std::string_view type, subtype;
  if (!parse_media_type(value, type, subtype)) return false;
  if (std::size_t plus = subtype.rfind('+'); plus != std::string_view::npos) {
    subtype = subtype.substr(0, plus);
  }
  return http::iequals_ascii(type, "application") && http::iequals_ascii(subtype, "json");
}

}  // namespace api
