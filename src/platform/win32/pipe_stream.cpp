#include "platform/pipe_stream.h"

#include <windows.h>

#include <cstdint>

namespace platform {

Result<PipeStream> open_pipe_stream(const asio::any_io_executor& executor, StderrPipe pipe) {
  UniqueHandle handle = pipe.release();
  PipeStream stream(executor);
  asio::error_code error;
  // Associates the handle with the executor's I/O completion port; the
  // pipe was made for overlapped reads (create_stderr_pipe).
  stream.assign(handle.get(), error);
  if (error) return OsError{static_cast<std::uint32_t>(error.value())};
  handle.release();  // the stream owns it now
  return stream;
}

PipeLevel pipe_level(PipeStream& stream) {
  PipeLevel level;
  DWORD waiting = 0;
  if (PeekNamedPipe(stream.native_handle(), nullptr, 0, nullptr, &waiting, nullptr)) {
    level.waiting = waiting;
  } else {
    // ERROR_BROKEN_PIPE once every writer has closed and the pipe is
    // empty; any other failure leaves nothing to read either.
    level.writers_gone = true;
  }
  return level;
}

}  // namespace platform
