/*
 * Writes bytes to a pipe with one WriteFile call, counting a short write as failure; Windows has
 * no broken-pipe signal to ignore.
 */
#include "support/pipe_write.h"

#include <windows.h>

namespace unit {

bool write_to_pipe(const platform::UniqueHandle& write_end, std::string_view bytes) {
  DWORD written = 0;
  return WriteFile(write_end.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) &&
         written == bytes.size();
}

void ignore_broken_pipe_signal() {}

}  // namespace unit
