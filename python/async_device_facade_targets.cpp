// AsyncDeviceFacade: target-mode commands (emulated I2C, SPI and I3C
// targets) and the bulk capability query.
#include <cstdint>

#include "python/async_command.h"
#include "python/bindings.h"
#include "python/values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::VelmoAsyncSDK;

// Binds the I2C target commands: after the SDK method pointer come the Python keyword names of its
// parameters, in order, then the docstring.
void bindI2cTarget(AsyncDeviceFacadeClass& cls) {
  defAsync<&VelmoAsyncSDK::i2cTargetInit>(cls, "i2c_target_init", "bus"_a, "address"_a, "address_mode"_a,
                                          "memory_layout"_a, "model"_a, "Start emulating an I2C target.");
  defAsync<&VelmoAsyncSDK::i2cTargetSetParameters>(cls, "i2c_target_set_parameters", "bus"_a, "address"_a,
                                                   "address_mode"_a, "memory_layout"_a, "model"_a,
                                                   "Change the emulated I2C target's settings.");
  // Sets the emulated EEPROM's size, page size, cycle timing, busy behaviour, erased value and
  // write-protect window in one command.
  defAsync<&VelmoAsyncSDK::i2cTargetSetEepromConfig>(
      cls, "i2c_target_set_eeprom_config", "total_size"_a, "page_size"_a, "write_cycle_us"_a, "erase_cycle_us"_a,
      "busy_behavior"_a, "erased_value"_a, "wp_start"_a, "wp_end"_a, "Configure the emulated EEPROM.");
  defAsync<&VelmoAsyncSDK::i2cTargetErase>(cls, "i2c_target_erase", "scope"_a, "address"_a,
                                           "Erase the emulated memory (all, a page or a byte).");
  defAsync<&VelmoAsyncSDK::i2cTargetSetRegisterRegion>(cls, "i2c_target_set_register_region", "start_address"_a,
                                                       "end_address"_a, "access"_a, "width"_a, "flags"_a,
                                                       "Declare a register region of the emulated target.");
}

void bindSpiTarget(AsyncDeviceFacadeClass& cls) {
  defAsync<&VelmoAsyncSDK::spiTargetInit>(cls, "spi_target_init", "mode"_a, "bit_order"_a, "chip_select"_a,
                                          "chip_select_polarity"_a, "model"_a, "engine"_a,
                                          "Start emulating an SPI target.");
  defAsync<&VelmoAsyncSDK::spiTargetSetParameters>(cls, "spi_target_set_parameters", "mode"_a, "bit_order"_a,
                                                   "chip_select"_a, "chip_select_polarity"_a, "model"_a, "engine"_a,
                                                   "Change the emulated SPI target's settings.");
  // Written by hand rather than with defAsync because the JEDEC id arrives as bytes of any length.
  // It must become a fixed field plus a length before the SDK call, and the transaction id is
  // taken as the first argument.
  cls.def(
      "spi_target_set_flash_config",
      [](AsyncDeviceFacade& self, velmo::TransactionId id, std::uint8_t addressBytes, std::uint16_t pageSize,
         std::uint32_t writeCycleUs, const nb::bytes& jedecId, std::uint8_t flags) -> int {
        // A longer id cannot be carried: refused without sending, as the
        // status the encoders give for an argument that does not fit.
        const auto field = jedecIdField({reinterpret_cast<const std::uint8_t*>(jedecId.c_str()), jedecId.size()});
        // An empty field means the id did not fit (for example 9 bytes). Nothing is sent, and the
        // caller gets the wrong-request status as a plain int, the same type that send returns.
        if (!field) return static_cast<int>(velmo::StatusCode::SDK_ERROR_WRONG_REQUEST);
        // Narrowing cannot lose bits once the check above has passed, since a fitting id holds at
        // most 8 bytes. A 3-byte id gives length 3.
        const auto length = static_cast<std::uint8_t>(jedecId.size());
        // The SDK call runs through send, and the lambda captures the converted field and length
        // by reference.
        return self.send([&](VelmoAsyncSDK& sdk) {
          return sdk.spiTargetSetFlashConfig(id, addressBytes, pageSize, writeCycleUs, length, *field, flags);
        });
      },
      "id"_a, "address_bytes"_a, "page_size"_a, "write_cycle_us"_a, "jedec_id"_a, "flags"_a,
      "Configure the emulated flash; a JEDEC id longer than 8 bytes returns SDK_ERROR_WRONG_REQUEST unsent.");
}

void bindI3cTarget(AsyncDeviceFacadeClass& cls) {
  // mwl and mrl default to 1024, so Python callers may leave them out.
  defAsync<&VelmoAsyncSDK::i3cTargetInit>(cls, "i3c_target_init", "memory_layout"_a, "pid"_a, "bcr"_a, "dcr"_a,
                                          "static_address"_a, "mwl"_a = 1024, "mrl"_a = 1024,
                                          "Start emulating an I3C target.");
  // Uses the same defaults as i3c_target_init, so leaving out mwl and mrl here gives the values an
  // init without them would get.
  defAsync<&VelmoAsyncSDK::i3cTargetSetParameters>(cls, "i3c_target_set_parameters", "memory_layout"_a, "pid"_a,
                                                   "bcr"_a, "dcr"_a, "static_address"_a, "mwl"_a = 1024, "mrl"_a = 1024,
                                                   "Change the emulated I3C target's settings.");
  defAsync<&VelmoAsyncSDK::i3cTargetWriteMemory>(cls, "i3c_target_write_memory", "memory_address"_a, "data"_a,
                                                 "Write the emulated I3C target's memory.");
  defAsync<&VelmoAsyncSDK::i3cTargetReadMemory>(cls, "i3c_target_read_memory", "memory_address"_a, "length"_a,
                                                "Read the emulated I3C target's memory.");
}

}  // namespace

// Called from module init after bind_async_device_facade has created the class. It adds the bulk
// capability query, then the I2C, SPI and I3C target families.
void bind_async_device_facade_targets(AsyncDeviceFacadeClass& cls) {
  defAsync<&VelmoAsyncSDK::getBulkCapabilities>(cls, "get_bulk_capabilities",
                                                "Ask which commands may use the bulk channel.");
  bindI2cTarget(cls);
  bindSpiTarget(cls);
  bindI3cTarget(cls);
}

}  // namespace rirevovozo
