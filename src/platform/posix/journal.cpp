/*
 * Decides whether a descriptor is the journal's stream, builds entries in the journal's native
 * format and sends them. The three public functions share no state: a caller tests the stream,
 * then passes the string from the builder to the sender. System call failures in the sender come
 * back as an OsError, while the stream test turns every failure into false.
 */
#include "platform/posix/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/native_handle.h"

namespace platform {
namespace {

void append_field(std::string& entry, std::string_view name, std::string_view value) {
  entry.append(name);
  if (value.find('\n') == std::string_view::npos) {
    entry += '=';
  } else {
    entry += '\n';
    // The length prefix lets a reader skip over line feeds inside the value, so they cannot end
    // the field early. Shifting fixes the byte order whatever the host's: 300 bytes gives 0x2C,
    // 0x01 and six zero bytes.
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) entry += static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  entry.append(value);
  entry += '\n';
}

// A whole decimal number, and the text after it.
bool parse_number(std::string_view& text, unsigned long long& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // No digits, or a number too large for the type, fails and leaves text as it was. From "8:1234"
  // the first call takes 8 and leaves ":1234".
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

bool is_journal_stream(const char* journal_stream, int descriptor) {
  if (journal_stream == nullptr) return false;
  std::string_view text = journal_stream;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parse_number(text, device) || text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  if (!parse_number(text, inode) || !text.empty()) return false;
  struct stat status {};
  // The variable alone proves little, as it stays set when the descriptor is redirected elsewhere;
  // the device and inode must match what is open now.
  if (::fstat(descriptor, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

std::string journal_entry(EventSeverity severity, std::string_view identifier,
                          std::string_view message_id, std::string_view message,
                          std::span<const EventField> fields) {
  std::string entry;
  append_field(entry, "PRIORITY",
               severity == EventSeverity::kError     ? "3"
               : severity == EventSeverity::kWarning ? "4"
                                                     : "6");
  append_field(entry, "SYSLOG_IDENTIFIER", identifier);
  if (!message_id.empty()) append_field(entry, "MESSAGE_ID", message_id);
  append_field(entry, "MESSAGE", message);
  for (const EventField& field : fields) {
    if (!field.value.empty()) append_field(entry, field.name, field.value);
  }
  return entry;
}

Status send_journal_entry(std::string_view socket_path, std::string_view entry) {
  sockaddr_un address{};
  // A path that fills sun_path is refused too, so the zeroed address always keeps a terminating
  // NUL.
  if (socket_path.size() >= sizeof address.sun_path) return OsError{ENAMETOOLONG};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  UniqueHandle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return OsError{static_cast<std::uint32_t>(errno)};
  ssize_t sent = ::sendto(socket.get(), entry.data(), entry.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (sent < 0) return OsError{static_cast<std::uint32_t>(errno)};
  return Ok{};
}

}  // namespace platform
