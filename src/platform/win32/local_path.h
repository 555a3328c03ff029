// Which paths a client may have the service open on Windows.
//
// Opening a path is not a neutral act for a service running as LocalSystem:
// opening a named pipe (\\.\pipe\x) lets the pipe's server impersonate the
// service; a network path (\\host\share\x) makes the service authenticate
// to that host with the machine's credentials; a device path (\\.\x, or a
// reserved name such as NUL or COM1 anywhere) talks to a driver. So a path
// is judged before anything is opened, and only a file on a drive passes:
// "C:\dir\prog.exe", a relative path, or the long form "\\?\C:\dir\prog.exe".
// Forward slashes count as the separators Windows takes them for. Safe from
// any thread.
#pragma once

#include <string>

namespace platform {

bool names_local_drive_file(const std::wstring& path);

}  // namespace platform
