// Result: a value, or why there is none, as every layer reports failure:
// nothing throws across a layer's boundary. Deliberately tiny: the project
// builds as C++20, which has no std::expected. The value and the error must
// be of different types (an error of text is a struct of its own).
#pragma once

#include <utility>
#include <variant>

namespace base {

template <typename T, typename E>
class Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// Success without a value.
struct Ok {};

}  // namespace base
