#include "service/hub/stderr_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "platform/pipe_stream.h"
#include "service/hub/hub.h"

namespace hub {

bool LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t line_feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, line_feed);
    if (!checker_.feed(piece)) return false;
    keep(piece);
    if (line_feed == std::string_view::npos) return true;
    bytes.remove_prefix(line_feed + 1);
    if (!checker_.complete()) return false;
    emit();
  }
  return true;
}

void LineSplitter::finish() {
  // A last line without a line feed is kept exactly, carriage return and
  // all; one whose last character was cut short is not valid UTF-8.
  if ((pending_.empty() && !truncated_) || !checker_.complete()) return;
  if (truncated_) trim_partial_character(pending_);
  sink_(std::move(pending_));
  pending_.clear();
  truncated_ = false;
  checker_.reset();
}

void LineSplitter::keep(std::string_view piece) {
  const std::size_t room = kMaxLineBytes - pending_.size();
  if (piece.size() > room) {
    piece = piece.substr(0, room);
    truncated_ = true;
  }
  pending_.append(piece);
}

void LineSplitter::emit() {
  if (truncated_) {
    trim_partial_character(pending_);
  } else if (!pending_.empty() && pending_.back() == '\r') {
    pending_.pop_back();
  }
  sink_(std::move(pending_));
  pending_.clear();
  truncated_ = false;
  checker_.reset();
}

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// How long a release waits for the executor to finish it. Only a stalled
// executor makes it wait that long; the release then completes there.
constexpr auto kReleaseLimit = std::chrono::seconds(10);

bool is_end_of_data(const asio::error_code& error) {
  return error == asio::error::eof || error == asio::error::broken_pipe;
}

// Why a capture ended, as its event says.
enum class End { kEndOfData, kReadError, kBadLine, kOutOfMemory, kCutOff };

std::string describe(End end, const asio::error_code& error) {
  switch (end) {
    case End::kEndOfData:
      return "end of data";
    case End::kReadError:
      return "read error: " + platform::system_error_text(
                                  platform::OsError{static_cast<std::uint32_t>(error.value())});
    case End::kBadLine:
      return "a line that is not UTF-8";
    case End::kOutOfMemory:
      return "out of memory";
    case End::kCutOff:
      return "the child was stopped while processes it started still held the pipe";
  }
  return {};
}

}  // namespace

// The reader's state, shared by its owner and the read in flight, so that
// a completion that comes after the owner has gone still finds it.
struct StderrReader::State : std::enable_shared_from_this<State> {
  State(platform::PipeStream pipe_stream, LogBuffer& log_buffer, ServiceEvents& service_events)
      : stream(std::move(pipe_stream)),
        splitter([&log_buffer](std::string line) { append_log_line(log_buffer, std::move(line)); }),
        events(service_events) {}

  void start(std::uint32_t id);
  void release();

 private:
  void read_next(std::size_t size) noexcept;
  void on_read(const asio::error_code& error, std::size_t bytes) noexcept;
  void take(std::size_t bytes) noexcept;
  void continue_release(std::size_t bytes) noexcept;
  void stop_capturing(End end, const asio::error_code& error = {}) noexcept;
  void close() noexcept;

  std::mutex mutex;
  std::condition_variable closed_changed;
  // Everything below is guarded by `mutex`.
  platform::PipeStream stream;
  LineSplitter splitter;
  ServiceEvents& events;
  std::array<char, kReadBufferBytes> chunk{};  // the one read in flight reads here
  std::uint32_t child_id = 0;
  bool started = false;
  bool reading = false;      // a read is in flight
  bool capturing = true;     // false once capture has ended: what is read is dropped
  bool releasing = false;    // release() asked for the end
  bool measured = false;     // the release has looked at what the pipe holds
  std::size_t to_drain = 0;  // bytes the release still takes in
  bool closed = false;
};

void StderrReader::State::start(std::uint32_t id) {
  std::lock_guard lock(mutex);
  if (started || closed) return;
  started = true;
  child_id = id;
  read_next(chunk.size());
}

void StderrReader::State::release() {
  std::unique_lock lock(mutex);
  if (closed) return;
  if (!started) {
    close();
    return;
  }
  releasing = true;
  if (reading) {
    // The read in flight completes at once, with what it has or as
    // cancelled, and its completion goes on with the release: what it may
    // already have taken from the pipe comes before what the pipe holds.
    asio::error_code ignored;
    stream.cancel(ignored);
  } else {
    continue_release(0);
  }
  closed_changed.wait_for(lock, kReleaseLimit, [this] { return closed; });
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
    if (capturing) stop_capturing(End::kOutOfMemory);
    close();
  }
}

void StderrReader::State::on_read(const asio::error_code& error, std::size_t bytes) noexcept {
  std::lock_guard lock(mutex);
  reading = false;
  if (closed) return;
  take(bytes);
  const bool cancelled = releasing && error == asio::error::operation_aborted;
  if (is_end_of_data(error)) {
    if (capturing) {
      try {
        splitter.finish();
      } catch (...) {
        // No memory for the last line: it is lost, the capture ends all the same.
      }
      stop_capturing(End::kEndOfData);
    }
    close();
  } else if (error && !cancelled) {
    if (capturing) stop_capturing(End::kReadError, error);
    close();
  } else if (releasing) {
    continue_release(bytes);
  } else {
    // Windows: a read of no bytes is a writer's empty write, not the end.
    read_next(chunk.size());
  }
}

void StderrReader::State::take(std::size_t bytes) noexcept {
  if (!capturing || bytes == 0) return;
  try {
    if (!splitter.feed(std::string_view(chunk.data(), bytes))) stop_capturing(End::kBadLine);
  } catch (...) {
    // Out of memory for a line: this child's capture ends, the service
    // and the child go on.
    stop_capturing(End::kOutOfMemory);
  }
}

// Takes in, once the child has ended, what the pipe holds at the first
// look; `bytes` came with the read that just completed. What comes in
// later is from processes the child left behind, and stays out.
void StderrReader::State::continue_release(std::size_t bytes) noexcept {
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
  const platform::PipeLevel level = platform::pipe_level(stream);
  try {
    splitter.finish();
  } catch (...) {
    // No memory for the last line: it is lost, the capture ends all the same.
  }
  stop_capturing(level.writers_gone && level.waiting == 0 ? End::kEndOfData : End::kCutOff);
  close();
}

void StderrReader::State::stop_capturing(End end, const asio::error_code& error) noexcept {
  capturing = false;
  try {
    events.info("capture of the standard error of pid " + std::to_string(child_id) +
                " ended: " + describe(end, error));
  } catch (...) {
    // Not even the event could be made: the capture still ends quietly.
  }
}

// The end of the reader: the pipe is closed, and with it goes everything
// the reader held.
void StderrReader::State::close() noexcept {
  capturing = false;
  asio::error_code ignored;
  stream.close(ignored);
  closed = true;
  closed_changed.notify_all();
}

platform::Result<StderrReader> StderrReader::open(const asio::any_io_executor& executor,
                                                  LogBuffer& buffer, ServiceEvents& events,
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

}  // namespace hub
