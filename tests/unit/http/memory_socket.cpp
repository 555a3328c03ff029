#include "memory_socket.h"

#include <algorithm>

namespace http {

bool MemorySocket::State::input_left() {
  while (next_send < peer.sends.size() && send_offset == peer.sends[next_send].size()) {
    ++next_send;
    send_offset = 0;
  }
  return next_send < peer.sends.size();
}

std::string_view MemorySocket::State::next_input() const {
  return std::string_view(peer.sends[next_send]).substr(send_offset);
}

void MemorySocket::State::consume_input(std::size_t count) {
  send_offset += count;
}

std::size_t MemorySocket::State::writable(std::size_t wanted) const {
  std::size_t count = std::min(wanted, peer.reads_at_most - written);
  return peer.write_limit == 0 ? count : std::min(count, peer.write_limit);
}

}  // namespace http
