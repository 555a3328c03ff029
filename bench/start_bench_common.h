// What both start benchmarks (start_bench.cpp, start_bench_win32.cpp) write
// and count alike: the start request for a program, and the median.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace start_bench {

// `text` as a JSON string (the benchmarks' paths hold no control characters).
inline std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// POST /start of `program` with an empty argument, on a connection that
// closes after the reply.
inline std::string start_request(const std::string& program) {
  const std::string body = "{\"path\":" + json_string(program) + ",\"arg\":\"\"}";
  return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace start_bench
