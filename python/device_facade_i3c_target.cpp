// DeviceFacade: I3C target (emulation) methods.
#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/sync_command.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::VelmoSDK;

void bind_device_facade_i3c_target(DeviceFacadeClass& cls) {
  // pid is the 6-byte identifier, most significant byte first; the static address may be at most
  // 0x7F and MWL and MRL at most 1024, per the docstring.
  defSync<&VelmoSDK::i3cTargetInit>(
      cls, "i3c_target_init", "memory_layout"_a, "pid"_a, "bcr"_a, "dcr"_a, "static_address"_a, "mwl"_a, "mrl"_a,
      "Start emulating an I3C target: memory layout (an I3cTargetMemoryLayout value), 6-byte PID (most significant "
      "byte first), BCR, DCR, static address (at most 0x7F), MWL and MRL (at most 1024).");
  // Takes the same seven arguments in the same order as i3c_target_init.
  defSync<&VelmoSDK::i3cTargetSetParameters>(cls, "i3c_target_set_parameters", "memory_layout"_a, "pid"_a, "bcr"_a,
                                             "dcr"_a, "static_address"_a, "mwl"_a, "mrl"_a,
                                             "Change the running I3C target emulation; arguments as i3c_target_init.");
  // Memory addresses stay below 1024 and transfers are up to 1024 bytes, a smaller limit than the
  // 32768-byte bulk transfers elsewhere.
  defSync<&VelmoSDK::i3cTargetWriteMemory>(
      cls, "i3c_target_write_memory", "memory_address"_a, "data"_a,
      "Write up to 1024 bytes into the emulated target's memory at memory_address (below 1024).");
  // length follows the same 1024-byte limit as writes.
  defSync<&VelmoSDK::i3cTargetReadMemory>(
      cls, "i3c_target_read_memory", "memory_address"_a, "length"_a,
      "Read up to 1024 bytes of the emulated target's memory from memory_address (below 1024).");
}

}  // namespace rirevovozo
