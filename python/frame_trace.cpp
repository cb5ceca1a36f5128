#include "python/frame_trace.h"

#include <span>
#include <utility>

#include <nanobind/nanobind.h>

#include "protocol/frame.h"
#include "python/bindings.h"
#include "python/device_facade.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

velmo::FrameObserver make_frame_forwarder(std::shared_ptr<CallbackSlot> slot) {
  return [slot = std::move(slot)](velmo::FrameDirection direction, std::span<const std::uint8_t> frame) {
    if (!slot->hasCallback()) return;
    const bool fromAdapter = direction == velmo::FrameDirection::FromAdapter;
    const velmo::FrameNames names = velmo::describeFrame(frame, fromAdapter);
    slot->invoke([&] {
      return nb::make_tuple(fromAdapter, nb::str(names.command.data(), names.command.size()),
                            nb::str(names.status.data(), names.status.size()), toBytes(frame));
    });
  };
}

void bind_frame_trace(nb::module_& m) {
  m.def(
      "_trace_frames", [](DeviceFacade& device, nb::object observer) { device.observeFrames(std::move(observer)); },
      "device"_a, "observer"_a.none(),
      "Calls observer((from_adapter, command, status, frame)) with every frame the device sends "
      "(on the calling thread, before it goes out) and receives (on the reader thread); None stops it. "
      "For rirevovozo.device's command log.");
}

}  // namespace rirevovozo
