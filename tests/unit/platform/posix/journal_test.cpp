// The journal's native protocol as the service speaks it: the entry's
// bytes (fields, values with line feeds in the binary form, empty fields
// left out), the recognition of the journal stream that JOURNAL_STREAM
// names, and the datagram on a socket of the test's own.
#include "platform/posix/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/native_handle.h"

namespace platform {
namespace {

using namespace std::string_literals;

// Compares whole entries byte for byte, so the order of the fields counts as well: priority,
// identifier, message ID, message, then the caller's own fields in the order given. QZ_DIGEST is
// empty and leaves no line at all, not even a bare "QZ_DIGEST=".
TEST(JournalEntryTest, FieldsAsTheJournalReadsThem) {
  const EventField fields[] = {{"QZ_PATH", "/opt/a b"}, {"QZ_DIGEST", ""}, {"QZ_CHILD_PID", "42"}};
  EXPECT_EQ(journal_entry(EventSeverity::kWarning, "qzHelperService",
                          "6c68f0124a064938bb4b3ca251646a48", "refused to start /opt/a b", fields),
            "PRIORITY=4\n"
            "SYSLOG_IDENTIFIER=qzHelperService\n"
            "MESSAGE_ID=6c68f0124a064938bb4b3ca251646a48\n"
            "MESSAGE=refused to start /opt/a b\n"
            "QZ_PATH=/opt/a b\n"
            "QZ_CHILD_PID=42\n");
  // An empty message ID drops its line in the same way, and an empty field list ends the entry
  // after MESSAGE.
  EXPECT_EQ(journal_entry(EventSeverity::kError, "x", "", "m", {}),
            "PRIORITY=3\nSYSLOG_IDENTIFIER=x\nMESSAGE=m\n");
  EXPECT_EQ(journal_entry(EventSeverity::kInformation, "x", "", "m", {}),
            "PRIORITY=6\nSYSLOG_IDENTIFIER=x\nMESSAGE=m\n");
}

// In the text form a line feed ends the field, so the value "a\nQZ_CHILD_PID=1" would forge a
// second field. The binary form is the name, a line feed, the length as eight little-endian bytes,
// the value and a line feed: "one\ntwo" is 7 bytes (\x07), the QZ_PATH value 16 (\x10). The s
// suffix keeps the zero bytes in the expected string.
TEST(JournalEntryTest, AValueWithALineFeedTakesTheBinaryForm) {
  const EventField fields[] = {{"QZ_PATH", "a\nQZ_CHILD_PID=1"}};
  EXPECT_EQ(journal_entry(EventSeverity::kInformation, "x", "", "one\ntwo", fields),
            "PRIORITY=6\nSYSLOG_IDENTIFIER=x\n"
            "MESSAGE\n\x07\0\0\0\0\0\0\0one\ntwo\n"s
            "QZ_PATH\n\x10\0\0\0\0\0\0\0a\nQZ_CHILD_PID=1\n"s);
}

class JournalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/qz-unit-stream-XXXXXX";
    // mkstemp writes the chosen name into path, which must therefore be a writable array. The file
    // keeps its inode after the unlink for as long as file_ holds it open.
    file_ = UniqueHandle(::mkstemp(path));
    ASSERT_TRUE(file_.valid());
    ::unlink(path);
    struct stat status {};
    ASSERT_EQ(::fstat(file_.get(), &status), 0);
    device_ = std::to_string(status.st_dev);
    inode_ = std::to_string(status.st_ino);
  }

  UniqueHandle file_;
  std::string device_;
  std::string inode_;
};

TEST_F(JournalStreamTest, OnlyTheNamedStreamIsTheJournal) {
  EXPECT_TRUE(is_journal_stream((device_ + ":" + inode_).c_str(), file_.get()));
  // Same device, neighbouring inode: a match on the device alone must not pass.
  const std::string other_inode = std::to_string(std::stoull(inode_) + 1);
  const std::string not_it[] = {
      device_ + ":" + other_inode,
      device_ + ":" + inode_ + "x",
      device_ + ":" + inode_ + ":",
      device_ + ":",
      ":" + inode_,
      device_ + inode_,
      "",
      "-1:" + inode_,
      device_ + ": " + inode_,
  };
  for (const std::string& text : not_it) {
    EXPECT_FALSE(is_journal_stream(text.c_str(), file_.get())) << text;
  }
  EXPECT_FALSE(is_journal_stream(nullptr, file_.get()));
  // The text is right here, but there is no open file to compare it with.
  EXPECT_FALSE(is_journal_stream((device_ + ":" + inode_).c_str(), -1));
}

TEST(JournalSendTest, OneDatagramOnTheSocket) {
  char directory[] = "/tmp/qz-unit-journal-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/socket";
  UniqueHandle journal(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(journal.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte copies the terminating NUL; the path is short enough for sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(journal.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const std::string entry = journal_entry(EventSeverity::kError, "x", "", "m", {});
  EXPECT_TRUE(send_journal_entry(path, entry).ok());
  char received[256];
  // A local datagram is queued once the send returns, so nothing needs waiting for, and a lost one
  // fails the comparison instead of hanging the test.
  ssize_t size = ::recv(journal.get(), received, sizeof received, MSG_DONTWAIT);
  EXPECT_EQ(std::string(received, size > 0 ? static_cast<std::size_t>(size) : 0), entry);

  ::unlink(path.c_str());
  // The socket is still open, but its name is gone, hence ENOENT.
  Status gone = send_journal_entry(path, entry);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, static_cast<std::uint32_t>(ENOENT));
  ::rmdir(directory);
}

}  // namespace
}  // namespace platform
