/*
 * Runs the nghttp command line client and turns its verbose text into data that tests can compare.
 * run_nghttp builds a shell command, collects everything it prints and, once the process has
 * ended, hands the text to parse. parse cuts the text into events and files what it finds under
 * the run's streams, server settings and window increments. Tests then pick a stream by its path
 * and compare its canonical text with the one canonical_h2 builds for the expected reply.
 */
#include "nghttp_client.h"

#include <sys/wait.h>

#include <cstdio>
#include <regex>

namespace bb {

namespace {

// Safety limit for one nghttp run.
constexpr const char* kRunLimit = "timeout -k 5 60 ";

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A header line of the verbose output: "name: value", the name possibly
// starting with ':'.
Header split_field(const std::string& line) {
  // Searching from index 1 steps over the colon that starts a pseudo header: ":status: 200" splits
  // at index 7 into ":status" and "200". Later ": " pairs stay in the value.
  std::size_t separator = line.find(": ", 1);
  if (separator == std::string::npos) return {line, ""};
  return {line.substr(0, separator), line.substr(separator + 2)};
}

// Parses the verbose output. Every event starts with a "[  0.004] " stamp;
// DATA payloads are printed just before the stamp of their "recv DATA
// frame" line, so a payload of N bytes is the N bytes before that stamp.
void parse(NghttpRun& run) {
  static const std::regex kStamp(R"(\[ *[0-9]+\.[0-9]{3}\] )");
  static const std::regex kFrame(
      R"(^(send|recv) ([A-Z_]+) frame <length=([0-9]+), flags=0x([0-9a-f]+), stream_id=([0-9]+)>)");
  static const std::regex kReceivedField(R"(^recv \(stream_id=([0-9]+)\) (.*)$)");
  static const std::regex kSetting(R"(\[(SETTINGS_[A-Z_]+)\(0x[0-9a-f]+\):([0-9]+)\])");
  static const std::regex kIncrement(R"(\(window_size_increment=([0-9]+)\))");

  const std::string& out = run.output;
  std::vector<std::pair<std::size_t, std::size_t>> stamps;  // position, length
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kStamp); it != std::sregex_iterator();
       ++it) {
    stamps.emplace_back(static_cast<std::size_t>(it->position()),
                        static_cast<std::size_t>(it->length()));
  }
  // An event runs from the end of its stamp to the next stamp, so its tail may hold the payload of
  // a DATA frame reported by the next event. That is why the kind of event is decided from the
  // first line alone.
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const std::size_t start = stamps[i].first + stamps[i].second;
    const std::size_t end = i + 1 < stamps.size() ? stamps[i + 1].first : out.size();
    const std::string event = out.substr(start, end - start);
    const std::string first_line = event.substr(0, event.find('\n'));
    std::smatch match;
    if (std::regex_search(first_line, match, kReceivedField)) {
      H2Stream& stream = run.streams[std::stoi(match[1].str())];
      stream.response_headers.push_back(split_field(match[2].str()));
      continue;
    }
    if (!std::regex_search(first_line, match, kFrame)) continue;
    const bool received = match[1] == "recv";
    const std::string type = match[2].str();
    const std::size_t length = std::stoul(match[3].str());
    const unsigned flags = static_cast<unsigned>(std::stoul(match[4].str(), nullptr, 16));
    const int stream_id = std::stoi(match[5].str());

    if (!received && type == "HEADERS") {
      // The request's fields follow, one per indented line.
      H2Stream& stream = run.streams[stream_id];
      std::size_t line_start = event.find('\n');
      // When no newline is left, line_end is npos; substr then takes the rest of the event, and
      // the assignment at the bottom ends the loop.
      while (line_start != std::string::npos && line_start + 1 < event.size()) {
        std::size_t line_end = event.find('\n', line_start + 1);
        std::string line = event.substr(line_start + 1, line_end - line_start - 1);
        std::size_t text = line.find_first_not_of(' ');
        if (text != std::string::npos) {
          Header field = split_field(line.substr(text));
          if (field.first == ":method") stream.method = field.second;
          if (field.first == ":path") stream.path = field.second;
        }
        line_start = line_end;
      }
    } else if (received && type == "SETTINGS" && (flags & 0x1) == 0 && !run.server_settings_seen) {
      run.server_settings_seen = true;
      for (auto it = std::sregex_iterator(event.begin(), event.end(), kSetting);
           it != std::sregex_iterator(); ++it) {
        run.server_settings.emplace_back((*it)[1].str(), std::stoul((*it)[2].str()));
      }
    } else if (received && type == "WINDOW_UPDATE" && stream_id == 0) {
      if (std::regex_search(event, match, kIncrement)) {
        run.connection_window_increments.push_back(std::stoul(match[1].str()));
      }
    } else if (received && type == "DATA") {
      H2Stream& stream = run.streams[stream_id];
      // With the stamp at offset 500 and a length of 5, the payload is bytes 495 to 499. The check
      // keeps the unsigned subtraction from wrapping. Payloads of several frames are joined in
      // order.
      if (length <= stamps[i].first) stream.body += out.substr(stamps[i].first - length, length);
      if ((flags & 0x1) != 0) stream.ended = true;
    }
    // A reply without a body ends on its HEADERS frame. The chain above handles only sent HEADERS,
    // so this case is tested separately.
    if (received && type == "HEADERS" && (flags & 0x1) != 0) run.streams[stream_id].ended = true;
  }
}

}  // namespace

std::string H2Stream::canonical() const {
  std::string status = "<no :status>";
  std::vector<Header> others;
  for (const Header& field : response_headers) {
    if (field.first == ":status") {
      status = ":status: " + field.second;
    } else {
      others.push_back(field);
    }
  }
  // The qualified name is needed because the member function hides the free one. The marker makes
  // a stream that was cut off differ from a complete reply with the same fields and body.
  return bb::canonical(status, others, body) + (ended ? "" : "<stream not ended>");
}

// Two requests for the same path give nullptr, since neither could be told apart by path. The
// result points into this run's map, so the run must outlive it.
const H2Stream* NghttpRun::stream_for(const std::string& path) const {
  const H2Stream* found = nullptr;
  for (const auto& [id, stream] : streams) {
    if (stream.path != path) continue;
    if (found != nullptr) return nullptr;
    found = &stream;
  }
  return found;
}

NghttpRun run_nghttp(const std::vector<std::string>& options,
                     const std::vector<std::string>& paths) {
  std::string command = std::string(kRunLimit) + "nghttp -v";
  for (const std::string& option : options) command += " " + shell_quote(option);
  for (const std::string& path : paths) {
    command += " " + shell_quote("http://" + std::string(kHost) + path);
  }
  // nghttp's error messages join the same text, so a failed run can be diagnosed from output.
  command += " 2>&1";

  NghttpRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // exit_status keeps its initial -1 here, and no streams are recorded.
    run.output = "cannot run: " + command;
    return run;
  }
  char buffer[4096];
  std::size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, read);
  int status = ::pclose(pipe);
  // The status is that of the shell command; timeout itself exits with 124 when the limit is
  // reached. An end by signal gives -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  parse(run);
  return run;
}

std::string canonical_h2(int status, std::string_view content_type, std::string_view body) {
  return canonical(":status: " + std::to_string(status),
                   {{"content-type", std::string(content_type)},
                    {"content-length", std::to_string(body.size())},
                    {"date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
                   body);
}

}  // namespace bb
