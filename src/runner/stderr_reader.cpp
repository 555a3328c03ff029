#include "runner/stderr_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <new>
#include <utility>

#include "base/mutex.h"
#include "platform/pipe_stream.h"
#include "runner/log_buffer.h"

namespace runner {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// How long a release waits for the executor to finish it. Only a stalled
// executor makes it wait that long; the release then completes there.
constexpr auto kReleaseLimit = std::chrono::seconds(10);

bool is_end_of_data(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::error::broken_pipe;
}

// Why a capture ended, as its event says.
enum class End { kEndOfData, kReadError, kOutOfMemory, kCutOff };

std::string describe(End end, const asio::error_code& error) {
  switch (end) {
    case End::kEndOfData:
      return "end of data";
    case End::kReadError:
      return "read error: " + platform::system_error_text(
                                  platform::OsError{static_cast<std::uint32_t>(error.value())});
    case End::kOutOfMemory:
      return "out of memory";
    case End::kCutOff:
      return "the child was stopped while processes it started still held the pipe";
  }
  return {};
}

// Logs the end of capture for the child `child_id`. Never throws.
void end_capture_event(events::ServiceEvents& events, std::uint32_t child_id,
                       std::string_view why) noexcept {
  try {
    const std::string pid = std::to_string(child_id);
    events.report(events::EventKind::kCaptureEnded, {pid, std::string(why)},
                  {{events::kFieldChildPid, pid}});
  } catch (...) {
    // Not even the event could be made: the capture still ends quietly.
  }
}

}  // namespace

// The reader's state, shared by its owner and the read in flight, so that
// a completion that comes after the owner has gone still finds it.
struct StderrReader::State : std::enable_shared_from_this<State> {
  State(platform::PipeStream pipe_stream, LogBuffer& log_buffer,
        events::ServiceEvents& service_events)
      : stream(std::move(pipe_stream)),
        splitter([&log_buffer](std::string line) { log_buffer.append(std::move(line)); }),
        events(service_events) {}

  void start(std::uint32_t id);
  void release();

 private:
  enum class Phase {
    kIdle,         // opened, not reading yet
    kReading,      // reading as the child writes
    kDraining,     // released: taking in what the pipe held at the first look
    kAwaitingEnd,  // released and drained; the child's end of the pipe may close late
    kClosed,
  };

  void read_next(std::size_t size) noexcept QZ_REQUIRES(mutex);
  void on_read(const asio::error_code& error, std::size_t bytes) noexcept;
  void take(std::size_t bytes) noexcept QZ_REQUIRES(mutex);
  void continue_draining(std::size_t bytes) noexcept QZ_REQUIRES(mutex);
  void finish_line() noexcept QZ_REQUIRES(mutex);
  void end(End why, const asio::error_code& error = {}) noexcept QZ_REQUIRES(mutex);
  void close() noexcept QZ_REQUIRES(mutex);
  // Waits, the lock released meanwhile, until the phase is one of
  // `wanted` or `limit` has passed; true when it is.
  template <typename Duration>
  bool wait_for_phase(base::MutexLock& lock, Duration limit, std::initializer_list<Phase> wanted)
      QZ_REQUIRES(mutex);

  base::Mutex mutex;
  std::condition_variable phase_changed;
  platform::PipeStream stream QZ_GUARDED_BY(mutex);
  LineSplitter splitter QZ_GUARDED_BY(mutex);
  events::ServiceEvents& events;
  std::array<char, kReadBufferBytes> chunk QZ_GUARDED_BY(mutex){};  // the read in flight reads here
  std::uint32_t child_id QZ_GUARDED_BY(mutex) = 0;
  Phase phase QZ_GUARDED_BY(mutex) = Phase::kIdle;
  bool reading QZ_GUARDED_BY(mutex) = false;  // a read is in flight
  bool capturing QZ_GUARDED_BY(mutex) =
      true;  // false once capture has ended: what is read is dropped
  bool measured QZ_GUARDED_BY(mutex) = false;     // the release has looked at what the pipe holds
  std::size_t to_drain QZ_GUARDED_BY(mutex) = 0;  // bytes the release still takes in
  bool cut_off QZ_GUARDED_BY(mutex) = false;      // the release waited long enough for the end
};

void StderrReader::State::start(std::uint32_t id) {
  base::MutexLock lock(mutex);
  if (phase != Phase::kIdle) return;
  phase = Phase::kReading;
  child_id = id;
  read_next(chunk.size());
}

void StderrReader::State::release() {
  base::MutexLock lock(mutex);
  if (phase == Phase::kClosed) return;
  if (phase == Phase::kIdle) {
    close();
    return;
  }
  if (phase == Phase::kReading) {
    phase = Phase::kDraining;
    if (reading) {
      // The read in flight completes at once, with what it has or as
      // cancelled, and its completion goes on with the draining: what it
      // may already have taken from the pipe comes before what the pipe
      // holds.
      asio::error_code ignored;
      stream.cancel(ignored);
    } else {
      continue_draining(0);
    }
  }
  wait_for_phase(lock, kReleaseLimit, {Phase::kAwaitingEnd, Phase::kClosed});
  if (phase != Phase::kAwaitingEnd) return;
  // What the child wrote is in. Its end of the pipe may close a moment
  // later; past that, whoever still holds the pipe is cut off.
  if (wait_for_phase(lock, platform::kChildEndLag, {Phase::kClosed})) return;
  cut_off = true;
  asio::error_code ignored;
  stream.cancel(ignored);
  wait_for_phase(lock, kReleaseLimit, {Phase::kClosed});
}

template <typename Duration>
bool StderrReader::State::wait_for_phase(base::MutexLock& lock, Duration limit,
                                         std::initializer_list<Phase> wanted) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::find(wanted.begin(), wanted.end(), phase) == wanted.end()) {
    if (lock.wait_until(phase_changed, deadline) == std::cv_status::timeout)
      return std::find(wanted.begin(), wanted.end(), phase) != wanted.end();
  }
  return true;
}

void StderrReader::State::read_next(std::size_t size) noexcept {
  try {
    stream.async_read_some(
        asio::buffer(chunk.data(), size),
        [self = shared_from_this()](const asio::error_code& error, std::size_t bytes) {
          self->on_read(error, bytes);
        });
    reading = true;
  } catch (...) {
    // No memory for the read's bookkeeping: nothing more can be read.
    end(End::kOutOfMemory);
  }
}

void StderrReader::State::on_read(const asio::error_code& error, std::size_t bytes) noexcept {
  base::MutexLock lock(mutex);
  reading = false;
  if (phase == Phase::kClosed) return;
  if (phase == Phase::kAwaitingEnd) {
    // Only the processes the child left can write now: nothing is taken.
    if (is_end_of_data(error)) {
      end(End::kEndOfData);
    } else if (cut_off) {
      end(End::kCutOff);
    } else if (error) {
      end(End::kReadError, error);
    } else {
      read_next(chunk.size());
    }
    return;
  }
  take(bytes);
  if (is_end_of_data(error)) {
    finish_line();
    end(End::kEndOfData);
  } else if (error && !(phase == Phase::kDraining && error == asio::error::operation_aborted)) {
    end(End::kReadError, error);
  } else if (phase == Phase::kDraining) {
    continue_draining(bytes);
  } else {
    // Windows: a read of no bytes is a writer's empty write, not the end.
    read_next(chunk.size());
  }
}

void StderrReader::State::take(std::size_t bytes) noexcept {
  if (!capturing || bytes == 0) return;
  try {
    if (!splitter.feed(std::string_view(chunk.data(), bytes))) {
      capturing = false;
      end_capture_event(events, child_id, "a line that is not UTF-8");
    }
  } catch (...) {
    // Out of memory for a line: this child's capture ends, the service
    // and the child go on.
    capturing = false;
    end_capture_event(events, child_id, "out of memory");
  }
}

// Takes in, once the child has ended, what the pipe holds at the first
// look; `bytes` came with the read that just completed. What comes in
// later is from processes the child left behind, and stays out.
void StderrReader::State::continue_draining(std::size_t bytes) noexcept {
  if (!capturing) {
    // Nothing more is kept, and the child no longer needs the pipe drained.
    close();
    return;
  }
  if (!measured) {
    measured = true;
    to_drain = platform::pipe_level(stream).waiting;
  } else {
    to_drain -= std::min(bytes, to_drain);
  }
  if (to_drain > 0) {
    read_next(std::min(to_drain, chunk.size()));
    return;
  }
  finish_line();
  const platform::PipeLevel level = platform::pipe_level(stream);
  if (level.writers_gone && level.waiting == 0) {
    end(End::kEndOfData);
  } else if (platform::kChildEndLag.count() == 0) {
    end(End::kCutOff);
  } else {
    phase = Phase::kAwaitingEnd;
    phase_changed.notify_all();
    read_next(chunk.size());
  }
}

// A last line without a line feed is passed on.
void StderrReader::State::finish_line() noexcept {
  if (!capturing) return;
  try {
    splitter.finish();
  } catch (...) {
    // No memory for the last line: it is lost, the capture ends all the same.
  }
}

// Ends the reader, logging why when capture was still going.
void StderrReader::State::end(End why, const asio::error_code& error) noexcept {
  if (capturing) {
    try {
      end_capture_event(events, child_id, describe(why, error));
    } catch (...) {
      // No memory for the text: the capture still ends quietly.
    }
  }
  close();
}

// The end of the reader: the pipe is closed, and with it goes everything
// the reader held.
void StderrReader::State::close() noexcept {
  capturing = false;
  asio::error_code ignored;
  stream.close(ignored);
  phase = Phase::kClosed;
  phase_changed.notify_all();
}

platform::Result<StderrReader> StderrReader::open(const asio::any_io_executor& executor,
                                                  LogBuffer& buffer, events::ServiceEvents& events,
                                                  platform::StderrPipe pipe) {
  try {
    platform::Result<platform::PipeStream> stream =
        platform::open_pipe_stream(executor, std::move(pipe));
    if (!stream) return stream.error();
    return StderrReader(std::make_shared<State>(std::move(stream.value()), buffer, events));
  } catch (const std::bad_alloc&) {
    return platform::out_of_memory_error();
  }
}

StderrReader& StderrReader::operator=(StderrReader&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

StderrReader::~StderrReader() {
  release();
}

void StderrReader::start(std::uint32_t child_id) {
  if (state_) state_->start(child_id);
}

void StderrReader::release() {
  if (state_) state_->release();
}

}  // namespace runner
