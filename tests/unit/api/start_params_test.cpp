// decode_start_params: the decoded record, or the exact message and position
// a client receives, for each kind of body.
#include "api/start_params.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace api {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view body;
  std::string_view error;  // empty: the body decodes to `params`
  StartParams params{};
};

void expect_decodes_as(const Case& c) {
  SCOPED_TRACE(testing::Message() << "body: " << c.body);
  const DecodeResult result = decode_start_params(c.body);
  if (c.error.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value().path, c.params.path);
    EXPECT_EQ(result.value().arg, c.params.arg);
  } else {
    ASSERT_FALSE(result.ok()) << "decoded unexpectedly";
    EXPECT_EQ(result.error().message, c.error);
  }
}

const Case kCases[] = {
    // Accepted bodies.
    {R"({"arg":"","path":"C:\\Tools\\run.exe","other":[1,{"k":null}]})",
     "",
     {R"(C:\Tools\run.exe)", ""}},
    {R"(["C:\\Tools\\run.exe","--fast"])", "", {R"(C:\Tools\run.exe)", "--fast"}},
    {" \t\r\n{ \"path\" : \"a\" ,\n\"arg\" : \"b\" } \n", "", {"a", "b"}},
    {R"(["",""])", "", {"", ""}},
    {R"({"p\u0061th":"\u00e9\ud83d\ude00","arg":"\"\\\/\b\f\n\r\t"})",
     "",
     {"\xc3\xa9\xf0\x9f\x98\x80", "\"\\/\b\f\n\r\t"}},
    {"[\"\xc3\xa9\",\"\xf0\x9f\x98\x80\"]", "", {"\xc3\xa9", "\xf0\x9f\x98\x80"}},
    {R"({"Path":1,"ARG":2,"path":"a","arg":"b"})", "", {"a", "b"}},
    // Ignored values: structure only, so lone surrogates, bad UTF-8 and huge
    // numbers pass.
    {"{\"x\":\"\\udc00\\ud800\xff\",\"y\":[-0.5E+3,1e400,true,false,null,{},[],"
     "{\"\\ud800\":{\"\":[]}}],\"path\":\"a\",\"arg\":\"b\"}",
     "",
     {"a", "b"}},

    // EOF while parsing a value.
    {"", "EOF while parsing a value at line 1 column 0"},
    {" \n ", "EOF while parsing a value at line 2 column 1"},
    {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
    {R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"},
    {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
    {R"(["a",fals)", "EOF while parsing a value at line 1 column 9"},
    {R"(["a",-)", "EOF while parsing a value at line 1 column 6"},
    {R"(["a",1.)", "EOF while parsing a value at line 1 column 7"},
    {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
    // EOF while parsing an object.
    {"{", "EOF while parsing an object at line 1 column 1"},
    {R"({"path":"a")", "EOF while parsing an object at line 1 column 11"},
    {R"({"path" )", "EOF while parsing an object at line 1 column 8"},
    {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
    {R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
    // EOF while parsing a list.
    {"[", "EOF while parsing a list at line 1 column 1"},
    {R"(["a" )", "EOF while parsing a list at line 1 column 5"},
    {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
    {R"({"x":[[)", "EOF while parsing a list at line 1 column 7"},
    // EOF while parsing a string.
    {R"({"pa)", "EOF while parsing a string at line 1 column 4"},
    {R"(["\)", "EOF while parsing a string at line 1 column 3"},
    {R"(["a\u00)", "EOF while parsing a string at line 1 column 7"},
    {R"(["\u0"])", "EOF while parsing a string at line 1 column 7"},
    {R"(["\uD800)", "EOF while parsing a string at line 1 column 8"},

    // Separators.
    {R"({"path" "a"})", "expected `:` at line 1 column 9"},
    {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
    {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
    {R"({"path":"a" "arg"})", "expected `,` or `}` at line 1 column 13"},
    {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},

    // Words and values.
    {R"({"path":nul})", "expected ident at line 1 column 12"},
    {R"({"x":tru,)", "expected ident at line 1 column 9"},
    {R"({"path":})", "expected value at line 1 column 9"},
    {"[,", "expected value at line 1 column 2"},
    {"x", "expected value at line 1 column 1"},
    {R"({"x":[1,]})", "expected value at line 1 column 9"},
    {R"({"x":[})", "expected value at line 1 column 7"},

    // Escapes.
    {R"(["\x"])", "invalid escape at line 1 column 4"},
    {R"(["\u12G4"])", "invalid escape at line 1 column 7"},
    {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
    {R"(["\uDC00"])", "lone leading surrogate in hex escape at line 1 column 8"},
    {R"(["\uD800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
    {R"(["\uD800x"])", "unexpected end of hex escape at line 1 column 9"},
    {R"(["\uD800\n"])", "unexpected end of hex escape at line 1 column 10"},

    // Numbers: form everywhere, range only where the value is reported.
    {"[01]", "invalid number at line 1 column 3"},
    {"[-x]", "invalid number at line 1 column 3"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"[1e+]", "invalid number at line 1 column 5"},
    {R"({"x":-})", "invalid number at line 1 column 7"},
    {R"({"x":1.)", "invalid number at line 1 column 7"},
    {"1e400", "number out of range at line 1 column 5"},
    {R"(["a",1e400])", "number out of range at line 1 column 10"},
    {"-1e99999999999", "number out of range at line 1 column 13"},

    // String contents.
    {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
    {"{\"path\":\"\xc3\"}", "invalid unicode code point at line 1 column 11"},
    {"[\"a\",\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 10"},
    {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
    {"[\"\t\"]",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"[\"a\nb\"]",
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"{\"\0\":1}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"{\"x\":\"\x01\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},

    // Member names.
    {"{1:2}", "key must be a string at line 1 column 2"},
    {R"({"path":"a",1})", "key must be a string at line 1 column 13"},
    {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
    {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},

    // Trailing commas and characters.
    {R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"},
    {R"(["a",])", "trailing comma at line 1 column 6"},
    {R"(["a","b",])", "trailing comma at line 1 column 10"},
    {R"(["a","b" , ])", "trailing comma at line 1 column 12"},
    {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
    {R"(["a","b",)", "trailing characters at line 1 column 9"},
    {R"(["a","b"})", "trailing characters at line 1 column 9"},
    {R"(["a","b"]])", "trailing characters at line 1 column 10"},
    {R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},

    // Missing, repeated and miscounted fields.
    {"{}", "missing field `path` at line 1 column 2"},
    {R"({"arg":"x"})", "missing field `path` at line 1 column 11"},
    {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
    {"{\n\"path\": \"a\"\n}", "missing field `arg` at line 3 column 1"},
    {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
    {R"({"path":"a","arg":"b","arg")", "duplicate field `arg` at line 1 column 27"},
    {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
    {R"(["a"])",
     "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},

    // Values of the wrong type and how each is named.
    {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
    {R"("a\"b\n\u001b")",
     R"(invalid type: string "a\"b\n\u{1b}", expected struct StartParams at line 1 column 14)"},
    {R"({"path":5,"arg":"x"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
    {R"({"path":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
    {"[{}]", "invalid type: map, expected a string at line 1 column 1"},
    {R"(["a",null])", "invalid type: null, expected a string at line 1 column 9"},
    {R"({"arg":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
    {"[false", "invalid type: boolean `false`, expected a string at line 1 column 6"},
    {R"(["a",-9223372036854775808])",
     "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 25"},
    {R"(["a",-9223372036854775809])",
     "invalid type: floating point `-9.223372036854776e18`, expected a string at line 1 column 25"},
    {R"(["a",18446744073709551615])",
     "invalid type: integer `18446744073709551615`, expected a string at line 1 column 25"},
    {R"(["a",18446744073709551616])",
     "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column 25"},
    {R"(["a",-0])", "invalid type: floating point `-0.0`, expected a string at line 1 column 7"},
    {R"(["a",1.5])", "invalid type: floating point `1.5`, expected a string at line 1 column 8"},
    {R"(["a",100e-2])",
     "invalid type: floating point `1.0`, expected a string at line 1 column 11"},
    {R"(["a",0.00001])",
     "invalid type: floating point `0.00001`, expected a string at line 1 column 12"},
    {R"(["a",1E300])",
     "invalid type: floating point `1e300`, expected a string at line 1 column 10"},
    {R"(["a",-1.25e-7])",
     "invalid type: floating point `-1.25e-7`, expected a string at line 1 column 13"},
};

TEST(DecodeStartParams, BodiesDecodeOrFailWithExactMessageAndPosition) {
  for (const Case& c : kCases) expect_decodes_as(c);
}

TEST(DecodeStartParams, MillionDeepIgnoredArrayIsSkippedOrRefusedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string open = R"({"x":)" + std::string(kDepth, '[');

  const std::string closed = open + std::string(kDepth, ']') + R"(,"path":"a","arg":"b"})";
  expect_decodes_as({closed, "", {"a", "b"}});

  const std::string error =
      "EOF while parsing a list at line 1 column " + std::to_string(open.size());
  expect_decodes_as({open, error});
}

}  // namespace
}  // namespace api
