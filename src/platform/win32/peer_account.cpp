#include "platform/peer_account.h"

// winsock2.h before windows.h, and iphlpapi.h and sddl.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <memory>

#include "platform/win32/wide_text.h"

namespace platform {

namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The owning pid that the TCP table gives the connection from `client` to
// `server`, both as the table writes them (addresses and ports in network
// order); 0 when no row has it. `table` is the buffer to read it into.
Result<DWORD> owning_pid(std::vector<std::uint8_t>& table, const sockaddr_in& client,
                         const sockaddr_in& server) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (table.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) table.resize(16 * 1024);
    ULONG size = static_cast<ULONG>(table.size());
    DWORD error = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                      TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (error == ERROR_INSUFFICIENT_BUFFER) {
      // Connections come and go between the two calls: some room to spare.
      table.resize(size + size / 4 + 1024);
      continue;
    }
    if (error != NO_ERROR) return OsError{error};
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (row.dwLocalAddr == client.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == client.sin_port &&
          row.dwRemoteAddr == server.sin_addr.s_addr &&
          static_cast<u_short>(row.dwRemotePort) == server.sin_port) {
        return row.dwOwningPid;
      }
    }
    return DWORD{0};
  }
  return OsError{ERROR_INSUFFICIENT_BUFFER};
}

// The access token of `process`, for its account and for access checks.
Result<UniqueHandle> process_token(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &raw_token)) {
    return OsError{GetLastError()};
  }
  return UniqueHandle(raw_token);
}

// The SID of the account whose token `token` is, "S-1-5-...".
Result<std::string> token_account(const UniqueHandle& token) {
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return OsError{GetLastError()};
  std::vector<std::uint8_t> user(size);
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return OsError{GetLastError()};
  }
  wchar_t* raw_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                              &raw_text)) {
    return OsError{GetLastError()};
  }
  std::unique_ptr<wchar_t, LocalFreer> text(raw_text);
  return wide_to_utf8(text.get());
}

}  // namespace

Result<PeerOwner> PeerOwnerFinder::find(NativeSocket connection) {
  sockaddr_in local{};
  sockaddr_in peer{};
  int local_size = sizeof local;
  int peer_size = sizeof peer;
  const SOCKET socket = static_cast<SOCKET>(connection);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return OsError{static_cast<std::uint32_t>(WSAGetLastError())};
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return OsError{WSAEAFNOSUPPORT};

  // The client's end is the row whose local side is our peer.
  Result<DWORD> pid = owning_pid(table_, peer, local);
  if (!pid) return pid.error();
  // No row, or one that no process owns any more (0, the idle process, in
  // TIME_WAIT): the client has gone.
  if (pid.value() == 0) return OsError{ERROR_NOT_FOUND};
  HANDLE raw_process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid.value());
  if (raw_process == nullptr) return OsError{GetLastError()};
  UniqueHandle process(raw_process);
  // The client may have ended between the table and the open, and its pid
  // gone to another process. While a handle is open the pid is not given
  // again: if the table still names it now, the process is the owner.
  Result<DWORD> again = owning_pid(table_, peer, local);
  if (!again) return again.error();
  if (again.value() != pid.value()) return OsError{ERROR_NOT_FOUND};

  Result<UniqueHandle> token = process_token(process.get());
  if (!token) return token.error();
  Result<std::string> account = token_account(token.value());
  if (!account) return account.error();
  PeerOwner owner;
  owner.account_id = std::move(account.value());
  owner.process.pid = pid.value();
  owner.process.token = std::make_shared<const UniqueHandle>(std::move(token.value()));
  return owner;
}

std::optional<std::string> account_name(std::string_view account_id) {
  Result<std::wstring> wide_id = utf8_to_wide(account_id);
  if (!wide_id) return std::nullopt;
  PSID raw_sid = nullptr;
  if (!ConvertStringSidToSidW(wide_id.value().c_str(), &raw_sid)) return std::nullopt;
  std::unique_ptr<void, LocalFreer> sid(raw_sid);
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid.get(), name, &name_size, domain, &domain_size, &use)) {
    return std::nullopt;
  }
  std::wstring full = domain_size > 0 ? std::wstring(domain, domain_size) + L"\\" : std::wstring();
  full.append(name, name_size);
  Result<std::string> text = wide_to_utf8(full);
  if (!text || text.value().empty()) return std::nullopt;
  return std::move(text.value());
}

std::string account_id_text(std::string_view account_id) {
  return std::string(account_id);
}

std::optional<std::uint32_t> find_client_process(const PeerProcess& process) {
  return process.pid;
}

}  // namespace platform
