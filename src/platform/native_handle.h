// UniqueHandle: the owner of one operating-system handle or descriptor.
//
// Move-only; closes what it owns when destroyed or reset. A default-made
// UniqueHandle owns nothing. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

class UniqueHandle {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
  static Native invalid_value() {
    return reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
  }
#else
  using Native = int;  // file descriptor
  static Native invalid_value() {
    return -1;
  }
#endif

  UniqueHandle() = default;
  explicit UniqueHandle(Native native) : native_(native) {}
  UniqueHandle(UniqueHandle&& other) noexcept : native_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    reset();
  }

#ifdef _WIN32
  // Windows also uses null as "no handle" (process and thread handles).
  bool valid() const {
    return native_ != invalid_value() && native_ != nullptr;
  }
#else
  bool valid() const {
    return native_ >= 0;
  }
#endif
  Native get() const {
    return native_;
  }
  Native release() {
    return std::exchange(native_, invalid_value());
  }
  void reset(Native native = invalid_value());

 private:
  Native native_ = invalid_value();
};

}  // namespace platform
