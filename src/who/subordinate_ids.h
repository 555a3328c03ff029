// Subordinate uids: one person, one account.
//
// Debian gives each new user a range of 65,536 subordinate uids
// (/etc/subuid, "alice:100000:65536"), which its user namespaces map their
// ids onto: a process of alice's own user namespace can own sockets as any
// of them. The kernel names those uids to the service as they are, so
// without this every one of them would be an account of its own, each with
// its own share of the service. Here a uid inside a range counts as the
// account that owns the range, for every share and budget and in the log.
// (Ids seen through a user namespace are the kernel's own already; nothing
// else needs mapping.)
//
// parse_subordinate_ranges reads the file's text: one range a line,
// "owner:first:count", the owner a user name or a uid; blank lines and
// lines starting with '#' are skipped, and so is any line that is not a
// range (the file is root's, but a bad line must not hide the good ones).
// SubordinateTable answers for a uid from the ranges once their owners are
// known as uids. Pure; a table is immutable, and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace who {

struct SubordinateRange {
  std::string owner;  // a user name or a uid, as the file has it
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  friend bool operator==(const SubordinateRange&, const SubordinateRange&) = default;
};

std::vector<SubordinateRange> parse_subordinate_ranges(std::string_view text);

class SubordinateTable {
 public:
  struct Range {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::string owner_id;  // the owner's uid, in decimal
  };

  SubordinateTable() = default;
  // Ranges that overlap are answered by the one that starts first (the file
  // gives a uid one owner; a table that gives it two is taken as it reads
  // in order of the ranges' starts).
  explicit SubordinateTable(std::vector<Range> ranges);

  // The account that the uid `account_id` (decimal) counts as: the owner
  // of the range that holds it, or itself.
  std::string account_of(std::string_view account_id) const;

  std::size_t size() const { return ranges_.size(); }

 private:
  std::vector<Range> ranges_;  // by first, overlaps removed
};

}  // namespace who
