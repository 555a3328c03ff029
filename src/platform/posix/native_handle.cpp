/*
 * Closes the descriptor a UniqueHandle holds before it takes another.
 */
#include "platform/native_handle.h"

#include <unistd.h>

namespace platform {

void UniqueHandle::reset(Native native) {
  if (valid()) ::close(native_);
  native_ = native;
}

}  // namespace platform
