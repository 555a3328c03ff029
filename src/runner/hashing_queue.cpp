#include "runner/hashing_queue.h"

#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/use_tuple.h"

namespace runner {

// One start's hashing, shared by its asker's coroutine and its thread,
// either of which may be gone first.
struct HashingQueue::Job {
  who::FairShare::Ticket ticket = 0;
  std::optional<platform::PeerOwner> asker;
  std::string path;
  std::atomic<bool> stop{false};  // the hashing is to end before its next read
  // Where the asker waits, and the timer that wakes it; the thread only
  // posts to the executor, which then touches the timer if it still lives.
  asio::any_io_executor executor;
  std::weak_ptr<asio::steady_timer> wake;

  base::Mutex mutex;
  bool started QZ_GUARDED_BY(mutex) = false;
  bool done QZ_GUARDED_BY(mutex) = false;
  bool no_thread QZ_GUARDED_BY(mutex) = false;          // set with done: no thread could be had
  platform::HashedProgram hashed QZ_GUARDED_BY(mutex);  // set with done
  platform::PathReach reach QZ_GUARDED_BY(mutex);       // set with done

  void notify() {
    asio::post(executor, [wake = wake] {
      if (std::shared_ptr<asio::steady_timer> timer = wake.lock()) timer->cancel();
    });
  }
};

std::shared_ptr<HashingQueue> HashingQueue::create(platform::Launcher& launcher,
                                                   HashingOptions options) {
  return std::shared_ptr<HashingQueue>(new HashingQueue(launcher, std::move(options)));
}

who::FairShare::Admission HashingQueue::submit(const who::AccountKey& account,
                                               const std::shared_ptr<Job>& job, std::size_t bytes) {
  base::MutexLock lock(mutex_);
  job->ticket = next_ticket_++;
  who::FairShare::Admission admission = share_.admit(account, job->ticket, bytes);
  if (admission == who::FairShare::Admission::kQueued) {
    queued_.emplace(job->ticket, job);
    start_ready_locked();
  }
  return admission;
}

void HashingQueue::withdraw(const std::shared_ptr<Job>& job) {
  job->stop = true;
  base::MutexLock lock(mutex_);
  share_.withdraw(job->ticket);
  queued_.erase(job->ticket);
  start_ready_locked();
}

// Gives every free slot its next start, for a worker thread. Workers are
// kept and reused: there are never more than the slots plus the reads given
// up that have not come back (FairShare bounds both), and a worker is made
// only when none is idle. A worker whose read never returns holds up
// nothing else, the service's stop included (workers are detached).
void HashingQueue::start_ready_locked() {
  while (std::optional<who::FairShare::Ticket> ticket = share_.next()) {
    auto found = queued_.find(*ticket);
    std::shared_ptr<Job> job = std::move(found->second);
    queued_.erase(found);
    if (idle_workers_ > ready_.size()) {
      ready_.push_back(std::move(job));
      work_ready_.notify_one();
      continue;
    }
    try {
      ready_.push_back(job);
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::exception&) {
      // No thread to be had (a task limit, memory): the start is turned
      // away as when too many wait, and the slot is free again. Never an
      // abort: the service stays for everyone else.
      ready_.pop_back();
      {
        base::MutexLock job_lock(job->mutex);
        job->no_thread = true;
        job->done = true;
      }
      share_.finished(job->ticket);
      job->notify();
    }
  }
}

void HashingQueue::work() {
  std::shared_ptr<Job> job;
  for (;;) {
    {
      base::MutexLock lock(mutex_);
      ++idle_workers_;
      // The slot of the start just done is free, and this worker idle,
      // before the next start is given out: otherwise a worker would be
      // made for it while this one is as good as idle, and the pool would
      // grow with every start that ends while another is due.
      if (job) {
        share_.finished(job->ticket);
        job.reset();
        start_ready_locked();
      }
      while (ready_.empty()) lock.wait(work_ready_);
      --idle_workers_;
      job = std::move(ready_.front());
      ready_.pop_front();
    }
    run(job);
  }
}

void HashingQueue::run(const std::shared_ptr<Job>& job) {
  try {
    {
      base::MutexLock lock(job->mutex);
      job->started = true;
    }
    job->notify();  // the time bound starts now
    platform::PathReach reach;
    platform::HashedProgram hashed{{}, {}, {}, platform::HashFailure::kUnreadable};
    if (job->asker) reach = launcher_.reach(*job->asker, job->path, options_.check_bound);
    // A path its asker could not reach is not read at all.
    if (!job->asker || reach.reached) {
      hashed = launcher_.open_and_hash(job->path, options_.permitted_digest,
                                       platform::HashBounds{options_.max_bytes, &job->stop});
      // Another file by now (the path was swapped since the check): the
      // asker reached nothing that was hashed.
      if (job->asker && hashed.failure != platform::HashFailure::kStopped &&
          !(hashed.identity == reach.identity)) {
        hashed = platform::HashedProgram{{}, {}, {}, platform::HashFailure::kUnreadable};
        reach = {};
      }
    }
    {
      base::MutexLock lock(job->mutex);
      job->hashed = std::move(hashed);
      job->reach = reach;
      job->done = true;
    }
  } catch (...) {
    // Out of memory, most likely: the asker is told nothing was hashed.
    base::MutexLock lock(job->mutex);
    job->hashed = platform::HashedProgram{{}, {}, {}, platform::HashFailure::kUnreadable};
    job->done = true;
  }
  job->notify();
}

asio::awaitable<HashingQueue::Result> HashingQueue::hash(who::AccountKey account,
                                                         std::optional<platform::PeerOwner> asker,
                                                         std::string path, std::size_t bytes) {
  auto job = std::make_shared<Job>();
  job->asker = std::move(asker);
  job->path = std::move(path);
  job->executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(job->executor);
  job->wake = wake;
  {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return Result{Outcome::kCancelled, {}, {}};
  }

  switch (submit(account, job, bytes)) {
    case who::FairShare::Admission::kAccountFull:
      co_return Result{Outcome::kAccountFull, {}, {}};
    case who::FairShare::Admission::kServiceFull:
      co_return Result{Outcome::kServiceFull, {}, {}};
    case who::FairShare::Admission::kQueued:
      break;
  }

  using Clock = asio::steady_timer::clock_type;
  Clock::time_point deadline = Clock::time_point::max();
  for (;;) {
    {
      base::MutexLock lock(job->mutex);
      if (job->done && job->no_thread) co_return Result{Outcome::kServiceFull, {}, {}};
      if (job->done) co_return Result{Outcome::kHashed, std::move(job->hashed), job->reach};
      if (job->started && deadline == Clock::time_point::max()) {
        deadline = Clock::now() + options_.time_bound;
      }
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      withdraw(job);
      co_return Result{Outcome::kCancelled, {}, {}};
    }
    if (Clock::now() >= deadline) {
      withdraw(job);
      co_return Result{Outcome::kTimedOut, {}, {}};
    }
    wake->expires_at(deadline);
    co_await wake->async_wait(base::use_tuple);
  }
}

}  // namespace runner
