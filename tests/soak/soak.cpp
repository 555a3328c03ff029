// qz_soak: drives a running service hard for a bounded time, then checks
// that it is still there, answers and launches as before, gave back the
// descriptors its clients' connections took, and stayed small.
//
//   qz_soak [--seconds N] [--connections N] [--max-rss-mib N] [--fd-slack N]
//           [--seed N] [--kinds KIND,...] [--churn-scripts SCRIPT;...]
//           [--reset-after-answer]
//
// The service under test is found as the black-box suites find it (see
// tests/blackbox/service_fixture.h: QZ_TARGET, QZ_SERVICE_BINARY,
// QZ_DEMO_CHILD, QZ_DEMO_CHILD_LOCAL); CTest starts and stops it around the
// run (test "soak", cmake/BlackboxTests.cmake).
//
// The load: --connections client threads (200 by default), each holding one
// connection at a time, for --seconds (180 by default). The kinds of client
// (--kinds, all but early-close by default):
//   http10      HTTP/1.0, one request per connection;
//   keepalive   HTTP/1.1 keep-alive, a few dozen requests per connection,
//               some of them pipelined, some connections ended with
//               "Connection: close";
//   http2       HTTP/2 with prior knowledge, batches of concurrent streams;
//   reset       clients that reset (SO_LINGER 0) after part of a request
//               head or body, over either protocol, or before reading an
//               answer; with --reset-after-answer each has one request
//               answered first;
//   churn       two threads of start/stop churn with the demo program:
//               short scripts, children that flood standard error, stops,
//               reads of the log (--churn-scripts replaces the scripts);
//   early-close clients that close or reset before their first bytes tell
//               HTTP/1 from HTTP/2: nothing sent, or only part of the HTTP/2
//               preface.
// The HTTP clients spread their requests over all four routes: /ping,
// /logs, /stop, and /start refused (a file that is not the permitted
// program, a missing file).
//
// The run fails (exit status 1, with the reason on standard error) when:
//   - the service stops answering /ping for kAnswerLimit, or on Linux its
//     process is gone;
//   - a complete answer is not the one the service gives (status, body, the
//     version of an HTTP/1.0 reply, the form of a log);
//   - more than kTransportErrorShare of the requests got no complete answer;
//   - after the load, the service does not launch the demo program and
//     capture what it writes;
//   - Linux: the service's open descriptors are not back to their count
//     before the load plus --fd-slack (5) within kSettleLimit after it;
//   - Linux: its peak resident size (VmHWM) over the run is above
//     --max-rss-mib (64; 0 turns the bound off). Under a sanitizer the
//     bound is not applied: the sanitizer's runtime keeps freed memory
//     aside and maps shadow memory, so the size says little there.
// Under Wine (QZ_TARGET=windows) the service has no /proc entry of its own;
// the Linux process Wine runs it in is shown when it can be found, but its
// descriptors and size are figures only, not checked.
//
// A connection that ends before its first bytes tell HTTP/1 from HTTP/2 is
// known to stay open in the service for good, a descriptor each (a fault
// being fixed); so does a connection its client leaves idle. The default
// kinds therefore never end a connection there, and every connection they
// open is closed again: the descriptor check holds the service to giving
// back everything they took. "early-close" shows the known fault.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_helpers.h"
#include "h2_client.h"
#include "http_client.h"
#include "service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The service must answer a fresh /ping at least this often, whatever the
// load: generous, since every client thread shares two cores with it.
constexpr seconds kAnswerLimit{30};
// How long the descriptors may take to come back after the load.
constexpr seconds kSettleLimit{30};
// Requests that may end without a complete answer (a receive timing out
// after 10 s, a connection dropped): on loopback a healthy service leaves
// none; the share only keeps a stalled scheduler from failing the run.
constexpr double kTransportErrorShare = 0.01;
// A safety limit on every client thread's loop, besides the deadline.
constexpr long kMaxConnectionsPerThread = 1000000;
// How long the clients may take to finish after the deadline before the
// run counts as hung: each wait of theirs is bounded by 10 s.
constexpr seconds kFinishLimit{120};

struct Options {
  int seconds = 180;
  int connections = 200;
  long max_rss_mib = 64;
  int fd_slack = 5;
  unsigned seed = 0;
  std::vector<std::string> kinds = {"http10", "keepalive", "http2", "reset", "churn"};
  std::vector<std::string> churn_scripts;
  bool reset_after_answer = false;
};

enum Kind { kHttp10, kKeepAlive, kHttp2, kReset, kChurn, kEarlyClose, kKindCount };
// By the names of --kinds, and for the figures.
constexpr const char* kKindOptions[kKindCount] = {"http10", "keepalive", "http2",
                                                  "reset",  "churn",     "early-close"};
constexpr const char* kKindNames[kKindCount] = {"HTTP/1.0",         "HTTP/1.1 keep-alive",
                                                "HTTP/2 (streams)", "reset mid-request",
                                                "start/stop churn", "closed undecided"};
// How the client threads are shared among the kinds chosen (churn has two).
constexpr int kKindWeights[kKindCount] = {2, 3, 3, 2, 0, 1};

struct Tally {
  std::atomic<long> connections{0};
  std::atomic<long> answered{0};          // complete answers, as expected
  std::atomic<long> transport_errors{0};  // no complete answer
  std::atomic<long> wrong{0};             // a complete answer, but not the expected one
};

// What every thread shares.
class Run {
 public:
  explicit Run(const Options& options) : options_(options) {}

  const Options& options() const { return options_; }
  Tally& tally(Kind kind) { return tallies_[kind]; }

  bool stopping() const { return stopping_.load(); }
  void stop() { stopping_ = true; }

  // A fault of the service that ends the run at once.
  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
    stopping_ = true;
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  void wrong(Kind kind, const std::string& what) {
    ++tallies_[kind].wrong;
    keep_sample(wrong_samples_, kind, what);
  }
  void transport_error(Kind kind, const std::string& what) {
    ++tallies_[kind].transport_errors;
    keep_sample(error_samples_, kind, what);
  }
  std::vector<std::string> wrong_samples() {
    std::lock_guard lock(mutex_);
    return wrong_samples_;
  }
  std::vector<std::string> error_samples() {
    std::lock_guard lock(mutex_);
    return error_samples_;
  }

 private:
  void keep_sample(std::vector<std::string>& samples, Kind kind, const std::string& what) {
    constexpr std::size_t kSamples = 8;
    std::lock_guard lock(mutex_);
    if (samples.size() < kSamples) samples.push_back(std::string(kKindNames[kind]) + ": " + what);
  }

  const Options options_;
  std::atomic<bool> stopping_{false};
  Tally tallies_[kKindCount];
  std::mutex mutex_;
  std::string failure_;
  std::vector<std::string> wrong_samples_;
  std::vector<std::string> error_samples_;
};

// --- the requests ----------------------------------------------------------------

enum class Route { kPing, kLogs, kStartRefused, kStartImpostor, kStartMissing, kStop };

// What the clients send to /start, and what comes back, set up once.
struct Refusals {
  std::string refused_body;  // a scratch file that is not the permitted program
  std::string refused_reply;
  std::string impostor_body;  // test-impostor
  std::string impostor_reply;
  std::string missing_reply;
};
const Refusals* refusals = nullptr;

std::string start_body(std::string_view path, std::string_view arg) {
  return "{\"path\":" + bb::json_string(path) + ",\"arg\":" + bb::json_string(arg) + "}";
}

Route pick_route(std::mt19937& random) {
  // Mostly reads, as real clients do; every route is taken often.
  const int roll = std::uniform_int_distribution<int>(0, 99)(random);
  if (roll < 35) return Route::kPing;
  if (roll < 65) return Route::kLogs;
  if (roll < 75) return Route::kStartRefused;
  if (roll < 80) return Route::kStartImpostor;
  if (roll < 90) return Route::kStartMissing;
  return Route::kStop;
}

const char* route_method(Route route) {
  return route == Route::kPing || route == Route::kLogs ? "GET" : "POST";
}

const char* route_path(Route route) {
  switch (route) {
    case Route::kPing:
      return "/ping";
    case Route::kLogs:
      return "/logs";
    case Route::kStop:
      return "/stop";
    default:
      return "/start";
  }
}

const std::string& route_body(Route route) {
  static const std::string kEmpty;
  switch (route) {
    case Route::kStartRefused:
      return refusals->refused_body;
    case Route::kStartImpostor:
      return refusals->impostor_body;
    case Route::kStartMissing:
      return bb::kMissingProgram;
    default:
      return kEmpty;
  }
}

// Where `got` and `wanted` first differ, with a little of both from there.
std::string difference(const std::string& got, const std::string& wanted) {
  std::size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  const std::size_t from = at > 40 ? at - 40 : 0;
  return "differs from byte " + std::to_string(at) + ": got '..." + got.substr(from, 120) + "' (" +
         std::to_string(got.size()) + " bytes), expected '..." + wanted.substr(from, 120) + "' (" +
         std::to_string(wanted.size()) + " bytes)";
}

// A start the service turned away because too many of its account's (429)
// or of all accounts' (503) starts wait to be checked: the soak's clients
// are all one account, and many of their starts wait at once.
bool turned_away_for_load(int status, const std::string& body) {
  return (status == 429 && body ==
                               "Too many starts of this account are waiting for their program to "
                               "be checked; try again later.") ||
         (status == 503 &&
          body == "Too many starts are waiting for their program to be checked; try again later.");
}

// Why a complete answer to `route` is not the service's; empty when it is.
std::string check_answer(Route route, int status, const std::string& body) {
  const bool start = route != Route::kPing && route != Route::kLogs && route != Route::kStop;
  if (start && turned_away_for_load(status, body)) return {};
  if (status != 200) return std::string(route_path(route)) + ": status " + std::to_string(status);
  auto expect = [&](const std::string& wanted) -> std::string {
    if (body == wanted) return {};
    return std::string(route_path(route)) + ": body " + difference(body, wanted);
  };
  switch (route) {
    case Route::kPing:
      return expect(bb::allowed_digest());
    case Route::kLogs:
      return bb::split_entries(body) ? "" : "/logs: not a log: '" + body.substr(0, 200) + "'";
    case Route::kStartRefused:
      return expect(refusals->refused_reply);
    case Route::kStartImpostor:
      return expect(refusals->impostor_reply);
    case Route::kStartMissing:
      return expect(refusals->missing_reply);
    case Route::kStop:
      return expect("");
  }
  return "unknown route";
}

// One HTTP/1 request for `route`.
std::string http1_request(Route route, bool http10, bool close) {
  std::vector<std::string> lines;
  if (close) lines.push_back("Connection: close");
  if (route_body(route).size() > 0) lines.push_back("Content-Type: application/json");
  std::string text = bb::request(route_method(route), route_path(route), lines, route_body(route));
  if (http10) text.replace(text.find(" HTTP/1.1\r\n"), 11, " HTTP/1.0\r\n");
  return text;
}

void think(std::mt19937& random, int max_milliseconds) {
  std::this_thread::sleep_for(
      milliseconds(std::uniform_int_distribution<int>(0, max_milliseconds)(random)));
}

// --- the clients -------------------------------------------------------------------

// One HTTP/1.0 request; the service answers in HTTP/1.0 and closes.
void http10_connection(Run& run, std::mt19937& random) {
  bb::Connection connection;
  ++run.tally(kHttp10).connections;
  if (!connection.connected()) {
    run.transport_error(kHttp10, "cannot connect: " + connection.connect_error());
    return;
  }
  const Route route = pick_route(random);
  if (!connection.send(http1_request(route, true, false))) {
    run.transport_error(kHttp10, "the request could not be sent");
    return;
  }
  bb::HttpResponse response = connection.read_response();
  if (!response.ok()) {
    run.transport_error(kHttp10, response.error);
    return;
  }
  std::string why = check_answer(route, response.status, response.body);
  if (why.empty() && response.version != "HTTP/1.0") why = "answered in " + response.version;
  if (why.empty() && !connection.wait_for_close()) why = "the connection was kept open";
  if (!why.empty()) {
    run.wrong(kHttp10, why);
    return;
  }
  ++run.tally(kHttp10).answered;
}

// A few dozen requests on one connection, some pipelined two at a time;
// some connections end with "Connection: close", the rest are closed here.
void keep_alive_connection(Run& run, std::mt19937& random) {
  bb::Connection connection;
  ++run.tally(kKeepAlive).connections;
  if (!connection.connected()) {
    run.transport_error(kKeepAlive, "cannot connect: " + connection.connect_error());
    return;
  }
  const int count = std::uniform_int_distribution<int>(2, 40)(random);
  const bool close_at_end = std::uniform_int_distribution<int>(0, 3)(random) == 0;
  for (int i = 0; i < count && !run.stopping(); ++i) {
    const bool last = i + 1 == count;
    const bool pipelined = !last && std::uniform_int_distribution<int>(0, 9)(random) == 0;
    std::vector<Route> routes = {pick_route(random)};
    if (pipelined) routes.push_back(pick_route(random));
    std::string bytes;
    for (std::size_t r = 0; r < routes.size(); ++r) {
      bytes += http1_request(routes[r], false, last && close_at_end && r + 1 == routes.size());
    }
    if (!connection.send(bytes)) {
      run.transport_error(kKeepAlive, "a request could not be sent");
      return;
    }
    for (Route route : routes) {
      bb::HttpResponse response = connection.read_response();
      if (!response.ok()) {
        run.transport_error(kKeepAlive, response.error);
        return;
      }
      std::string why = check_answer(route, response.status, response.body);
      if (!why.empty()) {
        run.wrong(kKeepAlive, why);
        return;
      }
      ++run.tally(kKeepAlive).answered;
    }
    if (last && close_at_end && !connection.wait_for_close()) {
      run.wrong(kKeepAlive, "kept open after Connection: close");
      return;
    }
    think(random, 20);
  }
}

std::string u32(std::uint32_t value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xff);
  return bytes;
}

// Flow-control windows wide enough that the service never waits for this
// client to take an answer: the largest log is 100 entries of up to 1 MiB.
constexpr std::uint32_t kClientWindow = 1u << 30;

std::string http2_window_setup() {
  constexpr std::uint16_t kInitialWindowSize = 0x4;
  std::string setting = {static_cast<char>(kInitialWindowSize >> 8),
                         static_cast<char>(kInitialWindowSize & 0xff)};
  setting += u32(kClientWindow);
  return bb::h2::frame(bb::h2::kSettings, 0, 0, setting) +
         bb::h2::frame(bb::h2::kWindowUpdate, 0, 0,
                       u32(kClientWindow - static_cast<std::uint32_t>(bb::h2::kDefaultWindow)));
}

// Batches of 2 to 8 concurrent streams on one connection.
void http2_connection(Run& run, std::mt19937& random) {
  using namespace bb::h2;
  Client client;
  ++run.tally(kHttp2).connections;
  if (!client.connected()) {
    run.transport_error(kHttp2, "cannot connect: " + client.connection().connect_error());
    return;
  }
  if (!client.send(http2_window_setup())) {
    run.transport_error(kHttp2, "the settings could not be sent");
    return;
  }
  const std::string json = literal(31, "application/json");
  std::uint32_t next_id = 1;
  const int batches = std::uniform_int_distribution<int>(1, 10)(random);
  for (int batch = 0; batch < batches && !run.stopping(); ++batch) {
    const int streams = std::uniform_int_distribution<int>(2, 8)(random);
    std::vector<std::uint32_t> ids;
    std::map<std::uint32_t, Route> routes;
    std::string bytes;
    for (int s = 0; s < streams; ++s) {
      const std::uint32_t id = next_id;
      next_id += 2;
      const Route route = pick_route(random);
      const std::string& body = route_body(route);
      std::string block = request_fields(route_method(route), route_path(route));
      if (!body.empty()) block += json;
      if (std::string(route_method(route)) == "GET") {
        bytes += headers(id, block, true);
      } else {
        bytes += headers(id, block, false);
        bytes += frame(kData, kEndStream, id, body);
      }
      ids.push_back(id);
      routes[id] = route;
    }
    if (!client.send(bytes)) {
      run.transport_error(kHttp2, "the streams could not be sent");
      return;
    }
    if (!client.read_until_done(ids)) {
      run.transport_error(kHttp2, "the connection ended or stalled before every stream was done");
      return;
    }
    std::size_t received = 0;
    for (std::uint32_t id : ids) {
      const StreamResult& result = client.stream(id);
      received += result.body.size();
      std::string why = result.reset ? "stream reset with error " + std::to_string(*result.reset)
                                     : check_answer(routes[id], result.status, result.body);
      if (!why.empty()) {
        run.wrong(kHttp2, why);
        return;
      }
      ++run.tally(kHttp2).answered;
    }
    // Gives back the connection window the answers used.
    if (received > 0 &&
        !client.send(frame(kWindowUpdate, 0, 0, u32(static_cast<std::uint32_t>(received))))) {
      run.transport_error(kHttp2, "a window update could not be sent");
      return;
    }
    think(random, 20);
  }
}

// One request on a connection of a reset client, answered as expected;
// false (and counted) when it was not.
bool answer_first(Run& run, bb::Connection& connection, std::mt19937& random) {
  const Route route = pick_route(random);
  if (!connection.send(http1_request(route, false, false))) {
    run.transport_error(kReset, "a request could not be sent");
    return false;
  }
  bb::HttpResponse response = connection.read_response();
  if (!response.ok()) {
    run.transport_error(kReset, response.error);
    return false;
  }
  std::string why = check_answer(route, response.status, response.body);
  if (!why.empty()) {
    run.wrong(kReset, why);
    return false;
  }
  ++run.tally(kReset).answered;
  return true;
}

// `bytes` cut short: at least `from` bytes (and one), never all of them.
std::string cut(const std::string& bytes, std::size_t from, std::mt19937& random) {
  const std::size_t at = std::uniform_int_distribution<std::size_t>(std::max<std::size_t>(from, 1),
                                                                    bytes.size() - 1)(random);
  return bytes.substr(0, at);
}

// An HTTP/2 client that gives up mid-request: part of a request's HEADERS
// frame, or a start's HEADERS and part of its DATA, then a reset.
void reset_http2_connection(Run& run, std::mt19937& random, bool in_body) {
  using namespace bb::h2;
  Client client;  // sends the whole preface: never within it (early-close's business)
  ++run.tally(kReset).connections;
  if (!client.connected()) {
    run.transport_error(kReset, "cannot connect: " + client.connection().connect_error());
    return;
  }
  std::uint32_t id = 1;
  if (run.options().reset_after_answer) {
    if (!client.send(headers(id, request_fields("GET", "/ping"), true)) ||
        !client.read_until_done({id})) {
      run.transport_error(kReset, "the first stream got no answer");
      return;
    }
    std::string why =
        client.stream(id).reset
            ? "stream reset with error " + std::to_string(*client.stream(id).reset)
            : check_answer(Route::kPing, client.stream(id).status, client.stream(id).body);
    if (!why.empty()) {
      run.wrong(kReset, why);
      return;
    }
    ++run.tally(kReset).answered;
    id += 2;
  }
  std::string sent;
  if (in_body) {
    sent = headers(id, request_fields("POST", "/start") + literal(31, "application/json"), false) +
           cut(frame(kData, kEndStream, id, refusals->refused_body), 1, random);
  } else {
    sent = cut(headers(id, request_fields("GET", "/ping"), true), 1, random);
  }
  client.send(sent);
  think(random, 30);
  client.connection().reset();
}

// A client that gives up mid-request: it sends part of a request (at least
// one byte), waits a moment so the service is reading it, and resets. With
// --reset-after-answer it first has one request answered on the connection,
// so its reset never comes before the service has accepted it.
void reset_connection(Run& run, std::mt19937& random) {
  const int variant = std::uniform_int_distribution<int>(0, 5)(random);
  if (variant >= 4) {
    reset_http2_connection(run, random, variant == 5);
    return;
  }
  bb::Connection connection;
  ++run.tally(kReset).connections;
  if (!connection.connected()) {
    run.transport_error(kReset, "cannot connect: " + connection.connect_error());
    return;
  }
  // Variant 3 is the keep-alive case: a few requests answered first.
  int first = variant == 3 ? std::uniform_int_distribution<int>(1, 3)(random) : 0;
  if (run.options().reset_after_answer) first = std::max(first, 1);
  for (int i = 0; i < first; ++i) {
    if (!answer_first(run, connection, random)) return;
  }
  const std::string request = http1_request(pick_route(random), false, false);
  std::string sent;
  switch (variant) {
    case 0:  // part of a head
      // At least two bytes: "P" alone (of "POST") is also the start of the
      // HTTP/2 preface, which is early-close's business.
      sent = cut(request.substr(0, request.find("\r\n\r\n") + 4), 2, random);
      break;
    case 1: {  // a whole head of a start, part of its body
      const std::string start = http1_request(Route::kStartRefused, false, false);
      sent = cut(start, start.find("\r\n\r\n") + 5, random);
      break;
    }
    case 2:  // a whole request, reset before the answer is read
      sent = request;
      break;
    default:  // part of the next request, anywhere in it
      sent = cut(request, 2, random);
      break;
  }
  // The service may already have closed (it answers a whole request at
  // once): a failed send is no error of its.
  connection.send(sent);
  think(random, 30);
  connection.reset();
}

// Closes or resets before the service can tell HTTP/1 from HTTP/2: after
// nothing, or after part of the HTTP/2 preface.
void early_close_connection(Run& run, std::mt19937& random) {
  bb::Connection connection;
  ++run.tally(kEarlyClose).connections;
  if (!connection.connected()) {
    run.transport_error(kEarlyClose, "cannot connect: " + connection.connect_error());
    return;
  }
  const std::string preface = bb::h2::preface();
  const std::size_t sent = std::uniform_int_distribution<std::size_t>(0, 23)(random);
  if (sent > 0) connection.send(preface.substr(0, sent));
  think(random, 30);
  if (std::uniform_int_distribution<int>(0, 1)(random) == 0) connection.reset();
}

// Start/stop churn with the demo program: short scripts, floods of
// standard error, stops, reads of the log. Concurrent stops and starts from the
// other clients and the other churn thread may end a child at any time,
// so what a child wrote is not checked here (the final check does that).
void churn(Run& run, std::mt19937& random) {
  const std::vector<std::string>& scripts = run.options().churn_scripts;
  Tally& tally = run.tally(kChurn);
  for (long round = 0; round < kMaxConnectionsPerThread && !run.stopping(); ++round) {
    const std::string& script =
        scripts[std::uniform_int_distribution<std::size_t>(0, scripts.size() - 1)(random)];
    auto take = [&](const bb::HttpResponse& response, Route route) {
      ++tally.connections;
      if (!response.ok()) {
        run.transport_error(kChurn, response.error);
        return;
      }
      std::string why = check_answer(route, response.status, response.body);
      if (!why.empty()) {
        run.wrong(kChurn, why);
        return;
      }
      ++tally.answered;
    };
    bb::HttpResponse started = bb::start_demo(script);
    ++tally.connections;
    if (!started.ok()) {
      run.transport_error(kChurn, started.error);
    } else if (turned_away_for_load(started.status, started.body)) {
      ++tally.answered;
    } else if (started.status != 200 || !started.body.empty()) {
      run.wrong(kChurn, "start '" + script + "': status " + std::to_string(started.status) +
                            ", body " + difference(started.body, ""));
    } else {
      ++tally.answered;
    }
    think(random, 400);
    if (std::uniform_int_distribution<int>(0, 1)(random) == 0) take(bb::stop(), Route::kStop);
    if (std::uniform_int_distribution<int>(0, 2)(random) == 0) take(bb::logs(), Route::kLogs);
  }
}

void client_thread(Run& run, Kind kind, unsigned seed) {
  std::mt19937 random(seed);
  // Spread the first connections over the first second.
  think(random, 1000);
  if (kind == kChurn) {
    churn(run, random);
    return;
  }
  for (long i = 0; i < kMaxConnectionsPerThread && !run.stopping(); ++i) {
    switch (kind) {
      case kHttp10:
        http10_connection(run, random);
        break;
      case kKeepAlive:
        keep_alive_connection(run, random);
        break;
      case kHttp2:
        http2_connection(run, random);
        break;
      case kReset:
        reset_connection(run, random);
        break;
      case kEarlyClose:
        early_close_connection(run, random);
        break;
      default:
        return;
    }
  }
}

// --- watching the service -------------------------------------------------------------

struct Figures {
  std::atomic<long> max_descriptors{-1};
  std::atomic<long> max_rss_kib{-1};
  std::atomic<long> pings{0};
};

long descriptor_count(int pid) {
  return pid > 0 ? static_cast<long>(bb::open_descriptors(pid).size()) : -1;
}

void raise_to(std::atomic<long>& peak, long value) {
  long seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Once a second: the service process is still there (Linux), its figures;
// every other second a fresh /ping must be answered within kAnswerLimit of
// the last answer.
void monitor(Run& run, int pid, bool linux_service, Figures& figures, Clock::time_point start) {
  auto last_answer = Clock::now();
  auto next_report = Clock::now() + seconds(30);
  for (long tick = 0; !run.stopping(); ++tick) {
    std::this_thread::sleep_for(seconds(1));
    if (linux_service && !bb::process_alive(pid)) {
      run.fail("the service process " + std::to_string(pid) + " is gone");
      return;
    }
    if (pid > 0) {
      raise_to(figures.max_descriptors, descriptor_count(pid));
      raise_to(figures.max_rss_kib, bb::status_kib(pid, "VmRSS"));
    }
    if (tick % 2 == 0) {
      bb::HttpResponse pong = bb::get("/ping");
      if (pong.ok() && pong.status == 200 && pong.body == bb::allowed_digest()) {
        last_answer = Clock::now();
        ++figures.pings;
      } else if (Clock::now() - last_answer > kAnswerLimit) {
        run.fail("the service has not answered /ping for " + std::to_string(kAnswerLimit.count()) +
                 " s; last attempt: " +
                 (pong.ok() ? "status " + std::to_string(pong.status) : pong.error));
        return;
      }
    }
    if (Clock::now() >= next_report) {
      next_report += seconds(30);
      long answered = 0, problems = 0;
      for (int k = 0; k < kKindCount; ++k) {
        answered += run.tally(static_cast<Kind>(k)).answered;
        problems += run.tally(static_cast<Kind>(k)).transport_errors +
                    run.tally(static_cast<Kind>(k)).wrong;
      }
      std::printf(
          "soak: %3lds  answered %ld  errors %ld  descriptors %ld  resident %ld KiB\n",
          static_cast<long>(std::chrono::duration_cast<seconds>(Clock::now() - start).count()),
          answered, problems, descriptor_count(pid), pid > 0 ? bb::status_kib(pid, "VmRSS") : -1L);
      std::fflush(stdout);
    }
  }
}

// The descriptors of `pid` by what they are ("socket", "pipe", a path), for
// a report of those that stayed open.
std::string describe_descriptors(int pid) {
  std::map<std::string, int> kinds;
  for (int fd : bb::open_descriptors(pid)) {
    std::string target = bb::descriptor_target(pid, fd);
    std::size_t bracket = target.find(":[");
    kinds[bracket == std::string::npos ? target : target.substr(0, bracket)]++;
  }
  std::string text;
  for (const auto& [kind, count] : kinds)
    text += "    " + std::to_string(count) + " x " + kind + "\n";
  return text;
}

// Polls until the count of `pid`'s descriptors is at most `limit` or
// kSettleLimit has passed; the last count.
long settle_descriptors(int pid, long limit) {
  const auto until = Clock::now() + kSettleLimit;
  long count = descriptor_count(pid);
  while (count > limit && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(250));
    count = descriptor_count(pid);
  }
  return count;
}

// The count of `pid`'s descriptors once it has not changed for a second
// (at most 10 s).
long steady_descriptors(int pid) {
  return bb::steady_value([pid] { return descriptor_count(pid); });
}

bool sanitized(int pid) {
  const std::string maps = bb::read_file("/proc/" + std::to_string(pid) + "/maps");
  return maps.find("/libasan.so") != std::string::npos ||
         maps.find("/libtsan.so") != std::string::npos;
}

// After the load: the service still launches the demo program and
// captures what it writes. Empty when it does.
std::string check_launch_and_capture() {
  const std::string marker = bb::unique_text("soak-final");
  bb::HttpResponse started = bb::start_demo("err:" + marker);
  if (!started.ok()) return "start: " + started.error;
  if (started.status != 200 || !started.body.empty())
    return "start: status " + std::to_string(started.status) + ", body '" + started.body + "'";
  const std::string log = bb::wait_for_entry(marker);
  std::optional<std::vector<std::string>> entries = bb::split_entries(log);
  if (!entries || std::find(entries->begin(), entries->end(), marker) == entries->end())
    return "the child's line '" + marker + "' never reached /logs; last log: " + log.substr(0, 500);
  bb::HttpResponse stopped = bb::stop();
  if (!stopped.ok() || stopped.status != 200 || !stopped.body.empty())
    return "stop: " + (stopped.ok() ? "status " + std::to_string(stopped.status) : stopped.error);
  return {};
}

// --- the run ----------------------------------------------------------------------------

constexpr const char kUsage[] =
    "Usage: qz_soak [--seconds N] [--connections N] [--max-rss-mib N] [--fd-slack N]\n"
    "               [--seed N] [--kinds KIND,...] [--churn-scripts SCRIPT;...]\n"
    "               [--reset-after-answer]\n"
    "  --seconds N          how long the load runs (180)\n"
    "  --connections N      client threads, each with one connection at a time (200)\n"
    "  --max-rss-mib N      bound on the service's peak resident size, 0 for none (64)\n"
    "  --fd-slack N         descriptors the service may keep beyond its count before (5)\n"
    "  --seed N             the clients' random choices (a new one each run)\n"
    "  --kinds KIND,...     http10 keepalive http2 reset churn early-close\n"
    "                       (all but early-close)\n"
    "  --churn-scripts S;...  the demo program's scripts for the churn\n"
    "  --reset-after-answer reset clients have one request answered first\n"
    "The service is found as the black-box suites find it (QZ_TARGET, QZ_SERVICE_BINARY,\n"
    "QZ_DEMO_CHILD, ...; see tests/blackbox/service_fixture.h).\n";

int usage(const char* why) {
  std::fprintf(stderr, "qz_soak: %s\n%s", why, kUsage);
  return 2;
}

bool chosen(const Options& options, Kind kind) {
  return std::find(options.kinds.begin(), options.kinds.end(), kKindOptions[kind]) !=
         options.kinds.end();
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<long> number_argument(int& i, int argc, char** argv, long min, long max) {
  if (i + 1 >= argc) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(argv[++i], &end, 10);
  if (end == argv[i] || *end != '\0' || value < min || value > max) return std::nullopt;
  return value;
}

int run_soak(const Options& options) {
  Run run(options);
  const bool windows = bb::target_is_windows();
  if (bb::demo_child_path().empty())
    return usage("QZ_DEMO_CHILD is not set (see service_fixture.h)");
  if (!bb::wait_for_port(bb::PortState::kAccepting, 30)) {
    std::fprintf(stderr,
                 "qz_soak: FAILED: 127.0.0.1:47890 does not accept: is the service running?\n");
    return 1;
  }

  // The service's process: on Linux the one running QZ_SERVICE_BINARY; under
  // Wine the Linux process of QZ_SERVICE_EXE, for figures only.
  int pid = bb::service_process();
  if (!windows) {
    if (pid < 0) {
      std::fprintf(stderr, "qz_soak: FAILED: no single process runs QZ_SERVICE_BINARY ('%s')\n",
                   bb::env_text("QZ_SERVICE_BINARY").c_str());
      return 1;
    }
  }
  const bool linux_service = !windows;

  // What the refused starts send and get back.
  bb::ScratchFile scratch = bb::ScratchFile::with_bytes("qz-soak: not the permitted program\n");
  if (!scratch.error().empty()) {
    std::fprintf(stderr, "qz_soak: %s\n", scratch.error().c_str());
    return 1;
  }
  Refusals prepared;
  prepared.refused_body = start_body(scratch.target(), "soak");
  prepared.refused_reply = bb::refusal(bb::sha256_of_file(scratch.local()));
  prepared.impostor_body =
      start_body(bb::beside_demo_target("test-impostor" + bb::demo_extension()), "soak");
  prepared.impostor_reply = bb::refusal(bb::sha256_of_file(bb::demo_impostor_local_path()));
  prepared.missing_reply = bb::refusal("");
  refusals = &prepared;

  // The baseline: no child, no client of ours, descriptors steady.
  bb::HttpResponse stopped = bb::stop();
  if (!stopped.ok()) {
    std::fprintf(stderr, "qz_soak: FAILED: the first stop got no answer: %s\n",
                 stopped.error.c_str());
    return 1;
  }
  const long baseline = steady_descriptors(pid);
  const long baseline_rss = pid > 0 ? bb::status_kib(pid, "VmRSS") : -1;
  if (linux_service) bb::reset_peak_resident(pid);
  const bool under_sanitizer = linux_service && sanitized(pid);

  std::printf(
      "soak: %d s, %d connections at once, seed %u, against the %s service (pid %d)\n"
      "soak: before the load: %ld descriptors, resident %ld KiB\n",
      options.seconds, options.connections, options.seed, windows ? "Windows" : "Linux", pid,
      baseline, baseline_rss);
  std::fflush(stdout);

  // The client threads: two for churn, the rest shared by weight.
  std::vector<Kind> kinds;
  std::vector<Kind> weighted;
  for (int k = 0; k < kKindCount; ++k) {
    if (!chosen(options, static_cast<Kind>(k))) continue;
    if (k == kChurn) kinds.insert(kinds.end(), 2, kChurn);
    weighted.insert(weighted.end(), kKindWeights[k], static_cast<Kind>(k));
  }
  const int clients = options.connections - static_cast<int>(kinds.size());
  for (int i = 0; i < clients && !weighted.empty(); ++i) {
    kinds.push_back(weighted[static_cast<std::size_t>(i) * weighted.size() / clients]);
  }

  const auto start = Clock::now();
  Figures figures;
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto limit = start + seconds(options.seconds) + kFinishLimit;
    while (!finished && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(200));
    if (!finished) {
      std::fprintf(stderr, "qz_soak: FAILED: the clients did not finish within %ld s of the end\n",
                   static_cast<long>(kFinishLimit.count()));
      std::_Exit(1);
    }
  });
  std::thread watcher(monitor, std::ref(run), pid, linux_service, std::ref(figures), start);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    threads.emplace_back(client_thread, std::ref(run), kinds[i],
                         options.seed * 7919u + static_cast<unsigned>(i));
  }
  const auto deadline = start + seconds(options.seconds);
  while (!run.stopping() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(100));
  run.stop();
  for (std::thread& thread : threads) thread.join();
  watcher.join();
  finished = true;
  watchdog.join();
  const double elapsed =
      std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() / 1000.0;

  // The figures.
  std::printf("soak: load ran %.1f s\n", elapsed);
  std::printf("soak: %-24s %11s %11s %11s %11s\n", "kind", "connections", "answered", "no answer",
              "wrong");
  long answered = 0, transport_errors = 0, wrong = 0;
  for (int k = 0; k < kKindCount; ++k) {
    Tally& tally = run.tally(static_cast<Kind>(k));
    if (!chosen(options, static_cast<Kind>(k))) continue;
    std::printf("soak: %-24s %11ld %11ld %11ld %11ld\n", kKindNames[k], tally.connections.load(),
                tally.answered.load(), tally.transport_errors.load(), tally.wrong.load());
    answered += tally.answered;
    transport_errors += tally.transport_errors;
    wrong += tally.wrong;
  }
  std::printf(
      "soak: answered %ld requests (%.0f per second), %ld without an answer, %ld wrong; "
      "%ld monitor pings\n",
      answered, answered / std::max(elapsed, 1.0), transport_errors, wrong, figures.pings.load());
  for (const std::string& sample : run.error_samples())
    std::printf("soak: no answer: %s\n", sample.c_str());
  for (const std::string& sample : run.wrong_samples())
    std::printf("soak: wrong: %s\n", sample.c_str());

  std::vector<std::string> failures;
  if (!run.failure().empty()) failures.push_back(run.failure());
  if (wrong > 0) failures.push_back(std::to_string(wrong) + " answers were not the service's");
  const double error_share =
      static_cast<double>(transport_errors) / std::max(answered + transport_errors, 1L);
  if (error_share > kTransportErrorShare) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%ld requests got no complete answer: %.2f%% of all, more than %.2f%%",
                  transport_errors, error_share * 100, kTransportErrorShare * 100);
    failures.push_back(text);
  }

  // After the load: still there, still launching and capturing.
  if (linux_service && !bb::process_alive(pid)) {
    if (run.failure().empty())
      failures.push_back("the service process " + std::to_string(pid) + " is gone");
  } else if (run.failure().empty()) {
    std::string why = check_launch_and_capture();
    if (!why.empty()) failures.push_back("after the load: " + why);
  }

  // Descriptors back to the baseline.
  if (pid > 0 && (!linux_service || bb::process_alive(pid))) {
    const long limit = baseline + options.fd_slack;
    const long final_count =
        linux_service ? settle_descriptors(pid, limit) : steady_descriptors(pid);
    std::printf("soak: descriptors: %ld before the load, at most %ld during it, %ld after it",
                baseline, figures.max_descriptors.load(), final_count);
    if (linux_service) {
      std::printf(" (bound: %ld)\n", limit);
      if (final_count > limit) {
        failures.push_back("the service holds " + std::to_string(final_count) + " descriptors " +
                           std::to_string(kSettleLimit.count()) + " s after the load, " +
                           std::to_string(final_count - baseline) + " more than before it:\n" +
                           describe_descriptors(pid));
      }
    } else {
      std::printf(" (Wine's process, not checked)\n");
    }

    const long peak = bb::status_kib(pid, "VmHWM");
    std::printf(
        "soak: resident: %ld KiB before the load, at most %ld KiB sampled, peak (VmHWM) "
        "%ld KiB, %ld KiB after",
        baseline_rss, figures.max_rss_kib.load(), peak, bb::status_kib(pid, "VmRSS"));
    if (!linux_service) {
      std::printf(" (Wine's process, not checked)\n");
    } else if (under_sanitizer || options.max_rss_mib == 0) {
      std::printf(" (no bound: %s)\n",
                  under_sanitizer ? "a sanitizer's runtime" : "--max-rss-mib 0");
    } else {
      std::printf(" (bound: %ld KiB)\n", options.max_rss_mib * 1024);
      if (peak < 0 || peak > options.max_rss_mib * 1024) {
        failures.push_back("the service's peak resident size was " + std::to_string(peak) +
                           " KiB, above " + std::to_string(options.max_rss_mib) + " MiB");
      }
    }
  } else if (pid <= 0) {
    std::printf("soak: the service's process was not found: no descriptor or memory figures\n");
  }

  if (failures.empty()) {
    std::printf("soak: PASSED\n");
    return 0;
  }
  for (const std::string& failure : failures)
    std::fprintf(stderr, "qz_soak: FAILED: %s\n", failure.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that the service drops must not end the driver.
  ::signal(SIGPIPE, SIG_IGN);
  // Figures and failures in the order they happen, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  options.seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    std::optional<long> value;
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (name == "--seconds") {
      if (!(value = number_argument(i, argc, argv, 1, 7 * 86400))) return usage("bad --seconds");
      options.seconds = static_cast<int>(*value);
    } else if (name == "--connections") {
      if (!(value = number_argument(i, argc, argv, 7, 5000))) return usage("bad --connections");
      options.connections = static_cast<int>(*value);
    } else if (name == "--max-rss-mib") {
      if (!(value = number_argument(i, argc, argv, 0, 1 << 20))) return usage("bad --max-rss-mib");
      options.max_rss_mib = *value;
    } else if (name == "--fd-slack") {
      if (!(value = number_argument(i, argc, argv, 0, 10000))) return usage("bad --fd-slack");
      options.fd_slack = static_cast<int>(*value);
    } else if (name == "--seed") {
      if (!(value = number_argument(i, argc, argv, 0, 4294967295L))) return usage("bad --seed");
      options.seed = static_cast<unsigned>(*value);
    } else if (name == "--kinds" && i + 1 < argc) {
      options.kinds = split(argv[++i], ',');
      for (const std::string& kind : options.kinds) {
        if (std::find(std::begin(kKindOptions), std::end(kKindOptions), kind) ==
            std::end(kKindOptions))
          return usage(("unknown kind " + kind).c_str());
      }
    } else if (name == "--reset-after-answer") {
      options.reset_after_answer = true;
    } else if (name == "--churn-scripts" && i + 1 < argc) {
      options.churn_scripts = split(argv[++i], ';');
    } else {
      return usage(("unknown argument " + std::string(name)).c_str());
    }
  }
  if (options.churn_scripts.empty()) {
    // Short children; children that flood standard error with short lines,
    // or with one long line that the lines after it push out of the log
    // (unless a stop ends the child first); exits with and without a code;
    // a child still running when the next start ends it. No line is long:
    // every /logs reply holds a copy of the whole log until it is sent, so
    // with long lines in the log the service's size follows the number of
    // readers times the log's size, not what the soak is after.
    options.churn_scripts = {"err:soak,sleep:0.5",
                             "lines:200000",
                             "errfill:20000,lines:200",
                             "lines:150,bad-utf8,exit:3",
                             "errcrlf:crlf,errnolf:no-line-feed",
                             "echo:soak churn with spaces",
                             "sleep:2",
                             "exit:0"};
  }
  return run_soak(options);
}
