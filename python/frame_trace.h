// The frame trace: hands every frame a DeviceFacade sends or receives to a
// Python observer, for the command log of the friendlier Python face.
//
// Errors: nothing here throws into the link; an observer that raises is
// logged through "rirevovozo.backend" (by its CallbackSlot) and the frame
// goes on as if nobody had looked.
// Threading: the forwarder runs on the thread that sends a frame and on the
// link's reader thread for frames received, and takes the interpreter lock
// itself (through the slot). With no observer stored it never touches Python.
#pragma once

#include <memory>

#include "link/response_callback.h"
#include "python/callback_slot.h"

namespace rirevovozo {

// A link frame observer calling `slot`'s callback with one tuple per frame:
// (from_adapter: bool, command: str, status: str, frame: bytes). `command`
// is the command's name (for a notification, its kind's), `status` the
// status name of a response; either is "" when the frame names nothing known.
// With `payloads`, bulk payloads come too, as (from_adapter, None, None,
// payload: bytes); without, they are left out (they can be large).
// Blocks the calling thread while the callback runs.
velmo::FrameObserver make_frame_forwarder(std::shared_ptr<CallbackSlot> slot, bool payloads);

}  // namespace rirevovozo
