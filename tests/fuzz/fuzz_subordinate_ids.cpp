// The reader of the subordinate uid file, parse_subordinate_ranges, and the
// table made of what it reads, on any bytes. Besides the sanitizers'
// checks, what the service relies on:
//   - every range read has an owner without ':' or a line break, and a
//     count of at least one, within 32-bit uids;
//   - the table gives each uid of a range read at most one owner, one of
//     those read, and leaves every uid outside all ranges its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "who/subordinate_ids.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "subordinate ids: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<who::SubordinateRange> ranges = who::parse_subordinate_ranges(text);
  std::vector<who::SubordinateTable::Range> owned;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const who::SubordinateRange& range = ranges[i];
    if (range.owner.empty() || range.owner.find_first_of(":\n") != std::string::npos) {
      fail("an owner that is no name", range.owner);
    }
    if (range.count == 0 || range.first > 0xFFFFFFFFu || range.count > 0xFFFFFFFFu) {
      fail("a range out of bounds", range.owner);
    }
    // Owners stand in as uids of their own, apart from every range's.
    owned.push_back({range.first, range.count, "owner-" + std::to_string(i)});
  }
  const who::SubordinateTable table(owned);
  for (const who::SubordinateRange& range : ranges) {
    for (std::uint64_t uid : {range.first, range.first + range.count - 1}) {
      if (uid > 0xFFFFFFFFu) continue;  // past the uids there are
      const std::string account = table.account_of(std::to_string(uid));
      if (account.rfind("owner-", 0) != 0) fail("a uid of a range left its own", account);
    }
    for (std::uint64_t uid : {range.first - 1, range.first + range.count}) {
      bool inside = false;
      for (const who::SubordinateRange& other : ranges) {
        inside = inside || (uid >= other.first && uid - other.first < other.count);
      }
      const std::string id = std::to_string(uid);
      if (!inside && uid <= 0xFFFFFFFFu && table.account_of(id) != id) {
        fail("a uid outside every range given an owner", id);
      }
    }
  }
  return 0;
}
