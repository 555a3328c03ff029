// Memory that a Windows call allocated with LocalAlloc for its caller to
// free (a security descriptor, a SID's text, a message's text), held so
// that it is freed on every path. Safe from any thread.
#pragma once

#include <windows.h>

#include <memory>

namespace platform {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

}  // namespace platform
