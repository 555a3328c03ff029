// The start-body decoder, decode_start_params, on any bytes. Besides the
// sanitizers' checks, what clients rely on:
//   - a refusal ends in " at line L column C" with a position inside the
//     body;
//   - a decoded path and argument are UTF-8, and written back as JSON (as an
//     object and as an array) they decode to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "api/start_params.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "start params: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Reads the decimal number at the front of `text`; false when there is none.
bool take_number(std::string_view& text, std::size_t& number) {
  std::size_t digits = 0;
  number = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    number = number * 10 + static_cast<std::size_t>(text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

void check_position(std::string_view body, std::string_view message) {
  constexpr std::string_view kAtLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = message.rfind(kAtLine);
  if (at == std::string_view::npos || at == 0) fail("refusal without a position", message);
  std::string_view rest = message.substr(at + kAtLine.size());
  std::size_t line = 0;
  std::size_t column = 0;
  if (!take_number(rest, line) || rest.substr(0, kColumn.size()) != kColumn) {
    fail("malformed position", message);
  }
  rest.remove_prefix(kColumn.size());
  if (!take_number(rest, column) || !rest.empty()) fail("malformed position", message);

  std::size_t lines = 1;
  for (char c : body) lines += c == '\n' ? 1 : 0;
  if (line < 1 || line > lines || column > body.size()) fail("position outside the body", message);
}

// A JSON string literal for valid UTF-8 `text`.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += base::hex_digit(byte >> 4);
      out += base::hex_digit(byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

void check_round_trip(const api::StartParams& params, const std::string& body) {
  const std::string object =
      "{\"path\":" + json_string(params.path) + ",\"arg\":" + json_string(params.arg) + "}";
  const std::string array = "[" + json_string(params.path) + "," + json_string(params.arg) + "]";
  for (const std::string& again : {object, array}) {
    const api::DecodeResult decoded = api::decode_start_params(again);
    if (!decoded) fail("written back, the values do not decode", again);
    if (!(decoded.value() == params)) fail("written back, the values decode differently", body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const api::DecodeResult decoded = api::decode_start_params(body);
  if (!decoded) {
    check_position(body, decoded.error().message);
    return 0;
  }
  const api::StartParams& params = decoded.value();
  if (!base::is_valid_utf8(params.path) || !base::is_valid_utf8(params.arg)) {
    fail("decoded values that are not UTF-8", body);
  }
  check_round_trip(params, body);
  return 0;
}
