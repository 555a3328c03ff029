#include "who/subordinate_id_file.h"

#include <asio/post.hpp>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/peer_account.h"

namespace who {

SubordinateIdFile::SubordinateIdFile(asio::any_io_executor readings, std::filesystem::path path,
                                     UidOf uid_of)
    : readings_(std::move(readings)), path_(std::move(path)), uid_of_(std::move(uid_of)) {
  std::optional<Stamp> seen;
  std::shared_ptr<const SubordinateTable> table = read(seen);
  base::MutexLock lock(mutex_);
  table_ = table ? std::move(table) : std::make_shared<const SubordinateTable>();
  seen_ = seen;
  next_look_ = Clock::now() + kLookAgain;
}

SubordinateIdFile::UidOf SubordinateIdFile::default_uid_of() {
  return [](std::string_view name) { return platform::account_id_of_user(name); };
}

std::optional<SubordinateIdFile::Stamp> SubordinateIdFile::stamp() const {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path_, error);
  if (error) return std::nullopt;
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(path_, error);
  if (error) return std::nullopt;
  return Stamp{size, written};
}

std::shared_ptr<const SubordinateTable> SubordinateIdFile::read(std::optional<Stamp>& seen) const {
  if (path_.empty()) return nullptr;
  const std::optional<Stamp> now = stamp();
  if (now == seen && seen) return nullptr;
  seen = now;
  // Gone: no ranges any more.
  if (!now) return std::make_shared<const SubordinateTable>();
  if (now->size > kMaxBytes) return nullptr;
  std::ifstream file(path_, std::ios::binary);
  if (!file) return nullptr;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<SubordinateTable::Range> ranges;
  for (SubordinateRange& range : parse_subordinate_ranges(text)) {
    // An owner given by name is looked up; one the database does not know
    // owns nothing. (User names are never all digits.)
    const bool numeric = range.owner.find_first_not_of("0123456789") == std::string::npos;
    std::optional<std::string> owner = numeric ? range.owner : uid_of_(range.owner);
    if (owner) ranges.push_back({range.first, range.count, std::move(*owner)});
  }
  return std::make_shared<const SubordinateTable>(std::move(ranges));
}

std::string SubordinateIdFile::account_of(std::string_view account_id) {
  std::shared_ptr<const SubordinateTable> table;
  bool look = false;
  {
    base::MutexLock lock(mutex_);
    table = table_;
    const Clock::time_point now = Clock::now();
    if (!reading_ && now >= next_look_ && !path_.empty()) {
      reading_ = true;
      next_look_ = now + kLookAgain;
      look = true;
    }
  }
  if (look) {
    try {
      asio::post(readings_, [self = shared_from_this()] {
        std::optional<Stamp> seen;
        {
          base::MutexLock lock(self->mutex_);
          seen = self->seen_;
        }
        std::shared_ptr<const SubordinateTable> read;
        try {
          read = self->read(seen);
        } catch (const std::exception&) {
          // Out of memory: the table read last goes on serving.
        }
        base::MutexLock lock(self->mutex_);
        if (read) self->table_ = std::move(read);
        self->seen_ = seen;
        self->reading_ = false;
      });
    } catch (const std::exception&) {
      base::MutexLock lock(mutex_);
      reading_ = false;
    }
  }
  return table->account_of(account_id);
}

}  // namespace who
