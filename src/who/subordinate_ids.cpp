#include "who/subordinate_ids.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <system_error>

namespace who {

namespace {

// A decimal number of at most 32 bits (uids are), nothing else.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  const std::from_chars_result read = std::from_chars(text.data(), end, value);
  if (read.ec != std::errc() || read.ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::vector<SubordinateRange> parse_subordinate_ranges(std::string_view text) {
  std::vector<SubordinateRange> ranges;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t first_colon = line.find(':');
    const std::size_t second_colon =
        first_colon == std::string_view::npos ? first_colon : line.find(':', first_colon + 1);
    if (second_colon == std::string_view::npos || first_colon == 0) continue;
    const std::optional<std::uint64_t> first =
        number(line.substr(first_colon + 1, second_colon - first_colon - 1));
    const std::optional<std::uint64_t> count = number(line.substr(second_colon + 1));
    if (!first || !count || *count == 0) continue;
    ranges.push_back({std::string(line.substr(0, first_colon)), *first, *count});
  }
  return ranges;
}

SubordinateTable::SubordinateTable(std::vector<Range> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.first < b.first; });
  for (Range& range : ranges) {
    if (!ranges_.empty()) {
      // What an earlier range holds already stays its own.
      const Range& last = ranges_.back();
      const std::uint64_t taken = last.first + last.count;
      if (range.first + range.count <= taken) continue;
      if (range.first < taken) {
        range.count -= taken - range.first;
        range.first = taken;
      }
    }
    ranges_.push_back(std::move(range));
  }
}

std::string SubordinateTable::account_of(std::string_view account_id) const {
  const std::optional<std::uint64_t> uid = number(account_id);
  if (!uid || ranges_.empty()) return std::string(account_id);
  // The last range that starts at or before the uid.
  auto after =
      std::upper_bound(ranges_.begin(), ranges_.end(), *uid,
                       [](std::uint64_t id, const Range& range) { return id < range.first; });
  if (after == ranges_.begin()) return std::string(account_id);
  const Range& range = *std::prev(after);
  if (*uid - range.first >= range.count) return std::string(account_id);
  return range.owner_id;
}

}  // namespace who
