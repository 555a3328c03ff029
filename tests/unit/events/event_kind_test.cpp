// The kinds of event and their identifiers: each ID is one kind's for good,
// the texts are the forms with their parts, and the packaging's message
// table and journal catalog name every kind as the code does.
#include "events/event_kind.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace events {
namespace {

TEST(EventKindTest, EachKindHasIDsOfItsOwn) {
  std::set<std::uint16_t> windows_ids;
  std::set<std::string_view> message_ids;
  for (const EventKindInfo& kind : event_kinds()) {
    SCOPED_TRACE(std::string(kind.name));
    EXPECT_EQ(&event_kind(kind.kind), &kind);
    EXPECT_TRUE(windows_ids.insert(kind.windows_id).second);
    if (kind.kind == EventKind::kNotice) {
      EXPECT_EQ(kind.windows_id, 1);  // the table's text-alone event
      EXPECT_EQ(kind.message_id, "");
      continue;
    }
    EXPECT_TRUE(message_ids.insert(kind.message_id).second);
    ASSERT_EQ(kind.message_id.size(), 32u);
    for (char c : kind.message_id) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c));
  }
  EXPECT_EQ(event_kinds().size(), 11u);
}

TEST(EventKindTest, TheTextIsTheFormWithItsParts) {
  const std::vector<std::string> launch = {"/opt/app", "42", "; asked by alice (uid 1000)"};
  EXPECT_EQ(event_text(EventKind::kLaunched, launch),
            "launched /opt/app, pid 42; asked by alice (uid 1000)");
  // A part's own "%1" is the part's, never a place for another.
  const std::vector<std::string> odd = {"/tmp/%1%2", "7", ""};
  EXPECT_EQ(event_text(EventKind::kLaunched, odd), "launched /tmp/%1%2, pid 7");
  // A part the form has and the caller not: empty.
  EXPECT_EQ(event_text(EventKind::kStopped, std::vector<std::string>{"9"}),
            "stopped the child, pid 9");
  EXPECT_EQ(event_text(EventKind::kNotice, std::vector<std::string>{"100% sure"}), "100% sure");
}

#ifndef _WIN32
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(QZ_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `form` with every %n made %n+1: the message table's first string is the
// whole text, its parts come after it.
std::string shifted(std::string_view form) {
  std::string out;
  for (std::size_t i = 0; i < form.size(); ++i) {
    out += form[i];
    if (form[i] == '%' && i + 1 < form.size() &&
        std::isdigit(static_cast<unsigned char>(form[i + 1]))) {
      out += std::to_string(form[i + 1] - '0' + 1);
      ++i;
    }
  }
  return out;
}

// The built message table is read back under Wine (platform/win32); here
// its source, and the catalog the .deb installs, are checked against the
// code's kinds, so that neither can fall behind.
TEST(EventKindTest, TheMessageTableAndTheCatalogNameEveryKind) {
  const std::string table = read_source_file("packaging/windows/events.mc");
  const std::string catalog = read_source_file("packaging/linux/qz-helper-service.catalog");
  ASSERT_FALSE(table.empty());
  ASSERT_FALSE(catalog.empty());
  for (const EventKindInfo& kind : event_kinds()) {
    SCOPED_TRACE(std::string(kind.name));
    const std::string form =
        kind.kind == EventKind::kNotice ? std::string(kind.form) : shifted(kind.form);
    const std::string message = "MessageId=" + std::to_string(kind.windows_id) + "\n";
    const std::size_t at = table.find(message);
    ASSERT_NE(at, std::string::npos);
    const std::size_t text = table.find("Language=English\n", at);
    ASSERT_NE(text, std::string::npos);
    const std::size_t start = text + std::string_view("Language=English\n").size();
    EXPECT_EQ(table.substr(start, table.find("\n.\n", start) - start), form);
    if (kind.kind != EventKind::kNotice) {
      EXPECT_NE(catalog.find("\n-- " + std::string(kind.message_id) + "\nSubject: "),
                std::string::npos);
    }
  }
}
#endif

}  // namespace
}  // namespace events
