/*
 * Closes a held kernel handle when another replaces it.
 */
#include "platform/native_handle.h"

#include <windows.h>

namespace platform {

void UniqueHandle::reset(Native native) {
  // Must precede the assignment, which overwrites the old value.
  if (valid()) CloseHandle(native_);
  native_ = native;
}

}  // namespace platform
