// Whether a program can be handed [path, arg] at all, decided before
// anything is started.
//
// A start that passed the allow-check ends the running child before it
// launches the new one, so every reason the launch would fail that lies in
// the request itself must be found first: a start that cannot launch must
// leave the running child alone. check_launch_arguments answers with the
// very error the launch would have met (so the client reads the same text),
// without touching any process, file or handle.
//
// Linux: one argument string (path or arg, with its terminating NUL) may
// not exceed the kernel's limit for one string, 32 pages (E2BIG).
// Windows: the command line built from them must convert to UTF-16 and fit
// CreateProcessW's 32767 characters, its terminating NUL included
// (ERROR_FILENAME_EXCED_RANGE).
//
// `arg` must not contain a NUL character (the caller checks that first).
// Pure apart from asking the system its page size; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

std::optional<OsError> check_launch_arguments(std::string_view path, std::string_view arg);

}  // namespace platform
