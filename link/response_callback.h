// The one callback shape the device link uses to hand bytes upwards: the
// driver passes raw input reports, the manager and the SDK pass whole frames.
// Errors: none. Threading: callbacks of this type are called on the driver's
// reader thread; the buffer is only valid for the duration of the call.
#pragma once

#include <functional>

#include "common/byte_buffer.h"

namespace velmo {

using ResponseCallback = std::function<void(const ByteBuffer&)>;

}  // namespace velmo
