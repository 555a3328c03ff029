// One person, one account: the file of subordinate uid ranges read, the
// account a uid counts as, and the file read again when it changes.
#include "who/subordinate_ids.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "who/subordinate_id_file.h"

namespace who {

void PrintTo(const SubordinateRange& range, std::ostream* out) {
  *out << range.owner << ":" << range.first << ":" << range.count;
}

namespace {

using namespace std::chrono_literals;

TEST(SubordinateIdsTest, TheFileIsReadLineByLineAndBadLinesHideNoGoodOnes) {
  const struct {
    const char* name;
    std::string text;
    std::vector<SubordinateRange> ranges;
  } cases[] = {
      {"as Debian writes it",
       "alice:100000:65536\nbob:165536:65536\n",
       {{"alice", 100000, 65536}, {"bob", 165536, 65536}}},
      {"a uid as owner, no final line feed, CRLF",
       "1000:100000:10\r\n1001:200000:5",
       {{"1000", 100000, 10}, {"1001", 200000, 5}}},
      {"comments and blank lines", "# ranges\n\nalice:1:2\n", {{"alice", 1, 2}}},
      {"bad lines skipped",
       "alice\nalice:1\n:1:2\nalice:x:2\nalice:1:0\nalice:1:-2\nalice:1:2:3\nalice: 1:2\n"
       "alice:4294967296:1\nbob:7:8\n",
       {{"bob", 7, 8}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_subordinate_ranges(c.text), c.ranges) << c.name;
  }
}

TEST(SubordinateIdsTest, AUidInsideARangeCountsAsItsOwner) {
  const SubordinateTable table({{100000, 65536, "1000"},
                                {165536, 65536, "1001"},
                                // Wholly inside alice's: nothing of it is taken.
                                {150000, 10000, "1002"},
                                // From the middle of bob's: only what lies past it.
                                {200000, 40000, "1003"}});
  const struct {
    const char* uid;
    const char* account;
  } cases[] = {
      {"99999", "99999"},
      {"100000", "1000"},
      {"155000", "1000"},
      {"165535", "1000"},
      {"165536", "1001"},
      {"231071", "1001"},
      {"231072", "1003"},
      {"239999", "1003"},
      {"240000", "240000"},
      {"1000", "1000"},
      {"0", "0"},
      {"S-1-5-18", "S-1-5-18"},
      {"4294967296", "4294967296"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.account_of(c.uid), c.account) << c.uid;
  EXPECT_EQ(SubordinateTable().account_of("100000"), "100000");
}

// A file in the temporary directory, removed with the object.
class RangeFile {
 public:
  RangeFile()
      : path_(std::filesystem::temp_directory_path() /
              ("qz-unit-subuid-" + std::to_string(std::random_device{}()))) {}
  ~RangeFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(SubordinateIdsTest, TheFileIsReadAgainOnceItChanges) {
  RangeFile file;
  file.write("alice:100000:65536\nnobody-known:300000:10\n");
  asio::io_context readings;
  std::atomic<int> names_asked{0};
  auto ranges =
      std::make_shared<SubordinateIdFile>(readings.get_executor(), file.path(),
                                          [&](std::string_view name) -> std::optional<std::string> {
                                            ++names_asked;
                                            if (name == "alice") return "1000";
                                            if (name == "carol") return "1002";
                                            return std::nullopt;
                                          });
  EXPECT_EQ(ranges->account_of("100001"), "1000");
  // An owner the user database does not know owns nothing.
  EXPECT_EQ(ranges->account_of("300001"), "300001");

  file.write("carol:100000:65536\n");
  // Not looked at again within the second, and then read on its executor
  // while the table read last goes on serving.
  EXPECT_EQ(ranges->account_of("100001"), "1000");
  std::this_thread::sleep_for(SubordinateIdFile::kLookAgain + 100ms);
  EXPECT_EQ(ranges->account_of("100001"), "1000");
  readings.run();
  EXPECT_EQ(ranges->account_of("100001"), "1002");

  // Unchanged: not read again (no name asked).
  const int asked = names_asked;
  std::this_thread::sleep_for(SubordinateIdFile::kLookAgain + 100ms);
  ranges->account_of("1");
  readings.restart();
  readings.run();
  EXPECT_EQ(names_asked, asked);

  // Gone: no ranges.
  std::filesystem::remove(file.path());
  std::this_thread::sleep_for(SubordinateIdFile::kLookAgain + 100ms);
  ranges->account_of("1");
  readings.restart();
  readings.run();
  EXPECT_EQ(ranges->account_of("100001"), "100001");
}

}  // namespace
}  // namespace who
