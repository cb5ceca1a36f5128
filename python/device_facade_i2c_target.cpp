// DeviceFacade: I2C target (emulation) methods. Settings are the plain int
// values of the I2C target enumerations.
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
  StatusCode (VelmoSDK::*method)(std::uint8_t, std::uint16_t, velmo::I2cTargetAddressMode, velmo::I2cTargetMemoryLayout,
                                 velmo::I2cTargetModel, std::uint32_t&);
  const char* doc;
};

constexpr TargetSetup kTargetSetups[] = {
    {"i2c_target_init", &VelmoSDK::i2cTargetInit,
     "Start emulating an I2C target at address on bus (I2cTargetAddressMode, I2cTargetMemoryLayout and "
     "I2cTargetModel values). Returns the emulated memory size reported by the adapter (0 when not reported)."},
    {"i2c_target_set_parameters", &VelmoSDK::i2cTargetSetParameters,
     "Change the running I2C target emulation. Returns the emulated memory size (0 when not reported)."},
};

}  // namespace

void bind_device_facade_i2c_target(DeviceFacadeClass& cls) {
  for (const auto& setup : kTargetSetups) {
    cls.def(
        setup.name,
        [setup](DeviceFacade& self, std::uint8_t bus, std::uint16_t address, std::uint8_t addressMode,
                std::uint8_t memoryLayout, std::uint8_t model) {
          std::uint32_t memorySize = 0;
          self.run(setup.name, [&](VelmoSDK& sdk) {
            return (sdk.*setup.method)(bus, address, static_cast<velmo::I2cTargetAddressMode>(addressMode),
                                       static_cast<velmo::I2cTargetMemoryLayout>(memoryLayout),
                                       static_cast<velmo::I2cTargetModel>(model), memorySize);
          });
          return memorySize;
        },
        "bus"_a, "address"_a, "address_mode"_a, "memory_layout"_a, "model"_a, setup.doc);
  }
  defCommand(
      cls, "i2c_target_set_eeprom_config",
      [](DeviceFacade& self, std::string_view op, std::uint16_t totalSize, std::uint16_t pageSize,
         std::uint32_t writeCycleUs, std::uint32_t eraseCycleUs, std::uint8_t busyBehavior, std::uint8_t erasedValue,
         std::uint16_t wpStart, std::uint16_t wpEnd) {
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.i2cTargetSetEepromConfig(totalSize, pageSize, writeCycleUs, eraseCycleUs,
                                              static_cast<velmo::I2cTargetEepromBusyBehavior>(busyBehavior),
                                              erasedValue, wpStart, wpEnd);
        });
      },
      "total_size"_a, "page_size"_a, "write_cycle_us"_a, "erase_cycle_us"_a, "busy_behavior"_a, "erased_value"_a,
      "wp_start"_a, "wp_end"_a,
      "Configure the emulated EEPROM: sizes, write and erase cycle times, behaviour while busy "
      "(I2cTargetEepromBusyBehavior value), erased value and write-protected range.");
  defCommand(
      cls, "i2c_target_erase",
      [](DeviceFacade& self, std::string_view op, std::uint8_t scope, std::uint16_t address) {
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.i2cTargetErase(static_cast<velmo::I2cTargetEraseScope>(scope), address);
        });
      },
      "scope"_a, "address"_a, "Erase the page at address, or the whole chip (an I2cTargetEraseScope value).");
  defCommand(
      cls, "i2c_target_set_register_region",
      [](DeviceFacade& self, std::string_view op, std::uint16_t startAddress, std::uint16_t endAddress,
         std::uint8_t access, std::uint8_t width, std::uint8_t flags) {
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.i2cTargetSetRegisterRegion(startAddress, endAddress,
                                                static_cast<velmo::I2cTargetRegisterAccess>(access), width, flags);
        });
      },
      "start_address"_a, "end_address"_a, "access"_a, "width"_a, "flags"_a,
      "Declare a register region of the emulated register map (access: an I2cTargetRegisterAccess value).");
  defTargetMemory(cls, {"i2c_target_write_memory", &VelmoSDK::i2cTargetWriteMemory, "i2c_target_read_memory",
                        &VelmoSDK::i2cTargetReadMemory,
                        "Write 1 to 32768 bytes into the emulated memory at memory_address, over the bulk channel.",
                        "Read 1 to 32768 bytes of the emulated memory from memory_address, over the bulk channel."});
}

}  // namespace rirevovozo
