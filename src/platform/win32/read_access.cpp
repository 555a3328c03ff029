#include "platform/read_access.h"

#include <windows.h>

#include <aclapi.h>

#include <memory>

#include "platform/win32/local_path.h"
#include "platform/win32/local_memory.h"
#include "platform/win32/wide_text.h"

namespace platform {

bool client_may_read(std::string_view, const PeerProcess& process, const std::string& path,
                     const FileIdentity& hashed) {
  if (!process.token || !process.token->valid()) return false;
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  Result<std::wstring> wide_path = utf8_to_wide(path);
  if (!wide_path || !names_local_drive_file(wide_path.value())) return false;

  // A handle that may read the file's security descriptor and nothing
  // more, shared with everyone so that it stands in nobody's way; the same
  // file as was hashed, or the client learns nothing.
  UniqueHandle file(CreateFileW(wide_path.value().c_str(), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr));
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  const FileIdentity opened{info.dwVolumeSerialNumber,
                            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  if (!(opened == hashed)) return false;

  PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
  if (GetSecurityInfo(
          file.get(), SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          nullptr, nullptr, nullptr, nullptr, &raw_descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LocalMemory<void> descriptor(raw_descriptor);

  // AccessCheck takes an impersonation token; identification level lets
  // it look at the client's groups and nothing more.
  HANDLE raw_identification = nullptr;
  if (!DuplicateToken(process.token->get(), SecurityIdentification, &raw_identification)) {
    return false;
  }
  UniqueHandle identification(raw_identification);
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD wanted = FILE_GENERIC_READ;
  MapGenericMask(&wanted, &mapping);
  alignas(PRIVILEGE_SET) unsigned char privileges[256];
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(descriptor.get(), identification.get(), wanted, &mapping,
                   reinterpret_cast<PRIVILEGE_SET*>(privileges), &privileges_size, &granted,
                   &allowed)) {
    return false;
  }
  return allowed != FALSE && (granted & wanted) == wanted;
}

}  // namespace platform
