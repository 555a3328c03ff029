// Time and room per connection: a request head must be complete within
// 30 s of its first byte, an idle connection (HTTP/1 or HTTP/2) is closed
// after 60 s without a request, a response must be written within 60 s
// whatever else its client sends, and neither thousands of idle
// connections nor a hundred slow heads keep a new client waiting.
//
// The suite's own test service runs those clocks QZ_TEST_SERVICE_CLOCK_DIVISOR
// times faster (tests/CMakeLists.txt sets it for the Linux build; unset, as
// under Wine, the clocks are the shipped ones and the first two tests take
// a little over a minute each).
// Every bound here is the shipped one divided the same way, so the ratios
// between them are those of the shipped service; the shipped values
// themselves are a unit test's (server_settings_test.cpp). The sanitizer
// builds leave the suite out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "h2_client.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The shipped clock `shipped` on the service under test: divided by
// QZ_TEST_SERVICE_CLOCK_DIVISOR when the service was started with it.
Clock::duration service_clock(seconds shipped) {
  const std::string text = env_text("QZ_TEST_SERVICE_CLOCK_DIVISOR");
  const long divisor = text.empty() ? 1 : std::strtol(text.c_str(), nullptr, 10);
  EXPECT_GE(divisor, 1) << "QZ_TEST_SERVICE_CLOCK_DIVISOR=" << text;
  return std::chrono::duration_cast<Clock::duration>(shipped) / std::max(divisor, 1L);
}

// `shipped` seconds of the shipped clock on the service's, for the test's
// own bounds and pauses, which keep their ratio to the service's clocks.
Clock::duration on_service_clock(double shipped) {
  return std::chrono::duration_cast<Clock::duration>(service_clock(seconds(1)) * shipped);
}

int whole_milliseconds(Clock::duration duration) {
  return static_cast<int>(std::chrono::duration_cast<milliseconds>(duration).count());
}

double in_seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

class ConnectionTimeTest : public ServiceTest {};

TEST_F(ConnectionTimeTest, SlowHeadsAndIdleConnectionsAreClosedInTime) {
  Connection silent;      // connects and never sends a byte
  Connection slow_head;   // a head that never ends, one line at a time
  Connection kept_alive;  // one request, then nothing
  Connection http2;       // the preface and settings, then no stream
  for (Connection* c : {&silent, &slow_head, &kept_alive, &http2}) ASSERT_TRUE(c->connected());
  const Clock::time_point began = Clock::now();
  ASSERT_TRUE(slow_head.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(kept_alive.send(request("GET", "/ping")));
  EXPECT_EQ(kept_alive.read_response().status, 200);
  ASSERT_TRUE(http2.send(h2::preface()));

  // Until the head limit (30 s shipped) after its first byte the slow head
  // is kept, then closed, however steadily its lines come (one every 2 s
  // shipped).
  const Clock::duration head_limit = service_clock(seconds(30));
  const Clock::duration idle_limit = service_clock(seconds(60));
  bool slow_head_closed = false;
  int lines = 0;
  while (Clock::now() - began < on_service_clock(40) && !slow_head_closed) {
    slow_head_closed = slow_head.closed_within(0) || !slow_head.send("X-Slow: line\r\n");
    ++lines;
    if (!slow_head_closed) std::this_thread::sleep_for(on_service_clock(2));
  }
  const auto slow_head_time = Clock::now() - began;
  EXPECT_TRUE(slow_head_closed) << "the head was still read after " << lines << " lines";
  EXPECT_GE(slow_head_time, on_service_clock(28))
      << "the head was cut before its " << in_seconds(head_limit) << " s";
  EXPECT_FALSE(silent.closed_within(0))
      << "an idle connection was closed before its " << in_seconds(idle_limit) << " s";
  EXPECT_FALSE(kept_alive.closed_within(0))
      << "an idle connection was closed before its " << in_seconds(idle_limit) << " s";

  // The idle limit (60 s shipped) without a request: the idle ones go,
  // HTTP/2 included.
  for (Connection* c : {&silent, &kept_alive, &http2}) {
    const auto left = on_service_clock(75) - (Clock::now() - began);
    EXPECT_TRUE(c->closed_within(whole_milliseconds(left)))
        << "still open after " << in_seconds(on_service_clock(75)) << " s";
  }
  EXPECT_GE(Clock::now() - began, on_service_clock(58));
}

TEST_F(ConnectionTimeTest, HttpTwoResponsesNotTakenAreCutAtTheWriteLimitWhateverTheClientSends) {
  // "logs" replies of 6.4 MB on streams whose window the client keeps at 0,
  // while it sends a PING, a WINDOW_UPDATE for the connection and a SETTINGS
  // every 5 s (shipped clock): traffic that must not keep the replies (and
  // the log they hold) in the service past the write limit (60 s shipped).
  using namespace h2;
  ASSERT_TRUE(fill_log_with_long_lines(65536));
  const int service = target_is_windows() ? -1 : service_pid();
  const long baseline = service > 0 ? status_kib(service, "VmRSS") : -1;
  Client client;
  ASSERT_TRUE(client.connected());
  std::vector<std::uint32_t> ids;
  std::string requests = zero_stream_window();
  for (std::uint32_t id = 1; id <= 19; id += 2) {
    ids.push_back(id);
    requests += headers(id, request_fields("GET", "/logs"), true);
  }
  ASSERT_TRUE(client.send(requests));
  const Clock::time_point began = Clock::now();
  const auto all = [&](auto holds) { return std::all_of(ids.begin(), ids.end(), holds); };
  while (!all([&](auto id) { return client.stream(id).status != 0; }) && client.read_frame()) {
  }
  ASSERT_TRUE(all([&](auto id) { return client.stream(id).status == 200; }));

  const std::string keep_busy = frame(kPing, 0, 0, "12345678") +
                                frame(kWindowUpdate, 0, 0, std::string("\0\0\0\x01", 4)) +
                                frame(kSettings, 0, 0, "");
  Clock::time_point next_busy = Clock::now();
  bool ended = false;
  while (!ended && !all([&](auto id) { return client.stream(id).done(); }) &&
         Clock::now() - began < on_service_clock(80)) {
    if (Clock::now() >= next_busy) {
      ASSERT_TRUE(client.send(keep_busy)) << "the connection ended";
      next_busy += on_service_clock(5);
    }
    if (client.connection().readable(500)) ended = !client.read_frame();
  }
  const auto cut_after = Clock::now() - began;
  std::printf("[   INFO   ] replies cut after %.1f s, the write limit is %.1f s\n",
              in_seconds(cut_after), in_seconds(service_clock(seconds(60))));
  ASSERT_FALSE(ended) << "the connection ended instead of its late streams";
  for (std::uint32_t id : ids) {
    EXPECT_EQ(client.stream(id).reset, kCancel) << "stream " << id;
    EXPECT_EQ(client.stream(id).body, "") << "stream " << id;
  }
  EXPECT_GE(cut_after, on_service_clock(58)) << "cut before the write limit";
  EXPECT_LE(cut_after, on_service_clock(75));

  // The connection goes on, and what the replies held is let go (Linux).
  const std::uint32_t next = ids.back() + 2;
  ASSERT_TRUE(client.send(frame(kSettings, 0, 0, std::string("\x00\x04\x00\x00\xff\xff", 6)) +
                          headers(next, request_fields("GET", "/ping"), true)));
  ASSERT_TRUE(client.read_until_done({next}));
  EXPECT_EQ(client.stream(next).body, allowed_digest());
  EXPECT_EQ(client.goaway_error(), std::nullopt);
  if (baseline > 0) {
    const long now = status_kib(service, "VmRSS");
    std::printf("[   INFO   ] resident before %.1f MiB, after the cut %.1f MiB\n",
                static_cast<double>(baseline) / 1024, static_cast<double>(now) / 1024);
    EXPECT_LE(now, baseline + 16 * 1024);
  }
}

TEST_F(ConnectionTimeTest, ThousandsOfIdleAndSlowConnectionsDoNotKeepANewClientWaiting) {
  // Enough descriptors on this side for all of them.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const int idle_count = target_is_windows() ? 500 : 2000;
  std::vector<std::unique_ptr<Connection>> held;
  const Clock::time_point first = Clock::now();
  for (int i = 0; i < idle_count; ++i) {
    held.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(held.back()->connected()) << i << ": " << held.back()->connect_error();
  }
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<Connection>());
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"));
  }
  // Every connection's owner is looked up before it is served. Windows
  // answers that from the kernel at once; Wine builds its TCP table by
  // reading the descriptors of its processes for every row, about a second
  // per read with these connections held, and the new client waits for the
  // read under way and its own, which serves every connection pending (on
  // the old code, which looked each one up in turn, it waited minutes).
  const auto bound = target_is_windows() ? seconds(10) : seconds(1);
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}));
  EXPECT_LT(Clock::now() - before, bound) << "a new client waited behind the held connections";
  // On the short clock the held connections do not last long, and making
  // them takes seconds (each waits for the service to accept it): most of
  // the idle ones, and every slow head, must still have been held while
  // the new client was served, or it had little to wait behind.
  const auto still_held = [&](std::size_t from, std::size_t to) {
    return std::count_if(held.begin() + from, held.begin() + to,
                         [](const auto& c) { return !c->closed_within(0); });
  };
  const auto idle_held = still_held(0, idle_count);
  std::printf("[   INFO   ] %zu connections made in %.1f s; %ld idle ones still held\n",
              held.size(), in_seconds(before - first), static_cast<long>(idle_held));
  EXPECT_GE(idle_held, idle_count / 2) << "the idle connections were closed already";
  EXPECT_EQ(still_held(idle_count, held.size()), 100) << "the slow heads were closed already";
}

// Bursts of clients that reset their connections before the service has
// accepted them (the connect is not even waited for). Under Wine the
// overlapped accept stopped completing after such a burst, and the
// listener served nobody again; the listener must go on serving.
TEST_F(ConnectionTimeTest, BurstsOfConnectionsResetBeforeTheAcceptLeaveTheListenerServing) {
  for (int round = 0; round < 6; ++round) {
    std::vector<int> burst;
    for (int i = 0; i < 50; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kServicePort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      burst.push_back(fd);
    }
    for (int fd : burst) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(canonical(get("/ping")), canonical(Reply{200, kUtf8Text, allowed_digest()}))
        << "after " << (round + 1) * 50 << " resets";
  }
}

// Clients that go away at once, before or in the middle of their first
// bytes, leave nothing behind: the service's descriptors come back to what
// they were.
TEST_F(ConnectionTimeTest, ConnectionsThatEndAtOnceAreReleased) {
  QZ_SKIP_UNLESS_LINUX();
  const int service = service_pid();
  ASSERT_GT(service, 0);
  const std::size_t baseline = open_descriptors(service).size();
  for (int i = 0; i < 600; ++i) {
    Connection client;
    ASSERT_TRUE(client.connected());
    switch (i % 4) {
      case 0:  // closes without a byte
        break;
      case 1:  // resets without a byte
        client.reset();
        break;
      case 2:  // a part of the HTTP/2 preface, then the end
        client.send(h2wire::kClientPreface.substr(0, 9));
        break;
      case 3:  // a part of a head, then a reset
        client.send("GET /pi");
        client.reset();
        break;
    }
  }
  std::size_t now = 0;
  for (int i = 0; i < 100; ++i) {  // a safety limit: closes are asynchronous
    now = open_descriptors(service).size();
    if (now <= baseline + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(now, baseline + 2) << "600 short connections left descriptors behind";
}

}  // namespace
}  // namespace bb
