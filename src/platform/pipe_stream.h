// PipeStream: the read end of a child's standard-error pipe, read
// asynchronously on one of the service's executors instead of by a thread
// of its own.
//
// open_pipe_stream registers the pipe with the executor's I/O machinery
// (epoll on Linux, an I/O completion port on Windows); that can fail, and
// the failure comes back as the system's error. The stream is then read
// with async_read_some: end of data is asio::error::eof on POSIX and
// asio::error::broken_pipe on Windows, where a successful read of no bytes
// is no end (a writer's empty write).
//
// pipe_level tells what the pipe holds at this moment without waiting, so
// that a reader can take what is there and stop, whoever still holds the
// write end. Call it only while no read is in flight.
//
// A PipeStream is an asio I/O object: one thread at a time, and it must go
// before the execution context it was opened on.
#pragma once

#include <chrono>
#include <cstddef>

#include <asio/any_io_executor.hpp>

#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

#include "platform/child_process.h"
#include "platform/os_error.h"

namespace platform {

#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::posix::stream_descriptor;
#endif

Result<PipeStream> open_pipe_stream(const asio::any_io_executor& executor, StderrPipe pipe);

struct PipeLevel {
  std::size_t waiting = 0;    // bytes that a read would return at once
  bool writers_gone = false;  // no write end is open: after `waiting`, the end
};

PipeLevel pipe_level(PipeStream& stream);

// How long after a child has been waited for its end of the pipe may still
// be open. None on POSIX, where a process's descriptors are closed before
// it can be waited for; Windows closes a process's handles before it
// signals the process's end, but Wine closes them a moment later: tens of
// milliseconds, several hundred on a busy machine. Only a stop whose child
// left processes holding the pipe waits this long.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds kChildEndLag{1000};
#else
inline constexpr std::chrono::milliseconds kChildEndLag{0};
#endif

}  // namespace platform
