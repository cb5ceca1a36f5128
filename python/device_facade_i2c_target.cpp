// DeviceFacade: I2C target (emulation) methods. Settings are the plain int
// values of the I2C target enumerations.
#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/sync_command.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::VelmoSDK;

void bind_device_facade_i2c_target(DeviceFacadeClass& cls) {
  // All three enumeration arguments are plain ints; the return is the memory size reported by the
  // adapter, 0 when it reports none.
  defSync<&VelmoSDK::i2cTargetInit>(
      cls, "i2c_target_init", "bus"_a, "address"_a, "address_mode"_a, "memory_layout"_a, "model"_a,
      "Start emulating an I2C target at address on bus (I2cTargetAddressMode, I2cTargetMemoryLayout and "
      "I2cTargetModel values). Returns the emulated memory size reported by the adapter (0 when not reported).");
  // Same arguments and return as i2c_target_init, applied to an emulation that is already running.
  defSync<&VelmoSDK::i2cTargetSetParameters>(
      cls, "i2c_target_set_parameters", "bus"_a, "address"_a, "address_mode"_a, "memory_layout"_a, "model"_a,
      "Change the running I2C target emulation. Returns the emulated memory size (0 when not reported).");
  // Eight positional settings with no defaults; wp_start and wp_end bound the write-protected
  // range.
  defSync<&VelmoSDK::i2cTargetSetEepromConfig>(
      cls, "i2c_target_set_eeprom_config", "total_size"_a, "page_size"_a, "write_cycle_us"_a, "erase_cycle_us"_a,
      "busy_behavior"_a, "erased_value"_a, "wp_start"_a, "wp_end"_a,
      "Configure the emulated EEPROM: sizes, write and erase cycle times, behaviour while busy "
      "(I2cTargetEepromBusyBehavior value), erased value and write-protected range.");
  // scope picks page or whole chip; address is still required when the whole chip is erased.
  defSync<&VelmoSDK::i2cTargetErase>(cls, "i2c_target_erase", "scope"_a, "address"_a,
                                     "Erase the page at address, or the whole chip (an I2cTargetEraseScope value).");
  defSync<&VelmoSDK::i2cTargetSetRegisterRegion>(
      cls, "i2c_target_set_register_region", "start_address"_a, "end_address"_a, "access"_a, "width"_a, "flags"_a,
      "Declare a register region of the emulated register map (access: an I2cTargetRegisterAccess value).");
  // Data travels over the bulk channel, so the 1 to 32768 byte limit in the docstring applies.
  defSync<&VelmoSDK::i2cTargetWriteMemory>(
      cls, "i2c_target_write_memory", "memory_address"_a, "data"_a,
      "Write 1 to 32768 bytes into the emulated memory at memory_address, over the bulk channel.");
  // length is a byte count within the same 1 to 32768 range as writes.
  defSync<&VelmoSDK::i2cTargetReadMemory>(
      cls, "i2c_target_read_memory", "memory_address"_a, "length"_a,
      "Read 1 to 32768 bytes of the emulated memory from memory_address, over the bulk channel.");
}

}  // namespace rirevovozo
