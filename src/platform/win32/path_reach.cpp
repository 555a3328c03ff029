#include "platform/path_reach.h"

#include <windows.h>

#include <aclapi.h>

#include "platform/win32/local_memory.h"
#include "platform/win32/local_path.h"
#include "platform/win32/wide_text.h"

namespace platform {

namespace {

// A handle that may read a file's (or directory's) security descriptor and
// nothing more, shared with everyone so that it stands in nobody's way.
UniqueHandle open_for_security(const std::wstring& path) {
  return UniqueHandle(CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
      nullptr));
}

// Whether `identification` (an identification-level token) is granted all
// of `wanted` on the object `handle` opens.
bool granted(const UniqueHandle& handle, const UniqueHandle& identification, DWORD wanted) {
  PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
  if (GetSecurityInfo(
          handle.get(), SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          nullptr, nullptr, nullptr, nullptr, &raw_descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LocalMemory<void> descriptor(raw_descriptor);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&wanted, &mapping);
  alignas(PRIVILEGE_SET) unsigned char privileges[256];
  DWORD privileges_size = sizeof privileges;
  DWORD access = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(descriptor.get(), identification.get(), wanted, &mapping,
                   reinterpret_cast<PRIVILEGE_SET*>(privileges), &privileges_size, &access,
                   &allowed)) {
    return false;
  }
  return allowed != FALSE && (access & wanted) == wanted;
}

// The directory that holds `path`: everything before its last separator
// ("C:\" for "C:\x", "." for a bare name).
std::wstring directory_of(const std::wstring& path) {
  const std::size_t last = path.find_last_of(L"\\/");
  if (last == std::wstring::npos) {
    return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) + L"." : L".";
  }
  return path.substr(0, last + 1);
}

}  // namespace

PathReach reach_as(const PeerOwner& owner, const std::string& path, std::chrono::milliseconds) {
  PathReach reach;
  const PeerProcess& process = owner.process;
  if (!process.token || !process.token->valid()) return reach;
  if (path.empty() || path.find('\0') != std::string::npos) return reach;
  Result<std::wstring> wide_path = utf8_to_wide(path);
  if (!wide_path || !names_local_drive_file(wide_path.value())) return reach;

  const UniqueHandle file = open_for_security(wide_path.value());
  if (!file.valid()) return reach;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return reach;

  // AccessCheck takes an impersonation token; identification level lets it
  // look at the client's groups and nothing more.
  HANDLE raw_identification = nullptr;
  if (!DuplicateToken(process.token->get(), SecurityIdentification, &raw_identification)) {
    return reach;
  }
  const UniqueHandle identification(raw_identification);
  // Reached as a listing of its directory, or a look at the file's own
  // attributes, would reach it: what the client's own programs may see.
  // (Traversing the directories above is every account's right by default.)
  const UniqueHandle directory = open_for_security(directory_of(wide_path.value()));
  reach.reached = granted(file, identification, FILE_READ_ATTRIBUTES) ||
                  (directory.valid() && granted(directory, identification, FILE_LIST_DIRECTORY));
  if (!reach.reached) return reach;
  reach.readable = granted(file, identification, FILE_GENERIC_READ);
  reach.identity = {info.dwVolumeSerialNumber,
                    (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return reach;
}

}  // namespace platform
