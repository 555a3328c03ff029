// decode_start_params: the start record's structure, read with a JsonScanner
// (json_scanner.h), which words and places the messages of JSON itself.
//
// What is the record's own: the object's members may come in any order and
// unknown ones are skipped, a repeated "path" or "arg" is refused on its name
// and missing ones after the closing brace; the array must hold exactly two
// strings, and its length is reported as the record's. These messages follow
// the scanner's rule for positions, since clients rely on them the same way.
#include "api/start_params.h"

#include <string>
#include <string_view>
#include <utility>

#include "api/json_scanner.h"

namespace api {
namespace {

// What the body as a whole is expected to be, in the wrong-type message.
constexpr std::string_view kRecordExpectation = "struct StartParams";

// Every reading method returns false after the scanner stored the complete
// message, so callers simply propagate false; nothing throws.
class Reader {
 public:
  explicit Reader(std::string_view body) : json_(body) {}

  DecodeResult read() {
    StartParams params;
    if (read_record(params) && json_.read_end()) return params;
    return DecodeError{json_.take_message()};
  }

 private:
  bool read_record(StartParams& out) {
    json_.skip_whitespace();
    if (json_.at_end()) return json_.fail_here(JsonScanner::kEofValue);
    if (json_.peek() == '{') {
      json_.advance();
      return read_object(out);
    }
    if (json_.peek() == '[') {
      json_.advance();
      return read_array(out);
    }
    return json_.fail_wrong_type(kRecordExpectation);
  }

  bool read_object(StartParams& out) {
    bool has_path = false;
    bool has_arg = false;
    for (bool first = true;; first = false) {
      json_.skip_whitespace();
      if (json_.at_end()) return json_.fail_here(JsonScanner::kEofObject);
      if (json_.peek() == '}') break;
      if (!first) {
        if (json_.peek() != ',') return json_.fail_on_next(JsonScanner::kExpectedCommaOrBrace);
        json_.advance();
        json_.skip_whitespace();
        if (json_.at_end()) return json_.fail_here(JsonScanner::kEofValue);
        if (json_.peek() == '}') return json_.fail_on_next(JsonScanner::kTrailingComma);
      }
      if (json_.peek() != '"') return json_.fail_on_next(JsonScanner::kKeyMustBeString);
      json_.advance();
      if (!json_.read_string(name_)) return false;

      std::string* field = nullptr;
      bool* seen = nullptr;
      if (name_ == "path") {
        field = &out.path;
        seen = &has_path;
      } else if (name_ == "arg") {
        field = &out.arg;
        seen = &has_arg;
      }
      // A repeated field is refused on its name alone, before its colon.
      if (seen != nullptr && *seen) return json_.fail_here("duplicate field `" + name_ + "`");

      if (!json_.read_colon()) return false;
      if (field == nullptr) {
        if (!json_.skip_value()) return false;
      } else {
        *seen = true;
        if (!json_.read_string_value(*field)) return false;
      }
    }
    json_.advance();  // the closing brace: missing fields are reported after it
    if (!has_path) return json_.fail_here("missing field `path`");
    if (!has_arg) return json_.fail_here("missing field `arg`");
    return true;
  }

  bool read_array(StartParams& out) {
    json_.skip_whitespace();
    if (json_.at_end()) return json_.fail_here(JsonScanner::kEofList);
    if (json_.peek() == ']') {
      json_.advance();
      return json_.fail_here("invalid length 0, expected struct StartParams with 2 elements");
    }
    if (!json_.read_string_value(out.path)) return false;

    json_.skip_whitespace();
    if (json_.at_end()) return json_.fail_here(JsonScanner::kEofList);
    if (json_.peek() == ']') {
      json_.advance();
      return json_.fail_here("invalid length 1, expected struct StartParams with 2 elements");
    }
    if (json_.peek() != ',') return json_.fail_on_next(JsonScanner::kExpectedCommaOrBracket);
    json_.advance();
    json_.skip_whitespace();
    if (json_.at_end()) return json_.fail_here(JsonScanner::kEofValue);
    if (json_.peek() == ']') return json_.fail_on_next(JsonScanner::kTrailingComma);
    if (!json_.read_string_value(out.arg)) return false;

    // With both elements read the record is complete, so whatever is not its
    // closing bracket is surplus ("trailing characters"), not a list error.
    json_.skip_whitespace();
    if (json_.at_end()) return json_.fail_here(JsonScanner::kEofList);
    if (json_.peek() == ']') {
      json_.advance();
      return true;
    }
    if (json_.peek() == ',') {
      json_.advance();
      json_.skip_whitespace();
      if (json_.peek_is(']')) return json_.fail_on_next(JsonScanner::kTrailingComma);
    }
    return json_.fail_on_next(JsonScanner::kTrailingCharacters);
  }

  JsonScanner json_;
  std::string name_;  // the member name being read, reused for each member
};

}  // namespace

DecodeResult decode_start_params(std::string_view body) {
  return Reader(body).read();
}

}  // namespace api
