// The one callback shape the device link uses to hand bytes upwards: the
// driver passes raw input reports, the manager and the SDK pass whole frames.
// Errors: none. Threading: response callbacks are called on the driver's
// reader thread; a frame observer on the thread that sends (frames to the
// adapter) and on the reader thread (frames from it), and for a bulk payload
// on the thread that moves it. The bytes are only valid for the duration of
// the call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/byte_buffer.h"

namespace velmo {

using ResponseCallback = std::function<void(const ByteBuffer&)>;

// Frames cross the HID channel; payloads are the data blocks of bulk
// commands, which cross the bulk channel after (writes) or besides (reads)
// their command's frames.
enum class FrameDirection { ToAdapter, FromAdapter, PayloadToAdapter, PayloadFromAdapter };
// Sees every whole frame and bulk payload crossing the link, for traces and
// recordings.
using FrameObserver = std::function<void(FrameDirection, std::span<const std::uint8_t>)>;

}  // namespace velmo
