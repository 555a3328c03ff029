// StderrReader: copies a child's standard-error lines into the LogBuffer.
//
// One per launched child, kept beside it in the ChildSlot. It takes no
// thread of its own: it reads the pipe asynchronously on one of the
// service's executors, one read of up to 8192 bytes in flight at a time,
// splits at line feeds, strips the line feed and one carriage return
// before it, and keeps a last line without a line feed as it is. A line
// keeps its first kMaxLineBytes bytes (cut back to a whole character) and
// drops the rest up to its line feed, so the memory that capture holds has
// a ceiling: 100 kept lines and one pending.
//
// Capture ends for good at the end of data, at a read error, at a line
// that is not valid UTF-8, when memory runs out, or when the reader is
// released. After a bad line or a lack of memory the reader goes on
// draining the pipe and dropping what it reads until the end of data or its
// release, so the child never meets a closed pipe (SIGPIPE, failed writes)
// because of what it wrote. The end of capture, and why, is logged
// (ServiceEvents).
//
// release() is how a stop or a replacement ends a capture, whoever still
// holds the pipe's write end (processes the child started inherit it and
// may keep it for as long as they live): once the child has ended, what it
// wrote is in the pipe, so release takes what the pipe holds at that
// moment, passes a last line without a line feed on, and closes the pipe.
// From then on the reader holds nothing, and a process that still writes
// to the pipe meets a closed pipe.
//
// Thread-safety: open, start and release come from the ChildSlot, under its lock;
// the reads complete on the executor's threads. The reader's own mutex
// orders the two; inside it only the LogBuffer's and the events' locks are
// taken. No exception leaves a completion.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/child_process.h"
#include "platform/os_error.h"
#include "runner/line_splitter.h"

namespace events {
class ServiceEvents;
}  // namespace events

namespace runner {

class LogBuffer;

class StderrReader {
 public:
  // Makes the reader of `pipe`, registered with `executor`'s I/O machinery
  // but not reading yet. Fails with the system's error when the pipe cannot
  // be registered or memory runs out; the pipe is closed then.
  static platform::Result<StderrReader> open(const asio::any_io_executor& executor,
                                             LogBuffer& buffer, events::ServiceEvents& events,
                                             platform::StderrPipe pipe);

  StderrReader() = default;
  StderrReader(StderrReader&&) noexcept = default;
  StderrReader& operator=(StderrReader&& other) noexcept;
  StderrReader(const StderrReader&) = delete;
  StderrReader& operator=(const StderrReader&) = delete;
  // Releases the capture (below).
  ~StderrReader();

  // Starts reading; `child_id` names the child in the event that tells of
  // the capture's end.
  void start(std::uint32_t child_id);

  // Ends the capture, if it has not ended: takes in what the pipe holds now
  // without waiting for more, passes on a last line without a line feed,
  // and closes the pipe. Returns once that is done (or, should the
  // executor not run it within a safety limit, leaves it to finish there).
  // Meant for after the child has ended, so that everything it wrote is in.
  // Where the system closes an ended child's end of the pipe late
  // (platform::kChildEndLag), the pipe is given that long to reach its end
  // before whoever still holds it is cut off; nothing more is taken in.
  void release();

 private:
  struct State;
  explicit StderrReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace runner
