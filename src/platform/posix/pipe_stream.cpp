#include "platform/pipe_stream.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace platform {

Result<PipeStream> open_pipe_stream(const asio::any_io_executor& executor, StderrPipe pipe) {
  UniqueHandle handle = pipe.release();
  PipeStream stream(executor);
  asio::error_code error;
  stream.assign(handle.get(), error);  // registers the descriptor with epoll
  if (error) return OsError{static_cast<std::uint32_t>(error.value())};
  handle.release();  // the stream owns it now
  return stream;
}

PipeLevel pipe_level(PipeStream& stream) {
  const int fd = stream.native_handle();
  PipeLevel level;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
    level.waiting = static_cast<std::size_t>(waiting);
  }
  // A pipe without writers reports a hang-up, whatever it still holds.
  pollfd polled{fd, POLLIN, 0};
  if (::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    level.writers_gone = true;
  }
  return level;
}

}  // namespace platform
