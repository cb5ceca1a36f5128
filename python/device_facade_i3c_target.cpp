// DeviceFacade: I3C target (emulation) methods.
#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::StatusCode;
using velmo::VelmoSDK;

struct TargetSetup {
  const char* name;
  StatusCode (VelmoSDK::*method)(velmo::I3cTargetMemoryLayout, VelmoSDK::Bytes, velmo::I3cBCR, std::uint8_t,
                                 std::uint8_t, std::uint16_t, std::uint16_t);
  const char* doc;
};

constexpr TargetSetup kTargetSetups[] = {
    {"i3c_target_init", &VelmoSDK::i3cTargetInit,
     "Start emulating an I3C target: memory layout (an I3cTargetMemoryLayout value), 6-byte PID (most significant "
     "byte first), BCR, DCR, static address (at most 0x7F), MWL and MRL (at most 1024)."},
    {"i3c_target_set_parameters", &VelmoSDK::i3cTargetSetParameters,
     "Change the running I3C target emulation; arguments as i3c_target_init."},
};

}  // namespace

void bind_device_facade_i3c_target(DeviceFacadeClass& cls) {
  for (const auto& setup : kTargetSetups) {
    cls.def(
        setup.name,
        [setup](DeviceFacade& self, std::uint8_t memoryLayout, const nb::bytes& pid, std::uint8_t bcr, std::uint8_t dcr,
                std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl) {
          const auto pidBytes = copyBytes(pid);
          self.run(setup.name, [&](VelmoSDK& sdk) {
            return (sdk.*setup.method)(static_cast<velmo::I3cTargetMemoryLayout>(memoryLayout), pidBytes, bcr, dcr,
                                       staticAddress, mwl, mrl);
          });
        },
        "memory_layout"_a, "pid"_a, "bcr"_a, "dcr"_a, "static_address"_a, "mwl"_a, "mrl"_a, setup.doc);
  }
  defTargetMemory(cls, {"i3c_target_write_memory", &VelmoSDK::i3cTargetWriteMemory, "i3c_target_read_memory",
                        &VelmoSDK::i3cTargetReadMemory,
                        "Write up to 1024 bytes into the emulated target's memory at memory_address (below 1024).",
                        "Read up to 1024 bytes of the emulated target's memory from memory_address (below 1024)."});
}

}  // namespace rirevovozo
