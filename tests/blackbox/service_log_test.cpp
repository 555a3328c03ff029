// The service's own log, where administrators look: one event per launch,
// refused start, launch error, stop and end of capture, written through the
// system's log (Linux: priority-prefixed lines on the service's standard
// error, which the fixture's qz-supervise keeps, with its own output, in
// QZ_BLACKBOX_STATE/service.log; Windows: the Event Log, seen through
// Wine's trace of ReportEventW in QZ_WINE_LOG). Neither text a client chose
// nor what a child writes can forge, overwrite or garble an event, and a
// flood of requests does not flood the log. The events that a request
// causes name the client's account and process: this test program's own
// (root's, in CI) and that of a client of another account. (The journal,
// where the events are entries with fields: ServiceHostTest.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;

struct Event {
  char severity;  // 'E'rror, 'W'arning, 'I'nformation
  std::string text;
  // Windows: the Event Log's event ID, as logged (what an expected event
  // must have; 0 when not looked at). The journal's MESSAGE_ID: see
  // ServiceHostTest.
  std::uint32_t id = 0;
  bool operator==(const Event& other) const {
    return severity == other.severity && text == other.text;
  }
};

void PrintTo(const Event& event, std::ostream* out) {
  *out << event.severity << " " << event.text;
  if (event.id != 0) *out << " (event " << event.id << ")";
}

// Wine's debugstr form of a wide string, back to its text: \n, \r, \t and
// \\ for themselves, other characters outside printable ASCII as \XXXX
// (their UTF-16 code unit in hex; the tests use none beyond the BMP).
std::string unescape_wine(std::string_view quoted) {
  std::string text;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      text += quoted[i];
      continue;
    }
    const std::string_view hex = quoted.substr(i + 1, 4);
    unsigned code = 0;
    if (hex.size() == 4 && std::all_of(hex.begin(), hex.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        })) {
      code = static_cast<unsigned>(std::stoul(std::string(hex), nullptr, 16));
      if (code < 0x80) {
        text += static_cast<char>(code);
      } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
      }
      i += 4;
      continue;
    }
    char next = quoted[++i];
    text += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
  }
  return text;
}

// Every event the service has logged so far, in order, as written.
std::vector<Event> logged_events_as_written() {
  std::vector<Event> events;
  if (target_is_windows()) {
    // Wine traces each string of a ReportEventW call on a line of its own;
    // with the session's notes of advapi's stubs on (tests/wine/wine-env.sh)
    // the call is announced first, by a line that gives the event ID and
    // how many strings follow, on the same thread. The first string is the
    // event's whole text, the rest its parts.
    struct Call {
      std::uint32_t id = 0;
      unsigned left = 0;
      bool first = true;
    };
    std::map<std::string, Call> calls;  // by Wine's thread id
    std::istringstream log(read_file(env_text("QZ_WINE_LOG")));
    for (std::string line; std::getline(log, line);) {
      const std::string thread = line.substr(0, line.find(':'));
      static constexpr std::string_view kNote = ":fixme:advapi:ReportEventW (";
      if (std::size_t note = line.find(kNote); note != std::string::npos) {
        // (handle,type,category,id,sid,strings,data size,strings,data)
        std::vector<std::string> arguments;
        std::istringstream list(line.substr(note + kNote.size()));
        for (std::string argument; std::getline(list, argument, ',');)
          arguments.push_back(argument);
        if (arguments.size() < 6) continue;
        calls[thread] = {static_cast<std::uint32_t>(std::stoul(arguments[3], nullptr, 16)),
                         static_cast<unsigned>(std::stoul(arguments[5], nullptr, 16)), true};
        continue;
      }
      static constexpr std::string_view kCall = ":eventlog:ReportEventW L\"";
      std::size_t call = line.find(kCall);
      if (call == std::string::npos || line.back() != '"') continue;
      std::uint32_t id = 0;
      if (auto open = calls.find(thread); open != calls.end() && open->second.left > 0) {
        const bool first = open->second.first;
        id = open->second.id;
        open->second.first = false;
        if (--open->second.left == 0) calls.erase(open);
        if (!first) continue;  // one of the event's parts
      }
      std::string_view channel = std::string_view(line).substr(0, call);
      char severity = channel.ends_with("err") ? 'E' : channel.ends_with("warn") ? 'W' : 'I';
      std::size_t start = call + kCall.size();
      events.push_back(
          {severity, unescape_wine(std::string_view(line).substr(start, line.size() - 1 - start)),
           id});
    }
    return events;
  }
  std::istringstream log(read_file(env_text("QZ_BLACKBOX_STATE") + "/service.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.size() < 3 || line[0] != '<' || line[2] != '>') continue;
    char severity = line[1] == '3' ? 'E' : line[1] == '4' ? 'W' : 'I';
    events.push_back({severity, line.substr(3)});
  }
  return events;
}

// How the events name a client (the account's name, the uid and the pid
// on Linux): this test program, or the client of another account.
std::string asked_by(unsigned uid, int pid) {
  const std::string name = user_name(uid);
  const std::string id = "uid " + std::to_string(uid);
  return "; asked by " + (name.empty() ? id + " (" : name + " (" + id + ", ") + "pid " +
         std::to_string(pid) + ")";
}

// The requests this program makes itself: on Linux its own account and
// process; the Windows service under Wine cannot see a Linux process behind
// a connection, so its events name an unknown client and the connection's
// number (written as N by logged_events).
std::string asked_by_me() {
  if (target_is_windows()) return "; asked by an unknown client (connection N)";
  return asked_by(::getuid(), ::getpid());
}

// Every event the service has logged so far, in order, the number of an
// unknown client's connection written as N.
std::vector<Event> logged_events() {
  std::vector<Event> events = logged_events_as_written();
  static const std::regex kConnection(R"(\(connection [0-9]+\)$)");
  for (Event& event : events) {
    event.text = std::regex_replace(event.text, kConnection, "(connection N)");
  }
  return events;
}

// The events after the last one whose text is `marker`; polls until
// `done` holds for them, within a safety limit.
std::vector<Event> events_after(const std::string& marker,
                                const std::function<bool(const std::vector<Event>&)>& done) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<Event> events = logged_events();
    auto found = std::find_if(events.rbegin(), events.rend(), [&](const Event& event) {
      return event.text == marker || event.text == without_client_pid(marker);
    });
    std::vector<Event> after;
    if (found != events.rend()) after.assign(found.base(), events.end());
    if (done(after) || Clock::now() > deadline) return after;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The event of a start refused to this program, or to the client that
// `asked` names.
std::string refused_event(const std::string& path, const std::string& digest,
                          const std::string& asked = asked_by_me()) {
  const std::string shown = asked == asked_by_me() ? shown_to_me(digest) : digest;
  return "refused to start " + path + ": its SHA-256 is " +
         (shown.empty() ? "unknown (not a readable file)" : shown) +
         ", the permitted program's is " + allowed_digest() + asked;
}

// A refused start whose event marks a place in the log.
std::string mark() {
  const std::string path = beside_demo_target(unique_text("qz-blackbox-no-such-file"));
  start(path, "");
  return refused_event(path, "");
}

// How the count of left-out events names an account: as the events name
// it, without the process; clients the service cannot tell apart share one
// count.
std::string account_of(unsigned uid) {
  const std::string name = user_name(uid);
  const std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : name + " (" + id + ")";
}
std::string asked_by_me_account() {
  return target_is_windows() ? "clients whose account is unknown" : account_of(::getuid());
}

// `text` when it is the count of left-out events of `whose`; "" otherwise.
std::string left_out_event(const std::string& text, const std::string& whose) {
  static const std::regex kCount("[1-9][0-9]* events of (.*) left out: more than 20 a second");
  std::smatch match;
  return std::regex_match(text, match, kCount) && match[1] == whose ? text : std::string();
}

// Whether `events` holds `expected`, or the same event as written when the
// client that asked was gone before the service found its process
// (without_client_pid). The service never names a wrong process: a pid,
// when there is one, must be the one expected.
bool has_event(const std::vector<Event>& events, const Event& expected) {
  return std::any_of(events.begin(), events.end(), [&](const Event& event) {
    return event.severity == expected.severity &&
           (event.text == expected.text || event.text == without_client_pid(expected.text)) &&
           (!target_is_windows() || expected.id == 0 || event.id == expected.id);
  });
}

class ServiceLogTest : public ServiceTest {
 protected:
  // Each test starts with the whole of the log's budget for a second (20
  // events): the tests before it may have used it up, and the events of
  // a test that the throttle left out would not be there to find.
  void SetUp() override {
    ServiceTest::SetUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
};

TEST_F(ServiceLogTest, LaunchesRefusalsLaunchErrorsStopsAndTheEndOfCaptureAreLogged) {
  const std::string opening = mark();
  ScratchFile other = ScratchFile::with_bytes("abc");
  ASSERT_EQ(other.error(), "");
  EXPECT_EQ(start(other.target(), "").status, 200);
  const std::string marker = unique_text("logged");
  ASSERT_EQ(start_demo("err:" + marker + ",sleep:60").body, "");
  wait_for_entry(marker);
  // The child's id as the service's system knows it (under Wine a Windows
  // process id, not the Linux one), from the launch event.
  const std::string launched = "launched " + demo_child_path() + ", pid ";
  std::vector<Event> so_far = events_after(opening, [&](const std::vector<Event>& events) {
    return std::any_of(events.begin(), events.end(),
                       [&](const Event& event) { return event.text.starts_with(launched); });
  });
  auto launch = std::find_if(so_far.begin(), so_far.end(),
                             [&](const Event& event) { return event.text.starts_with(launched); });
  ASSERT_NE(launch, so_far.end()) << testing::PrintToString(so_far);
  const std::string child =
      launch->text.substr(launched.size(), launch->text.find(';') - launched.size());
  ASSERT_FALSE(child.empty());
  ASSERT_EQ(child.find_first_not_of("0123456789"), std::string::npos) << launch->text;
  // Under Wine, with the event ID each kind has for good.
  std::vector<Event> expected = {
      {'W',
       refused_event(other.target(),
                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
       300},
      {'I', launched + child + asked_by_me(), 200},
      {'I', "stopped the child, pid " + child + asked_by_me(), 202},
      {'I', "capture of the standard error of pid " + child + " ended: end of data", 203},
  };
  ScratchFile not_executable = ScratchFile::copy_of_demo(0644);
  if (!target_is_windows()) {
    // Linux: a file that passes the check but may not be executed.
    ASSERT_EQ(not_executable.error(), "");
    EXPECT_EQ(start(not_executable.target(), "").body, "Permission denied (os error 13)");
    expected.push_back({'E',
                        "could not launch " + not_executable.target() +
                            ": Permission denied (os error 13)" + asked_by_me(),
                        201});
  } else {
    EXPECT_EQ(stop().body, "");
  }

  std::vector<Event> logged = events_after(opening, [&](const std::vector<Event>& events) {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const Event& event) { return has_event(events, event); });
  });
  // Each expected event is there; other tests' events may come between.
  for (const Event& event : expected) {
    EXPECT_TRUE(has_event(logged, event))
        << "not logged: " << testing::PrintToString(event) << "\nlogged after the opening mark:\n"
        << testing::PrintToString(logged);
  }
}

// Who asked: a launch by this program, then a refused start and a stop by
// a client of another account (Linux: a child of the test that has taken
// the account "nobody", uid 65534), each named with its account and
// process. The other account's client keeps its connection a while after
// each reply, so the service finds its process for certain. Under Wine
// the client is a Windows program (the tests' child program, run by hand),
// which the service's system can see: its pid and account as it reports
// them itself.
TEST_F(ServiceLogTest, EventsNameTheAccountAndProcessOfTheClientThatAsked) {
  const std::string opening = mark();
  const std::string path = beside_demo_target(unique_text("qz-blackbox-other-account"));
  std::vector<Event> expected;
  // This program's own requests close their connections at once.
  std::vector<Event> mine;
  if (target_is_windows()) {
    // Wine keeps a socket in its server, which also connects it, until the
    // client process first uses it itself; a lookup made at the accept
    // before that finds no process, and the client is an unknown one (real
    // Windows knows the owner of every connection). So the client asks a
    // few times: the service must name it once, and never anyone else.
    constexpr int kAttempts = 6;
    bool named = false;
    int unnamed = 0;
    for (int attempt = 0; attempt < kAttempts && !named; ++attempt) {
      const std::string asked_path = beside_demo_target(unique_text("qz-blackbox-other-account"));
      CommandResult asked = run_wine("'" + demo_child_local_path() + "' 'ask-start:" + asked_path +
                                     "' 2>>'" + env_text("QZ_WINE_LOG") + "'");
      std::istringstream lines(asked.output);
      std::string pid, account, sid, reply;
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("pid ")) pid = line.substr(4);
        if (line.starts_with("account ")) account = line.substr(8);
        if (line.starts_with("sid ")) sid = line.substr(4);
        if (line.starts_with("reply ")) reply = line.substr(6);
      }
      ASSERT_EQ(reply, "HTTP/1.1 200 OK") << asked.output;
      ASSERT_FALSE(pid.empty() || account.empty() || sid.empty()) << asked.output;
      const Event by_name{
          'W', refused_event(asked_path, "",
                             "; asked by " + account + " (" + sid + ", pid " + pid + ")")};
      const Event by_nobody{
          'W', refused_event(asked_path, "", "; asked by an unknown client (connection N)")};
      const std::vector<Event> logged = events_after(opening, [&](const std::vector<Event>& e) {
        return has_event(e, by_name) || has_event(e, by_nobody);
      });
      named = has_event(logged, by_name);
      if (!named) {
        EXPECT_TRUE(has_event(logged, by_nobody)) << "named as someone else:\n"
                                                  << testing::PrintToString(logged);
        ++unnamed;
      }
    }
    EXPECT_TRUE(named) << "the client was never named in " << kAttempts << " attempts";
    std::printf("named after %d unknown\n", unnamed);
    return;
  } else {
    ASSERT_EQ(start_demo("sleep:60").body, "");
    const std::string launched = "launched " + demo_child_path() + ", pid ";
    std::vector<Event> so_far = events_after(opening, [&](const std::vector<Event>& events) {
      return !events.empty() && events.back().text.starts_with(launched);
    });
    ASSERT_FALSE(so_far.empty());
    const std::string child =
        so_far.back().text.substr(launched.size(), so_far.back().text.find(';') - launched.size());
    constexpr unsigned kNobody = 65534;
    constexpr int kLingerMs = 1500;
    const std::string start_body = "{\"path\":" + json_string(path) + ",\"arg\":\"\"}";
    ForeignReply refused =
        round_trip_as(kNobody, kNobody,
                      request("POST", "/start",
                              {"Content-Type: application/json", "Connection: close"}, start_body),
                      kLingerMs);
    ASSERT_EQ(refused.error, "");
    EXPECT_EQ(refused.status_line, "HTTP/1.1 200 OK");
    ForeignReply stopped =
        round_trip_as(kNobody, kNobody, request("POST", "/stop", {"Connection: close"}), kLingerMs);
    ASSERT_EQ(stopped.error, "");
    EXPECT_EQ(stopped.status_line, "HTTP/1.1 200 OK");
    mine = {{'I', launched + child + asked_by_me()}};
    expected = {
        {'W', refused_event(path, "", asked_by(kNobody, refused.pid))},
        {'I', "stopped the child, pid " + child + asked_by(kNobody, stopped.pid)},
    };
  }
  const auto all_there = [&](const std::vector<Event>& events) {
    return std::all_of(expected.begin(), expected.end(),
                       [&](const Event& event) {
                         return std::find(events.begin(), events.end(), event) != events.end();
                       }) &&
           std::all_of(mine.begin(), mine.end(),
                       [&](const Event& event) { return has_event(events, event); });
  };
  std::vector<Event> logged = events_after(opening, all_there);
  for (const Event& event : expected) {
    EXPECT_NE(std::find(logged.begin(), logged.end(), event), logged.end())
        << "not logged: " << testing::PrintToString(event) << "\nlogged after the opening mark:\n"
        << testing::PrintToString(logged);
  }
  for (const Event& event : mine) {
    EXPECT_TRUE(has_event(logged, event))
        << "not logged: " << testing::PrintToString(event) << "\nlogged after the opening mark:\n"
        << testing::PrintToString(logged);
  }
}

// Line breaks, terminal controls, the Unicode line separators and C1
// controls would start a line of the path's own; the bidirectional
// controls would make the rest of the line read in another order.
TEST_F(ServiceLogTest, AClientsPathCannotForgeLogLines) {
  struct Case {
    std::string path;
    std::string logged;
  };
  const Case cases[] = {
      {"/qz-blackbox\n<3>forged\r\\x", "/qz-blackbox\\n<3>forged\\r\\x"},
      {"/qz-blackbox\x1b[2K\r<3>forged", "/qz-blackbox\\x1b[2K\\r<3>forged"},
      {"/qz-blackbox\u2028<3>forged\u2029<3>forged",
       "/qz-blackbox\\u2028<3>forged\\u2029<3>forged"},
      {"/qz-blackbox\u0085<3>forged\u009b2K", "/qz-blackbox\\u0085<3>forged\\u009b2K"},
      {"/qz-blackbox-\u202eexe.\u202a\u202b\u202c\u202d",
       "/qz-blackbox-\\u202eexe.\\u202a\\u202b\\u202c\\u202d"},
      {"/qz-blackbox-\u2066\u2067\u2068\u2069\u061c\u200e\u200f",
       "/qz-blackbox-\\u2066\\u2067\\u2068\\u2069\\u061c\\u200e\\u200f"},
      // Neighbours of the escaped characters stay as they are.
      {"/qz-blackbox-\u2027\u202f\u00a0", "/qz-blackbox-\u2027\u202f\u00a0"},
  };
  const std::string opening = mark();
  std::vector<Event> expected;
  for (const Case& c : cases) {
    start(c.path, "");
    expected.push_back({'W', refused_event(c.logged, "")});
  }
  std::vector<Event> logged = events_after(
      opening, [&](const std::vector<Event>& events) { return events.size() >= expected.size(); });
  ASSERT_EQ(logged.size(), expected.size()) << testing::PrintToString(logged);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(has_event({logged[i]}, expected[i])) << testing::PrintToString(logged[i]);
  }
  for (const Event& event : logged_events()) EXPECT_NE(event.text, "forged");
}

// A child's standard output is the service's own (under qz-supervise a pipe
// of the supervisor's, under systemd the journal stream): a forged event
// line, one that would wipe the line before it on a terminal, and the start
// of one that the service's next event would complete.
TEST_F(ServiceLogTest, NothingAChildWritesCanPassForAnEvent) {
  const std::string forged = "<3>could not launch /usr/sbin/child-forged: x";
  const std::string opening = mark();
  const std::string marker = unique_text("written");
  ASSERT_EQ(start_demo("out:" + forged + ",out:\r\x1b[2K" + forged + ",outnolf:" + forged +
                       " ,err:" + marker + ",sleep:60")
                .body,
            "");
  // Standard error comes last: the output has been written by now.
  wait_for_entry(marker);
  const std::string closing = mark();
  EXPECT_EQ(stop().body, "");
  std::vector<Event> logged = events_after(opening, [&](const std::vector<Event>& events) {
    return has_event(events, {'W', closing});
  });
  EXPECT_TRUE(has_event(logged, {'W', closing}))
      << "the event after the child's partial line is not intact: "
      << testing::PrintToString(logged);
  for (const Event& event : logged_events()) {
    EXPECT_EQ(event.text.find("child-forged"), std::string::npos) << event.severity << event.text;
  }
  if (target_is_windows()) return;
  // Still there for a reader, marked and escaped.
  const std::string marked[] = {
      "qz-supervise: stdout: " + forged + "\n",
      "qz-supervise: stdout: \\r\\x1b[2K" + forged + "\n",
  };
  const std::string log = read_file(env_text("QZ_BLACKBOX_STATE") + "/service.log");
  for (const std::string& line : marked) {
    EXPECT_NE(log.find("\n" + line), std::string::npos) << "no line " << line << "in:\n" << log;
  }
}

TEST_F(ServiceLogTest, AFloodOfRequestsDoesNotFloodTheLog) {
  const std::string opening = mark();
  const std::string flood_path = beside_demo_target(unique_text("qz-blackbox-flood"));
  const std::string flood_event = refused_event(flood_path, "");
  constexpr int kFlood = 300;
  const Clock::time_point began = Clock::now();
  for (int i = 0; i < kFlood; ++i) start(flood_path, "");
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // The window has passed: the next event is written, after the count of
  // those that were left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string closing = mark();

  std::vector<Event> logged = events_after(opening, [&](const std::vector<Event>& events) {
    return !events.empty() && has_event({events.back()}, {'W', closing});
  });
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(has_event({logged.back()}, {'W', closing})) << logged.back().text;
  int written = 0;
  long left_out = 0;
  for (const Event& event : logged) {
    if (has_event({event}, {'W', flood_event})) ++written;
    if (event.severity == 'W' && event.text == left_out_event(event.text, asked_by_me_account())) {
      left_out += std::atol(event.text.c_str());
    }
  }
  EXPECT_LE(written, 20 * (static_cast<int>(seconds) + 2)) << "in " << seconds << " s";
  EXPECT_GT(left_out, 0);
  EXPECT_EQ(written + left_out, kFlood) << "every event is either written or counted";
}

// Another account floods the log with refused starts (2,000 as fast as the
// service answers, on Linux from uid 65534), and while it does, the test
// launches and stops: its launch and stop are logged all the same, and the
// attacker's events are cut to its own budget (20 a second, the rest
// counted under its name). Under Wine every client of the test is of an
// account the Windows service cannot see; they share one budget, and the
// launch and stop are logged through the flood of their own budget.
TEST_F(ServiceLogTest, AFloodByAnotherAccountLeavesOutNoLaunchOrStop) {
  constexpr unsigned kNobody = 65534;
  constexpr int kFlood = 2000;
  const std::string opening = mark();
  const std::string flood_path = beside_demo_target(unique_text("qz-blackbox-flood"));
  const std::string flood_request =
      request("POST", "/start", {"Content-Type: application/json"},
              "{\"path\":" + json_string(flood_path) + ",\"arg\":\"\"}");
  const Clock::time_point began = Clock::now();
  ForeignFlood flood(kNobody, kNobody, flood_request, kFlood, 30);
  ASSERT_TRUE(flood.started());
  // Well into the flood: the budget of the second is used up (2,000
  // refusals take longer than that).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string marker = unique_text("through-the-flood");
  EXPECT_EQ(start_demo("err:" + marker + ",sleep:60").body, "");
  wait_for_entry(marker);
  EXPECT_EQ(stop().body, "");
  const int answered = flood.finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // All of them, unless the safety limit cut the flood short (Wine is slow).
  EXPECT_GT(answered, kFlood / 4) << "in " << seconds << " s";
  // The attacker's count is written before its next event, after the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string attacker_mark = beside_demo_target(unique_text("qz-blackbox-flood-end"));
  ASSERT_EQ(round_trip_as(
                kNobody, kNobody,
                request("POST", "/start", {"Content-Type: application/json", "Connection: close"},
                        "{\"path\":" + json_string(attacker_mark) + ",\"arg\":\"\"}"))
                .error,
            "");
  const std::string closing = mark();

  std::vector<Event> logged = events_after(opening, [&](const std::vector<Event>& events) {
    return !events.empty() && has_event({events.back()}, {'W', closing});
  });
  ASSERT_FALSE(logged.empty());
  const std::string launched = "launched " + demo_child_path() + ", pid ";
  auto launch = std::find_if(logged.begin(), logged.end(), [&](const Event& event) {
    return event.text.starts_with(launched) &&
           (event.text.ends_with(asked_by_me()) ||
            event.text.ends_with(without_client_pid(asked_by_me())));
  });
  ASSERT_NE(launch, logged.end()) << "the launch was left out:\n" << testing::PrintToString(logged);
  const std::string child =
      launch->text.substr(launched.size(), launch->text.find(';') - launched.size());
  const Event stopped{'I', "stopped the child, pid " + child + asked_by_me()};
  EXPECT_TRUE(has_event(logged, stopped)) << "the stop was left out:\n"
                                          << testing::PrintToString(logged);

  // The attacker's refusals: at most its budget, the rest counted as its own.
  const std::string attacker = target_is_windows() ? asked_by_me_account() : account_of(kNobody);
  int written = 0;
  long left_out = 0;
  for (const Event& event : logged) {
    if (event.text.starts_with("refused to start " + flood_path + ":")) ++written;
    if (event.severity == 'W' && !left_out_event(event.text, attacker).empty()) {
      left_out += std::atol(event.text.c_str());
    }
  }
  EXPECT_LE(written, 20 * (static_cast<int>(seconds) + 2)) << "in " << seconds << " s";
  EXPECT_GE(written + left_out, answered) << "every event is either written or counted";
}

}  // namespace
}  // namespace bb
