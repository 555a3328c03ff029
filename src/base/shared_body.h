// SharedBody: a response body that any number of responses share and that
// nobody changes once it is made.
//
// The HTTP layers send straight from its pieces, so a reply holds a
// reference to the bytes rather than a copy of them: replies in flight,
// however many and however slowly their clients read, cost the service one
// body, not one each. Immutable, so safe to read from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace base {

class SharedBody {
 public:
  virtual ~SharedBody() = default;
  // The body's length in bytes: the sum of its pieces' lengths.
  virtual std::size_t size() const = 0;
  // The body's bytes, in order; valid for as long as this object lives.
  virtual const std::vector<std::string_view>& pieces() const = 0;
};

}  // namespace base
