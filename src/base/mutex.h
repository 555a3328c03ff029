// Mutex and MutexLock: std::mutex as Clang's thread-safety analysis sees it.
//
// Members a mutex guards are marked QZ_GUARDED_BY(mutex), functions that
// must be called with it held QZ_REQUIRES(mutex), and the compiler checks
// every access (clang builds compile with -Wthread-safety as an error,
// CMakeLists.txt). Other compilers see a plain std::mutex. Waiting on a
// condition goes through MutexLock, so the analysis knows the lock is held
// again when the wait returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

#define QZ_CAPABILITY(name) QZ_THREAD_ANNOTATION(capability(name))
#define QZ_SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)
#define QZ_GUARDED_BY(mutex) QZ_THREAD_ANNOTATION(guarded_by(mutex))
#define QZ_REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QZ_EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QZ_ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QZ_RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QZ_ACQUIRED_AFTER(...) QZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

namespace base {

class QZ_CAPABILITY("mutex") Mutex {
 public:
  void lock() QZ_ACQUIRE() { mutex_.lock(); }
  void unlock() QZ_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` for its lifetime.
class QZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QZ_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() QZ_RELEASE() = default;

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the lock while waiting for `condition` to be notified (or a
  // spurious wake-up), holds it again on return. Callers loop on their own
  // condition, which the analysis then checks as read under the lock.
  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(std::condition_variable& condition,
                            std::chrono::time_point<Clock, Duration> deadline) {
    return condition.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base
