/*
 * Builds the frame observer that feeds a DeviceFacade's trace to Python, and registers the module
 * functions around it. make_frame_forwarder wraps a shared CallbackSlot. It sorts each frame by
 * direction, drops bulk payloads unless asked for them, and names the other frames through
 * describeFrame before the slot builds the tuple. _trace_frames hands the observer to
 * DeviceFacade::observeFrames. _describe_frame applies the same naming to bytes already captured,
 * and _command_ids publishes the protocol's command list by name.
 */
#include "python/frame_trace.h"

#include <span>
#include <utility>

#include <nanobind/nanobind.h>

#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "python/bindings.h"
#include "python/device_facade.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

velmo::FrameObserver make_frame_forwarder(std::shared_ptr<CallbackSlot> slot, bool payloads) {
  return [slot = std::move(slot), payloads](velmo::FrameDirection direction, std::span<const std::uint8_t> frame) {
    // Checked before any sorting or naming, so with no observer stored a frame costs this one
    // check and no Python work.
    if (!slot->hasCallback()) return;
    const bool payload =
        direction == velmo::FrameDirection::PayloadToAdapter || direction == velmo::FrameDirection::PayloadFromAdapter;
    if (payload && !payloads) return;
    const bool fromAdapter =
        direction == velmo::FrameDirection::FromAdapter || direction == velmo::FrameDirection::PayloadFromAdapter;
    // Payloads are never passed to describeFrame; both name slots of their tuple are None.
    if (payload) {
      slot->invoke([&] { return nb::make_tuple(fromAdapter, nb::none(), nb::none(), toBytes(frame)); });
      return;
    }
    const velmo::FrameNames names = velmo::describeFrame(frame, fromAdapter);
    // The tuple is built inside the lambda, so the slot creates every Python object under the lock
    // it takes. The lambda holds references to names and frame, which stay alive until this
    // observer returns.
    slot->invoke([&] {
      return nb::make_tuple(fromAdapter, nb::str(names.command.data(), names.command.size()),
                            nb::str(names.status.data(), names.status.size()), toBytes(frame));
    });
  };
}

void bind_frame_trace(nb::module_& m) {
  m.def(
      "_trace_frames",
      [](DeviceFacade& device, nb::object observer, bool payloads) {
        device.observeFrames(std::move(observer), payloads);
      },
      "device"_a, "observer"_a.none(), "payloads"_a = false,
      nb::sig("def _trace_frames(device: DeviceFacade, observer: "
              "collections.abc.Callable[[tuple[bool, str | None, str | None, bytes]], None] | None, "
              "payloads: bool = False) -> None"),
      "Calls observer((from_adapter, command, status, frame)) with every frame the device sends "
      "(on the calling thread, before it goes out) and receives (on the reader thread); None stops it. "
      "With payloads=True also every bulk payload, as (from_adapter, None, None, payload), on the thread "
      "that moves it. For rirevovozo.device's command log and recordings.");
  m.def(
      "_describe_frame",
      [](nb::bytes frame, bool fromAdapter) {
        // The bytes object's buffer is only viewed for the duration of the call; a frame too short
        // to name gives empty strings rather than an error.
        const velmo::FrameNames names =
            velmo::describeFrame({reinterpret_cast<const std::uint8_t*>(frame.c_str()), frame.size()}, fromAdapter);
        return nb::make_tuple(nb::str(names.command.data(), names.command.size()),
                              nb::str(names.status.data(), names.status.size()));
      },
      "frame"_a, "from_adapter"_a, nb::sig("def _describe_frame(frame: bytes, from_adapter: bool) -> tuple[str, str]"),
      "(command, status): the names a frame carries, as the frame log shows them: the command's (for a "
      "notification from the adapter, its kind's) and a response's status name; \"\" for what names nothing "
      "known or is too short to hold.");

  // Every command the host sends, by the name frames are logged with: the
  // protocol's one command list, so that Python code (the tests' scripted
  // adapters, fault settings) names commands rather than spelling their ids.
  nb::dict commands;
  // Keys are the logged names; if two entries shared a name, the later id would replace the
  // earlier in the dict.
  for (const auto& entry : velmo::kCommandNames) {
    commands[nb::str(entry.name.data(), entry.name.size())] = entry.command.id();
  }
  m.attr("_command_ids") = commands;
}

}  // namespace rirevovozo
