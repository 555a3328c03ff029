#include "platform/peer_account.h"

// winsock2.h before windows.h, and iphlpapi.h and sddl.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/win32/local_memory.h"
#include "platform/win32/wide_text.h"

namespace platform {

namespace {

// A connection's two ends as the TCP table writes them (addresses and
// ports in network order), from the client's side.
struct ClientEnds {
  ULONG client_address = 0;
  u_short client_port = 0;
  ULONG server_address = 0;
  u_short server_port = 0;

  friend bool operator==(const ClientEnds&, const ClientEnds&) = default;
};

struct ClientEndsHash {
  std::size_t operator()(const ClientEnds& ends) const {
    std::uint64_t mixed = (std::uint64_t{ends.client_address} << 32) ^ ends.server_address;
    mixed ^= (std::uint64_t{ends.client_port} << 16) ^ ends.server_port;
    return std::hash<std::uint64_t>{}(mixed);
  }
};

// A key of `pids` that no row of the table has (yet).
constexpr DWORD kNoRow = 0xFFFFFFFF;

// Reads the connected rows of the TCP table of `family` (AF_INET or
// AF_INET6), with their owning processes, into `table`, which grows as the
// table needs; `header` is the size of the table's fixed part.
Status read_tcp_table(std::vector<std::uint8_t>& table, ULONG family, std::size_t header) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (table.size() < header) table.resize(16 * 1024);
    ULONG size = static_cast<ULONG>(table.size());
    DWORD error =
        GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (error == ERROR_INSUFFICIENT_BUFFER) {
      // Connections come and go between the two calls, and a flood grows
      // the table from one read to the next: room for twice as many, as
      // each read that finds too little room is a whole read more (under
      // Wine, seconds with a few thousand connections on the machine).
      table.resize(2 * std::size_t{size} + 1024);
      continue;
    }
    if (error != NO_ERROR) return OsError{error};
    return Ok{};
  }
  return OsError{ERROR_INSUFFICIENT_BUFFER};
}

// Reads the TCP table with owning processes into `table` and sets, for
// each row whose client end is a key of `pids`, its owning pid there
// (0 when no process owns it any more). Keys that no row has are left
// at kNoRow.
Status read_owning_pids(std::vector<std::uint8_t>& table,
                        std::unordered_map<ClientEnds, DWORD, ClientEndsHash>& pids) {
  for (auto& entry : pids) entry.second = kNoRow;
  Status read = read_tcp_table(table, AF_INET, sizeof(MIB_TCPTABLE_OWNER_PID));
  if (!read) return read;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    const ClientEnds ends{row.dwLocalAddr, static_cast<u_short>(row.dwLocalPort), row.dwRemoteAddr,
                          static_cast<u_short>(row.dwRemotePort)};
    auto wanted = pids.find(ends);
    if (wanted != pids.end()) wanted->second = row.dwOwningPid;
  }
  return Ok{};
}

// The IPv4 address (network order) that `address` (16 bytes) maps into
// IPv6, ::ffff:a.b.c.d; none when it is no mapped address.
std::optional<ULONG> mapped_v4(const UCHAR* address) {
  static constexpr UCHAR kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, kPrefix, sizeof kPrefix) != 0) return std::nullopt;
  ULONG v4 = 0;
  std::memcpy(&v4, address + 12, 4);
  return v4;
}

// For the keys of `pids` that the IPv4 table has no row for: the owning pid of a client whose end
// is an IPv6 socket that reached the IPv4 listener through a v4-mapped
// address, which the IPv6 table lists. Keys no row has stay at kNoRow.
Status read_mapped_owning_pids(std::vector<std::uint8_t>& table,
                               std::unordered_map<ClientEnds, DWORD, ClientEndsHash>& pids) {
  Status read = read_tcp_table(table, AF_INET6, sizeof(MIB_TCP6TABLE_OWNER_PID));
  if (!read) return read;
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
    const std::optional<ULONG> client_address = mapped_v4(row.ucLocalAddr);
    const std::optional<ULONG> server_address = mapped_v4(row.ucRemoteAddr);
    if (!client_address || !server_address) continue;
    // Found by its ends as one look in the map, not by a walk over the
    // batch: a batch may hold thousands.
    auto wanted = pids.find(ClientEnds{*client_address, static_cast<u_short>(row.dwLocalPort),
                                       *server_address, static_cast<u_short>(row.dwRemotePort)});
    if (wanted != pids.end() && wanted->second == kNoRow) wanted->second = row.dwOwningPid;
  }
  return Ok{};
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
  LocalMemory<wchar_t> text(raw_text);
  return wide_to_utf8(text.get());
}

}  // namespace

Result<PeerOwner> PeerOwnerFinder::find(NativeSocket connection) {
  return std::move(find_all(std::span<const NativeSocket>(&connection, 1)).front());
}

std::vector<Result<PeerOwner>> PeerOwnerFinder::find_all(
    std::span<const NativeSocket> connections) {
  std::vector<Result<PeerOwner>> owners(connections.size(), Result<PeerOwner>(OsError{0}));
  // Each connection's client end, the row to look for.
  std::vector<std::optional<ClientEnds>> ends(connections.size());
  std::unordered_map<ClientEnds, DWORD, ClientEndsHash> pids;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    sockaddr_in local{};
    sockaddr_in peer{};
    int local_size = sizeof local;
    int peer_size = sizeof peer;
    const SOCKET socket = static_cast<SOCKET>(connections[i]);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      owners[i] = OsError{static_cast<std::uint32_t>(WSAGetLastError())};
      continue;
    }
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
      owners[i] = OsError{WSAEAFNOSUPPORT};
      continue;
    }
    // The client's end is the row whose local side is our peer.
    ends[i] =
        ClientEnds{peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port};
    pids.emplace(*ends[i], 0);
  }
  if (pids.empty()) return owners;

  // A client may end between the table and the open, and its pid go to
  // another process: one created after the table was read, so a process
  // younger than that is not the owner. (Once its handle is open, the pid
  // is not given again.) One read of the table serves the whole batch;
  // Windows answers it from the kernel, in time that grows with every
  // connection on the machine.
  FILETIME table_time{};
  GetSystemTimePreciseAsFileTime(&table_time);
  Status read = read_owning_pids(table_, pids);
  // A client whose socket is IPv6 (dual-stack) has its row in the IPv6
  // table; one that the IPv4 table has no row for is looked for there, so
  // that no client escapes its account by the family of its socket.
  // (Without that table, such clients stay unknown.) A row that is there
  // with no owner is not looked for again: under Wine every table read
  // costs as much as the whole machine's connections.
  if (read && std::any_of(pids.begin(), pids.end(),
                          [](const auto& entry) { return entry.second == kNoRow; })) {
    (void)read_mapped_owning_pids(table_, pids);
  }
  for (auto& entry : pids) {
    if (entry.second == kNoRow) entry.second = 0;
  }
  if (!read) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (ends[i]) owners[i] = read.error();
    }
    return owners;
  }
  // Each owning process opened once, however many of the connections it
  // holds. No row, or one that no process owns any more (0, the idle
  // process, in TIME_WAIT): the client has gone.
  std::unordered_map<DWORD, Result<UniqueHandle>> processes;
  for (const auto& [client_ends, pid] : pids) {
    if (pid == 0 || processes.contains(pid)) continue;
    HANDLE raw_process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (raw_process == nullptr) {
      processes.emplace(pid, OsError{GetLastError()});
      continue;
    }
    UniqueHandle process(raw_process);
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process.get(), &created, &ended, &kernel, &user)) {
      processes.emplace(pid, OsError{GetLastError()});
    } else if (CompareFileTime(&created, &table_time) > 0) {
      processes.emplace(pid, OsError{ERROR_NOT_FOUND});
    } else {
      processes.emplace(pid, std::move(process));
    }
  }
  // The account of each process, read once from its token.
  std::unordered_map<DWORD, Result<PeerOwner>> accounts;
  for (auto& [pid, process] : processes) {
    if (!process) {
      accounts.emplace(pid, process.error());
      continue;
    }
    Result<UniqueHandle> token = process_token(process.value().get());
    if (!token) {
      accounts.emplace(pid, token.error());
      continue;
    }
    Result<std::string> account = token_account(token.value());
    if (!account) {
      accounts.emplace(pid, account.error());
      continue;
    }
    PeerOwner owner;
    owner.account_id = std::move(account.value());
    owner.process.pid = pid;
    owner.process.token = std::make_shared<const UniqueHandle>(std::move(token.value()));
    accounts.emplace(pid, std::move(owner));
  }

  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!ends[i]) continue;
    const DWORD pid = pids.at(*ends[i]);
    if (pid == 0) {
      owners[i] = OsError{ERROR_NOT_FOUND};
      continue;
    }
    owners[i] = accounts.at(pid);
  }
  return owners;
}

std::optional<std::string> account_name(std::string_view account_id) {
  Result<std::wstring> wide_id = utf8_to_wide(account_id);
  if (!wide_id) return std::nullopt;
  PSID raw_sid = nullptr;
  if (!ConvertStringSidToSidW(wide_id.value().c_str(), &raw_sid)) return std::nullopt;
  LocalMemory<void> sid(raw_sid);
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

std::optional<std::string> account_id_of_user(std::string_view) {
  return std::nullopt;
}

std::string subordinate_id_file() {
  return {};
}

std::optional<std::uint32_t> find_client_process(const PeerOwner& owner,
                                                 const ProcessSearchBudget&) {
  return owner.process.pid;
}

}  // namespace platform
