// SubordinateIdFile: the system's file of subordinate uid ranges
// (subordinate_ids.h), kept current.
//
// The file is read when the service starts, and again whenever it has
// changed (its size or modification time), looked at no more than once a
// second and only when a connection's account is wanted. A reading runs
// on the executor it is given (the lookups' strand, which may wait on the
// user database for the owners' names); meanwhile, and when the file
// cannot be read, the table read last goes on serving. A file that is
// missing is an empty table; one larger than 1 MiB is not read.
//
// Safe from any thread. Lives in a shared_ptr: a reading keeps it alive.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "who/subordinate_ids.h"

namespace who {

class SubordinateIdFile : public std::enable_shared_from_this<SubordinateIdFile> {
 public:
  using Clock = std::chrono::steady_clock;
  // The uid of a user name, from the user database (blocking).
  using UidOf = std::function<std::optional<std::string>(std::string_view name)>;

  static constexpr Clock::duration kLookAgain = std::chrono::seconds(1);
  static constexpr std::uintmax_t kMaxBytes = 1024 * 1024;

  // Reads `path` (empty: no file, no ranges) at once.
  SubordinateIdFile(asio::any_io_executor readings, std::filesystem::path path,
                    UidOf uid_of = default_uid_of());

  // The account that the uid `account_id` counts as (SubordinateTable).
  std::string account_of(std::string_view account_id);

 private:
  struct Stamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  static UidOf default_uid_of();
  std::optional<Stamp> stamp() const;
  // Reads the file if it changed since `seen`; the table to keep, or none.
  std::shared_ptr<const SubordinateTable> read(std::optional<Stamp>& seen) const;

  const asio::any_io_executor readings_;
  const std::filesystem::path path_;
  const UidOf uid_of_;
  base::Mutex mutex_;
  std::shared_ptr<const SubordinateTable> table_ QZ_GUARDED_BY(mutex_);
  std::optional<Stamp> seen_ QZ_GUARDED_BY(mutex_);
  Clock::time_point next_look_ QZ_GUARDED_BY(mutex_);
  bool reading_ QZ_GUARDED_BY(mutex_) = false;
};

}  // namespace who
