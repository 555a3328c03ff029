#include "support/pipe_write.h"

#include <signal.h>
#include <unistd.h>

namespace unit {

bool write_to_pipe(const platform::UniqueHandle& write_end, std::string_view bytes) {
  return ::write(write_end.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void ignore_broken_pipe_signal() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace unit
