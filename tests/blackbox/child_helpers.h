// Helpers for the black-box tests that launch the demo program through
// "start": the three requests on the child, the "logs" body taken apart into its
// entries, polling waits with generous safety limits, scratch files beside
// the demo program (named to the service by the target's own path form) and,
// for Linux-only checks, a look at the processes in /proc.
//
// A "logs" body is the entries' texts joined by "\n\n" plus a final "\n"
// (each entry is its text and a line feed, and neighbours are separated by
// one more line feed). Captured texts never hold a line feed, so the body
// splits back into its entries without ambiguity.
//
// Used from the test thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"
#include "service_fixture.h"

namespace bb {

// Safety limit for every wait on output of a child.
inline constexpr std::chrono::seconds kOutputLimit{20};

// `text` as a JSON string literal: quotes, backslashes and control
// characters escaped, every other byte as it is.
std::string json_string(std::string_view text);

// POST /start with {"path": path, "arg": arg} as application/json.
HttpResponse start(std::string_view path, std::string_view arg);
// The same with the demo program's path.
HttpResponse start_demo(std::string_view arg);
HttpResponse stop();
HttpResponse logs();

// The digest text that a refusal shows this program for a file it can
// read whose digest text is `digest`. A refusal names a file's digest only
// to a client that could read the file itself. On Linux this program is
// such a client (root in CI; otherwise the files it makes are its own).
// The Windows service under Wine cannot see a Linux process behind a
// connection: to it this program is an unknown client, shown no digest.
std::string shown_to_me(std::string_view digest);

// The refusal body of "start", sent to this program, for a file whose
// digest text is `digest` (as shown_to_me shows it).
std::string refusal(std::string_view digest);
// The refusal body that shows `digest` as it is.
std::string refusal_showing(std::string_view digest);

// What several suites expect of the service: the permitted digest, which
// /ping answers; the reply to a start that launched; the refusal of a file
// this program cannot read (or that is missing).
inline const std::string kDigest = allowed_digest();
inline const std::string kLaunched = canonical(Reply{200, kUtf8Text, ""});
inline const std::string kRefusedUnreadable = refusal("");
// The largest start body the service takes (1 MiB), and what it may hold
// in memory while it is attacked (64 MiB).
inline constexpr std::size_t kStartBodyLimit = 1024 * 1024;
inline constexpr long kResidentLimitKib = 64 * 1024;

// The entries of a "logs" body; nullopt when the body is not of that form.
std::optional<std::vector<std::string>> split_entries(std::string_view body);
// The "logs" body of a buffer holding exactly `entries`.
std::string join_entries(const std::vector<std::string>& entries);

// The entries that follow the last entry equal to `marker`; nullopt when
// there is no such entry.
std::optional<std::vector<std::string>> entries_after(const std::vector<std::string>& entries,
                                                      std::string_view marker);

// A text no other test run uses: "<prefix>-<pid>-<counter>". No commas.
std::string unique_text(std::string_view prefix);

// Polls "logs" until `done` holds for its entries or kOutputLimit has
// passed; returns the last body seen, or the failure to get one.
std::string wait_for_logs(const std::function<bool(const std::vector<std::string>&)>& done);
// Polls until some entry equals `entry`.
std::string wait_for_entry(std::string_view entry);
// Fills the log buffer with 100 lines of `line_bytes` bytes each (a start of
// the tests' child program); true once "logs" shows them all.
bool fill_log_with_long_lines(std::size_t line_bytes);

// A file made beside the demo program for one test and removed with this
// object. local() is its path for the tests, target() for the service.
class ScratchFile {
 public:
  // `extension` is appended to a unique name ("" or e.g. ".exe").
  static ScratchFile with_bytes(std::string_view bytes, std::string_view extension = {});
  // A copy of the demo program under another name, with its extension.
  static ScratchFile copy_of_demo(unsigned mode, std::string_view extra_bytes = {});
  // A FIFO (Linux only).
  static ScratchFile fifo();

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile();

  const std::string& local() const { return local_; }
  const std::string& target() const { return target_; }
  // Why the file could not be made; empty when it was.
  const std::string& error() const { return error_; }

 private:
  explicit ScratchFile(std::string_view extension);

  std::string local_;
  std::string target_;
  std::string error_;
};

// A directory made beside the demo program for one test and removed, with
// everything in it, with this object. Paths inside it by both names.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // `relative` uses "/"; target() turns it into the service's form.
  std::string local(std::string_view relative) const;
  std::string target(std::string_view relative) const;
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  std::string error_;
};

// The demo program's file name extension ("" or ".exe"), and the local path
// of test-impostor, built beside the tests' child program: not the
// permitted program, and it writes "IMPOSTOR" first whenever it runs.
std::string demo_extension();
std::string demo_impostor_local_path();

// The demo program's directory by its target path (for the service), and
// `name` in that directory by its target path.
std::string demo_directory_target();
std::string beside_demo_target(std::string_view name);

// The live processes whose command line contains `text` anywhere: works for
// the Windows build's children too, which Wine runs as Linux processes.
std::vector<int> processes_mentioning(std::string_view text);

// Kills, when it goes, every living process whose command line contains
// `text`: what a test's children left running behind them (their own
// children, which nobody else ends).
class KillAtExit {
 public:
  explicit KillAtExit(std::string text) : text_(std::move(text)) {}
  ~KillAtExit();
  KillAtExit(const KillAtExit&) = delete;
  KillAtExit& operator=(const KillAtExit&) = delete;

 private:
  std::string text_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// Runs `command` with /bin/sh, capturing standard output.
CommandResult run(const std::string& command);

// Runs `wine COMMAND` with /bin/sh, standard input from /dev/null,
// capturing standard output without carriage returns; COMMAND says where
// standard error goes. Wine starts every program through its start.exe,
// which now and then, under load, fails to create the program's process at
// all ("ShellExecuteEx failed: Internal error." on standard output): the
// program never ran, which says nothing about the service, so it is run
// again, a few times.
CommandResult run_wine(const std::string& command);

// Linux, in a child forked by a test that does not exec: closes every
// descriptor above standard error except `keep_a` and `keep_b` (-1 for
// none). A fork keeps close-on-exec descriptors too, so without this a child
// would hold the pipes and sockets of the test's other children: two
// attackers forked side by side would each hold the other's release pipe
// open, and each wait forever for it to read as ended. System calls only.
void keep_only_descriptors(int keep_a, int keep_b = -1);

// Linux: one request on a connection of its own, made by a process of
// another account: a child of the test that takes `uid` and `gid` (and no
// supplementary groups) before it connects. The child's pid and the
// reply's status line and body (the request should ask for the connection
// to close: the reply is read to its end), or why there is none.
struct ForeignReply {
  int pid = -1;
  std::string status_line;
  std::string body;
  std::string error;
};
// With `linger_ms`, the child keeps its connection that long after the
// reply before it ends: a client still there when the events its request
// caused are written, so that they can name its process.
ForeignReply round_trip_as(unsigned uid, unsigned gid, std::string_view request_bytes,
                           int linger_ms = 0);

// An event's text as the service writes it when it found no process of the
// client that asked, "; asked by root (uid 0)" for "; asked by root (uid 0,
// pid 42)": the service looks for the process off every path that answers
// the client, so a client that closes its connection at once may be gone by
// then.
std::string without_client_pid(std::string_view event_text);

// Linux: connections held by a process of another account, as an attacker
// would: a child of the test that takes `uid` and `gid` (and no
// supplementary groups), opens `count` connections to the service one after
// another, sends `opening` on each (nothing when empty) and keeps them open
// until this object goes. Once all are opened it waits `settle_ms` and
// counts those the service has not closed (end of input or reset); a reply
// the service sent does not count as a close. With `owners` above 1, the
// child keeps root's ids instead and makes its i-th socket with uid + i %
// owners as its owner, as a process of a user namespace that maps that
// many uids (a person's subordinate uids) can.
class ForeignConnections {
 public:
  ForeignConnections(unsigned uid, unsigned gid, int count, std::string_view opening, int settle_ms,
                     unsigned owners = 1);
  ~ForeignConnections();  // the child closes them all and ends
  ForeignConnections(const ForeignConnections&) = delete;
  ForeignConnections& operator=(const ForeignConnections&) = delete;

  // Why the connections could not be opened; empty when they were.
  const std::string& error() const { return error_; }
  int opened() const { return opened_; }
  int still_open() const { return still_open_; }

 private:
  int pid_ = -1;
  int release_ = -1;  // closing it lets the child go
  std::string error_;
  int opened_ = 0;
  int still_open_ = 0;
};

// Linux: requests sent as fast as the service answers them, one after
// another on one keep-alive connection, by a child of the test that takes
// `uid` and `gid` as above: `request_bytes` `count` times, or until
// `limit_seconds` have passed. started() returns once the first reply
// has come; finish() waits for the end and gives the number of replies.
class ForeignFlood {
 public:
  ForeignFlood(unsigned uid, unsigned gid, std::string_view request_bytes, int count,
               int limit_seconds);
  ~ForeignFlood();
  ForeignFlood(const ForeignFlood&) = delete;
  ForeignFlood& operator=(const ForeignFlood&) = delete;

  // False when the child could not take the account, connect or get a reply.
  bool started();
  // The replies received; -1 when the child failed.
  int finish();

 private:
  int pid_ = -1;
  int report_ = -1;  // the child writes a byte at its first reply, then the count
};

// Linux: the user database's name for `uid`; empty when it has none.
std::string user_name(unsigned uid);

// Linux: the pids of living processes whose command line is exactly
// [any, arg]; and whether `pid` names a living process (not a zombie).
std::vector<int> processes_with_argument(std::string_view arg);
bool process_alive(int pid);
// Linux: /proc/<pid>/... helpers.
std::string process_command_line(int pid);  // NUL-separated, as in /proc
int parent_of(int pid);                     // -1 when unknown
std::vector<int> open_descriptors(int pid);
std::string descriptor_target(int pid, int fd);  // the /proc/<pid>/fd/<fd> link

// Every search of the processes here looks only at the test's own group:
// the processes in its network namespace, where the groups of tests that
// run side by side each have one of their own (tests/port-group.sh).
//
// Linux: the service under test, the one process whose command line is
// exactly QZ_SERVICE_BINARY; -1 when there is none or several.
int service_pid();
// The service's process on either build: service_pid() on Linux; for the
// Windows build the Linux process in which Wine runs the .exe. -1 when there
// is none or several.
int service_process();
// The threads of `pid` (its entries in /proc/<pid>/task); under Wine those
// of a Windows process are Linux threads too. -1 when they cannot be read.
long thread_count(int pid);
// Linux: a size field of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB; -1
// when it cannot be read.
long status_kib(int pid, std::string_view field);
// Reads `read` every 100 ms until it has given the same value for a second,
// for at most 10 s; the last value. For a count of the service's that may
// still be moving while it works through what it was sent.
long steady_value(const std::function<long()>& read);
// Linux: starts the peak resident size (VmHWM) of `pid` afresh from now.
bool reset_peak_resident(int pid);
// Linux: whether `pid` runs under AddressSanitizer or ThreadSanitizer,
// whose runtimes keep freed memory aside: its resident size then says
// nothing of what the service holds.
bool runs_under_sanitizer(int pid);

}  // namespace bb
