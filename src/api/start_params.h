// StartParams and its decoder.
//
// The "start" route's body names the program to run and its one argument,
// either as {"path": ..., "arg": ...} (members in any order, others ignored)
// or as ["path", "arg"]. decode_start_params is a strict reader written for
// this one record on a JsonScanner (json_scanner.h): its error messages,
// with their line and column, are part of the Control API. It makes one
// linear pass over the body, uses no recursion (an ignored member nested a
// million levels deep is refused or skipped without touching the stack) and
// allocates only for the two decoded strings and a nesting stack of one
// byte per level.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace api {

struct StartParams {
  std::string path;
  std::string arg;

  bool operator==(const StartParams&) const = default;
};

// The reader's message for a body that does not decode, e.g.
// "missing field `arg` at line 1 column 12".
struct DecodeError {
  std::string message;
};

using DecodeResult = base::Result<StartParams, DecodeError>;

DecodeResult decode_start_params(std::string_view body);

}  // namespace api
