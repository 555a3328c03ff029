// Launching the permitted program through "start", on a fresh service: the
// allow-check's refusals, the capture of the child's standard error into
// "logs", the argument reaching the child unchanged, the replacement of a
// running child, failed launches and "stop".
//
// The log buffer is shared by all tests of the suite, so a test reads the
// entries its own child added: they are framed by marker lines that other
// runs of the demo program write just before and just after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using Entries = std::vector<std::string>;

class LaunchTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_FALSE(demo_child_path().empty())
        << "set QZ_DEMO_CHILD to the demo program (see service_fixture.h)";
  }
};

// "" when "start" launched the demo with `arg`; otherwise what came back.
std::string launch(std::string_view arg) {
  std::string got = canonical(start_demo(arg));
  return got == kLaunched ? "" : "start with '" + std::string(arg) + "' answered:\n" + got;
}

// The entries after `marker` in the current logs, as a body of their own;
// a note when the logs do not hold the marker.
std::string body_after(std::string_view marker) {
  HttpResponse reply = logs();
  std::optional<Entries> entries = split_entries(reply.body);
  std::optional<Entries> after = entries ? entries_after(*entries, marker) : std::nullopt;
  if (!reply.ok() || !after)
    return "<no entry '" + std::string(marker) + "' in: " + reply.body + ">";
  return join_entries(*after);
}

// Runs the demo with `arg` between two other runs that write marker lines,
// waiting for `count` entries from it before the second marker run ends it,
// and returns the body a buffer holding only that run's entries would give.
std::string captured(std::string_view arg, std::size_t count) {
  const std::string before = unique_text("before");
  const std::string after = unique_text("after");
  if (std::string error = launch("err:" + before); !error.empty()) return error;
  wait_for_entry(before);
  if (std::string error = launch(arg); !error.empty()) return error;
  wait_for_logs([&](const Entries& entries) {
    std::optional<Entries> added = entries_after(entries, before);
    return added && added->size() >= count;
  });
  if (std::string error = launch("err:" + after); !error.empty()) return error;
  std::string body = wait_for_entry(after);
  std::optional<Entries> entries = split_entries(body);
  std::optional<Entries> added = entries ? entries_after(*entries, before) : std::nullopt;
  if (!added || added->empty() || added->back() != after) {
    return "<markers '" + before + "' and '" + after + "' not found in order in: " + body + ">";
  }
  added->pop_back();
  return join_entries(*added);
}

// Linux: the one living process that runs the demo with `arg`, or -1.
int the_process_with(std::string_view arg) {
  std::vector<int> pids = processes_with_argument(arg);
  return pids.size() == 1 ? pids.front() : -1;
}

struct RefusalCase {
  std::string name;
  std::string path;    // as the service sees it
  std::string digest;  // expected digest text in the refusal
};

void expect_refusals(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& refused : cases) {
    SCOPED_TRACE(refused.name + ": " + refused.path);
    EXPECT_EQ(canonical(start(refused.path, "err:must-not-run")),
              canonical(Reply{200, kUtf8Text, refusal(refused.digest)}));
  }
}

TEST_F(LaunchTest, StartRefusesEveryFileButThePermittedProgramNamingBothDigests) {
  ScratchFile empty = ScratchFile::with_bytes("");
  ScratchFile abc = ScratchFile::with_bytes("abc");
  ScratchFile longer_demo = ScratchFile::copy_of_demo(0755, std::string_view("\0", 1));
  for (const ScratchFile* file : {&empty, &abc, &longer_demo}) ASSERT_EQ(file->error(), "");

  expect_refusals({
      {"missing file", beside_demo_target(unique_text("qz-blackbox-missing")), ""},
      {"empty file", empty.target(),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"directory", demo_directory_target(), ""},
      {"data file", abc.target(),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"the permitted program with one byte more", longer_demo.target(),
       sha256_of_file(longer_demo.local())},
  });
}

TEST_F(LaunchTest, StartRefusesDevicesFifosAndOtherProgramsAtOnce) {
  QZ_SKIP_UNLESS_LINUX();
  ScratchFile fifo = ScratchFile::fifo();
  ASSERT_EQ(fifo.error(), "");
  // Each reply must come within the client's receive limit: a service
  // that waits for a writer or reads without end fails here.
  expect_refusals({
      {"another program", "/bin/true", sha256_of_file("/bin/true")},
      {"endless device", "/dev/zero", ""},
      {"empty device", "/dev/null", ""},
      {"fifo without a writer", fifo.target(), ""},
  });
}

TEST_F(LaunchTest, ARefusedStartLeavesTheRunningChildAndTheLogsAlone) {
  const std::string first = unique_text("running");
  const std::string later = unique_text("still-running");
  const std::string script = "err:" + first + ",sleep:3,err:" + later + ",sleep:30";
  ASSERT_EQ(launch(script), "");
  wait_for_entry(first);

  EXPECT_EQ(canonical(start(beside_demo_target(unique_text("qz-blackbox-missing")), "err:x")),
            canonical(Reply{200, kUtf8Text, refusal("")}));
  if (!target_is_windows()) {
    EXPECT_NE(the_process_with(script), -1) << "the child was ended";
  }

  // The child was not ended: what it writes later is still captured, and
  // the refusal added nothing to the logs.
  wait_for_entry(later);
  EXPECT_EQ(body_after(first), later + "\n");
  EXPECT_EQ(canonical(stop()), kLaunched);
}

TEST_F(LaunchTest, ACopyOfThePermittedProgramUnderAnotherNamePasses) {
  ScratchFile copy = ScratchFile::copy_of_demo(0755);
  ASSERT_EQ(copy.error(), "");
  const std::string marker = unique_text("copy");
  EXPECT_EQ(canonical(start(copy.target(), "err:" + marker)), kLaunched);
  wait_for_entry(marker);
  EXPECT_EQ(body_after(marker), "");
}

TEST_F(LaunchTest, StandardErrorIsCapturedLineByLine) {
  struct Case {
    std::string_view name;
    std::string script;
    std::string_view expected;  // the logs body of these lines alone
  };
  const Case cases[] = {
      {"LF and CRLF endings are removed", "err:one,errcrlf:two", "one\n\ntwo\n"},
      {"a last line without LF is kept", "err:first,errnolf:last", "first\n\nlast\n"},
      {"CR LF written as text", "err:cr\r", "cr\n"},
      {"only one CR is removed", "errcrlf:two-cr\r", "two-cr\r\n"},
      {"a CR ending a last line without LF stays", "errnolf:end\r", "end\r\n"},
      {"an empty line is an entry", "err:,err:after-empty", "\n\nafter-empty\n"},
      {"standard output is not captured", "out:to-stdout,err:to-stderr", "to-stderr\n"},
      {"only standard output", "out:only-stdout", ""},
      {"invalid UTF-8 ends the capture", "err:valid,bad-utf8,err:after-invalid", "valid\n"},
      {"UTF-8 passes", "err:grüße ✓ 😀", "grüße ✓ 😀\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t count = split_entries(c.expected).value_or(Entries{}).size();
    EXPECT_EQ(captured(c.script, count), c.expected) << "script: " << c.script;
  }
}

TEST_F(LaunchTest, LogsHoldTheLast100LinesAndReadingThemTwiceGivesTheSameReply) {
  ASSERT_EQ(launch("lines:150"), "");
  Entries lines;
  for (int i = 51; i <= 150; ++i) lines.push_back("line " + std::to_string(i));
  const std::string expected = join_entries(lines);
  wait_for_logs(
      [](const Entries& entries) { return !entries.empty() && entries.back() == "line 150"; });
  EXPECT_EQ(canonical(logs()), canonical(Reply{200, "text/plain", expected}));
  EXPECT_EQ(canonical(logs()), canonical(Reply{200, "text/plain", expected}));
}

TEST_F(LaunchTest, TheArgumentReachesTheChildUnchangedAsOneArgument) {
  // The demo writes "[X]" for "echo:X", and "[A]" for an argument A that is
  // not one of its scripts (the empty argument among them).
  struct Case {
    std::string_view name;
    std::string arg;
    std::string echoed;
  };
  const Case cases[] = {
      {"empty argument", "", "[]"},
      {"nothing after echo:", "echo:", "[]"},
      {"spaces", "echo: two  spaces and one at the end ", "[ two  spaces and one at the end ]"},
      {"tabs", "echo:\ttab\tinside\t", "[\ttab\tinside\t]"},
      {"double quotes", R"(echo:say "hello" to "them")", R"([say "hello" to "them"])"},
      {"a lone double quote", R"(echo:")", R"(["])"},
      {"trailing backslash, no space", R"(echo:C:\dir\)", R"([C:\dir\])"},
      {"trailing backslashes with a space", R"(echo:C:\a dir\\)", R"([C:\a dir\\])"},
      {"backslashes before quotes", R"(echo:a\"b\\"c\\\"d e)", R"([a\"b\\"c\\\"d e])"},
      {"backslashes elsewhere", R"(echo:\\server\share\x y)", R"([\\server\share\x y])"},
      {"commas", "echo:a,b,,c", "[a,b,,c]"},
      {"shell characters", "echo:%PATH% $HOME `id` 'q' ^& | > <",
       "[%PATH% $HOME `id` 'q' ^& | > <]"},
      {"UTF-8", "echo:grüße ✓ 😀", "[grüße ✓ 😀]"},
      {"not a script, echoed whole", R"(-x --help "q" a\)", R"([-x --help "q" a\])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(captured(c.arg, 1), c.echoed + "\n") << "argument: " << c.arg;
  }
}

TEST_F(LaunchTest, TheChildGetsTheServicesStandardInputAndOutputAPipeAndNothingElse) {
  QZ_SKIP_UNLESS_LINUX();
  const std::string marker = unique_text("handles");
  const std::string script = "err:" + marker + ",sleep:30";
  ASSERT_EQ(launch(script), "");
  wait_for_entry(marker);
  const int child = the_process_with(script);
  ASSERT_NE(child, -1);
  const int service = parent_of(child);

  EXPECT_EQ(process_command_line(child), demo_child_path() + '\0' + script + '\0');
  // fd -> what it refers to; the pipe's own number varies.
  auto handles = [](int pid, bool child_side) {
    std::string text;
    for (int fd : open_descriptors(pid)) {
      if (!child_side && fd > 1) break;
      std::string target = descriptor_target(pid, fd);
      if (child_side && fd == 2 && target.rfind("pipe:", 0) == 0) target = "<a pipe>";
      text += std::to_string(fd) + " -> " + target + "\n";
    }
    return text;
  };
  EXPECT_EQ(handles(child, true), handles(service, false) + "2 -> <a pipe>\n")
      << "service pid " << service;
  EXPECT_EQ(canonical(stop()), kLaunched);
}

TEST_F(LaunchTest, ASecondStartEndsTheFirstChildBeforeItReplies) {
  const std::string first = unique_text("first-child");
  const std::string second = unique_text("second-child");
  ASSERT_EQ(launch("err:" + first + ",sleep:30"), "");
  wait_for_entry(first);
  ASSERT_FALSE(processes_mentioning(first).empty()) << "the first child cannot be seen";

  ASSERT_EQ(launch("err:" + second + ",sleep:30"), "");
  EXPECT_TRUE(processes_mentioning(first).empty()) << "the first child still runs after the reply";
  wait_for_entry(second);
  EXPECT_EQ(body_after(first), second + "\n");
  EXPECT_EQ(canonical(stop()), kLaunched);
}

TEST_F(LaunchTest, AFailedLaunchAnswersAndLogsTheSystemErrorAfterEndingTheRunningChild) {
  QZ_SKIP_UNLESS_LINUX();
  // Passes the check (same bytes) but cannot be executed.
  ScratchFile not_executable = ScratchFile::copy_of_demo(0644);
  ASSERT_EQ(not_executable.error(), "");
  const std::string running = unique_text("before-failed-launch");
  const std::string script = "err:" + running + ",sleep:30";
  ASSERT_EQ(launch(script), "");
  wait_for_entry(running);
  const int pid = the_process_with(script);
  ASSERT_NE(pid, -1);

  const std::string error = "Permission denied (os error 13)";
  EXPECT_EQ(canonical(start(not_executable.target(), "err:never")),
            canonical(Reply{200, kUtf8Text, error}));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(body_after(running), error + "\n");
  EXPECT_EQ(canonical(stop()), kLaunched);
}

// A start whose argument the system cannot take is a failed launch, found
// before anything is ended: the running child goes on.
TEST_F(LaunchTest, AStartThatCannotLaunchAnswersTheErrorAndLeavesTheRunningChildAlone) {
  struct Case {
    std::string name;
    std::string arg;
    std::string error;  // the reply and the newest entry; for Windows its end
  };
  const std::vector<Case> cases = {
      {"a NUL in the argument", std::string("err:a\0b", 7), "nul byte found in provided data"},
      // Linux: one argument string of more than 32 pages; Windows: a
      // command line of more than 32767 characters.
      {"an argument longer than the system takes", "err:" + std::string(200000, 'x'),
       target_is_windows() ? "(os error 206)" : "Argument list too long (os error 7)"},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    const std::string running = unique_text("keeps-running");
    ASSERT_EQ(launch("err:" + running + ",sleep:30"), "");
    wait_for_entry(running);
    ASSERT_EQ(processes_mentioning(running).size(), 1u) << "the running child cannot be seen";

    HttpResponse reply = start_demo(refused.arg);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.ends_with(refused.error)) << reply.body;
    EXPECT_EQ(processes_mentioning(running).size(), 1u) << "the refused start ended the child";
    EXPECT_EQ(body_after(running), reply.body + "\n");
  }
  EXPECT_EQ(canonical(stop()), kLaunched);
}

TEST_F(LaunchTest, PingAnswersWhileAChildRunsAndStopTwiceKeepsTheChildsLines) {
  const std::string marker = unique_text("stop-me");
  const std::string script = "err:" + marker + ",sleep:30";
  ASSERT_EQ(launch(script), "");
  wait_for_entry(marker);
  const int pid = target_is_windows() ? -1 : the_process_with(script);
  if (!target_is_windows()) {
    ASSERT_NE(pid, -1);
  }

  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
  EXPECT_EQ(canonical(stop()), kLaunched);
  if (!target_is_windows()) {
    EXPECT_FALSE(process_alive(pid)) << "the child runs after stop";
  }
  EXPECT_EQ(canonical(stop()), kLaunched);
  EXPECT_EQ(body_after(marker), "") << "the stopped child's line is the newest entry";
}

// Linux: files in a directory of their own under /tmp, removed with this
// object (as root, a test can make files that another account cannot
// read).
class PrivateFiles {
 public:
  PrivateFiles() {
    std::string pattern = "/tmp/qz-blackbox-private-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
      error_ = "mkdtemp: " + std::string(std::strerror(errno));
      return;
    }
    root_ = pattern;
  }
  ~PrivateFiles() {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  PrivateFiles(const PrivateFiles&) = delete;
  PrivateFiles& operator=(const PrivateFiles&) = delete;

  // Makes `relative` (its directory first, with `directory_mode`) holding
  // `bytes` with `mode`; its path, or empty after noting the error.
  std::string make(const std::string& relative, std::string_view bytes, unsigned mode,
                   unsigned directory_mode = 0755) {
    if (!error_.empty()) return {};
    const std::string path = root_ + "/" + relative;
    if (std::size_t slash = relative.rfind('/'); slash != std::string::npos) {
      const std::string directory = root_ + "/" + relative.substr(0, slash);
      if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) error_ = "mkdir " + directory;
      if (::chmod(directory.c_str(), directory_mode) != 0) error_ = "chmod " + directory;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0) error_ = "cannot make " + path;
    return path;
  }
  std::string missing() const { return root_ + "/missing"; }
  const std::string& error() const { return error_; }

 private:
  std::string root_;
  std::string error_;
};

std::string start_request(const std::string& path, std::string_view arg) {
  return request("POST", "/start", {"Content-Type: application/json", "Connection: close"},
                 "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}");
}

// A refusal names a file's digest only to a client that could read the
// file itself; to any other the reply is the one for a missing file. The
// attack: an account reads the digest of a root-only file and finds its
// few-digit contents by trying every value.
TEST_F(LaunchTest, ARefusalShowsTheDigestOnlyToAClientThatCouldReadTheFile) {
  QZ_SKIP_UNLESS_LINUX();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be a client of another account";
  constexpr unsigned kNobody = 65534;
  PrivateFiles files;
  const std::string pin = files.make("pin", "4711", 0600);
  const std::string world = files.make("world", "abc", 0644);
  const std::string hidden = files.make("closed/world", "abc", 0644, 0700);
  const std::string group_file = files.make("group", "abc", 0640);
  ASSERT_EQ(files.error(), "");
  // Readable through its group alone: the account's groups, as the user
  // database gives them, count (nobody's group is 65534).
  ASSERT_EQ(::chown(group_file.c_str(), 0, kNobody), 0);
  const std::string sha_pin = sha256_of_file(pin);
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

  struct Case {
    std::string name;
    std::string path;
    std::string to_nobody;  // the digest text nobody's refusal shows
    std::string to_root;
  };
  const std::vector<Case> cases = {
      {"a root-only file", pin, "", sha_pin},
      {"a missing file", files.missing(), "", ""},
      {"a world-readable file", world, sha_abc, sha_abc},
      {"a world-readable file in a directory nobody may enter", hidden, "", sha_abc},
      {"a file readable by nobody's group", group_file, sha_abc, sha_abc},
  };
  for (const Case& asked : cases) {
    SCOPED_TRACE(asked.name + ": " + asked.path);
    ForeignReply as_nobody = round_trip_as(kNobody, kNobody, start_request(asked.path, "x"));
    ASSERT_EQ(as_nobody.error, "");
    EXPECT_EQ(as_nobody.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(as_nobody.body, refusal_showing(asked.to_nobody));
    EXPECT_EQ(canonical(start(asked.path, "x")),
              canonical(Reply{200, kUtf8Text, refusal(asked.to_root)}));
  }
}

// The service is the gate to the permitted program: an account launches it
// from a file it could not read itself, as long as it could reach the file
// (stat it); behind a directory it may not search, the program is as
// missing to it, and is not even read.
TEST_F(LaunchTest, AClientLaunchesThePermittedProgramItCouldNotReadButReach) {
  QZ_SKIP_UNLESS_LINUX();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be a client of another account";
  constexpr unsigned kNobody = 65534;
  PrivateFiles files;
  const std::string bytes = read_file(demo_child_local_path());
  const std::string reachable = files.make("searchable/program", bytes, 0700, 0711);
  const std::string hidden = files.make("closed/program", bytes, 0700, 0700);
  ASSERT_EQ(files.error(), "");
  const std::string marker = unique_text("unreadable-program");
  ForeignReply launched =
      round_trip_as(kNobody, kNobody, start_request(reachable, "err:" + marker));
  ASSERT_EQ(launched.error, "");
  EXPECT_EQ(launched.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(launched.body, "");
  wait_for_entry(marker);
  EXPECT_EQ(canonical(stop()), kLaunched);

  ForeignReply refused = round_trip_as(kNobody, kNobody, start_request(hidden, "err:never"));
  ASSERT_EQ(refused.error, "");
  EXPECT_EQ(refused.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(refused.body, refusal_showing(""));
  // Root reaches it, and launches it.
  EXPECT_EQ(canonical(start(hidden, "err:" + marker + "-root")), kLaunched);
  wait_for_entry(marker + "-root");
  EXPECT_EQ(canonical(stop()), kLaunched);
}

// Windows: a client that the service can see (a Windows program, unlike
// this test) is shown the digest of a file it may read: the service checks
// the client's own token against the file's security descriptor. (Wine
// keeps no ACLs of its own, so a file it may not read cannot be made here.)
TEST_F(LaunchTest, AWindowsClientIsShownTheDigestOfAFileItMayRead) {
  QZ_SKIP_UNLESS_WINDOWS();
  ScratchFile abc = ScratchFile::with_bytes("abc");
  ASSERT_EQ(abc.error(), "");
  const std::string missing = beside_demo_target(unique_text("qz-blackbox-missing"));
  for (const auto& [path, digest] :
       {std::pair<std::string, std::string>{
            abc.target(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {missing, ""}}) {
    SCOPED_TRACE(path);
    // Wine keeps a socket in its server, which also connects it, until the
    // client process first uses it itself; a lookup at the accept before
    // that finds no process, and the client is an unknown one, shown no
    // digest (real Windows knows every connection's owner). So the client
    // asks a few times: it must be shown the digest once, and never another.
    const std::string shown = "reply HTTP/1.1 200 OK\nbody " + refusal_showing(digest) + "\n";
    const std::string unknown = "reply HTTP/1.1 200 OK\nbody " + refusal_showing("") + "\n";
    bool seen = false;
    for (int attempt = 0; attempt < 6 && !seen; ++attempt) {
      CommandResult asked = run_wine("'" + demo_child_local_path() + "' 'ask-start:" + path + "'");
      seen = asked.output.find(shown) != std::string::npos;
      if (!seen) {
        EXPECT_NE(asked.output.find(unknown), std::string::npos) << asked.output;
      }
    }
    EXPECT_TRUE(seen) << "never shown: " << shown;
  }
}

}  // namespace
}  // namespace bb
