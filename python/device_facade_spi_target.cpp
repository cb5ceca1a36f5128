// DeviceFacade: SPI target (emulation) methods. Settings are the plain int
// values of the SPI enumerations; unlike the controller, mode comes before
// bit_order.
#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/status_errors.h"
#include "python/sync_command.h"
#include "python/values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::StatusCode;
using velmo::VelmoSDK;

void bind_device_facade_spi_target(DeviceFacadeClass& cls) {
  defSync<&VelmoSDK::spiTargetInit>(
      cls, "spi_target_init", "mode"_a, "bit_order"_a, "chip_select"_a, "chip_select_polarity"_a, "model"_a, "engine"_a,
      "Start emulating an SPI target (SpiMode, SpiBitOrder, SpiChipSelect, SpiChipSelectPolarity, SpiTargetModel "
      "and SpiTargetEngine values). Returns the emulated memory size (0 when not reported).");
  defSync<&VelmoSDK::spiTargetSetParameters>(
      cls, "spi_target_set_parameters", "mode"_a, "bit_order"_a, "chip_select"_a, "chip_select_polarity"_a, "model"_a,
      "engine"_a, "Change the running SPI target emulation. Returns the emulated memory size (0 when not reported).");
  // Hand-written: one Python bytes object fills two parameters, the id's
  // length and its fixed 8-byte field.
  defCommand(
      cls, "spi_target_set_flash_config",
      [](DeviceFacade& self, std::string_view op, std::uint8_t addressBytes, std::uint16_t pageSize,
         std::uint32_t writeCycleUs, const nb::bytes& jedecId, std::uint8_t flags) {
        // A longer id cannot be carried, a shorter one is padded with zeros.
        const auto field = jedecIdField(copyBytes(jedecId));
        if (!field) raise_for_status(StatusCode::SDK_ERROR_WRONG_REQUEST, op);
        const auto length = static_cast<std::uint8_t>(jedecId.size());
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.spiTargetSetFlashConfig(addressBytes, pageSize, writeCycleUs, length, *field, flags);
        });
      },
      "address_bytes"_a, "page_size"_a, "write_cycle_us"_a, "jedec_id"_a, "flags"_a,
      "Configure the emulated flash: address bytes, page size, write cycle time and JEDEC id (at most 8 bytes).");
  defSync<&VelmoSDK::spiTargetWriteMemory>(
      cls, "spi_target_write_memory", "memory_address"_a, "data"_a,
      "Write 1 to 32768 bytes into the emulated memory at memory_address, over the bulk channel.");
  defSync<&VelmoSDK::spiTargetReadMemory>(
      cls, "spi_target_read_memory", "memory_address"_a, "length"_a,
      "Read 1 to 32768 bytes of the emulated memory from memory_address, over the bulk channel.");
}

}  // namespace rirevovozo
