// DeviceFacade: SPI target (emulation) methods. Settings are the plain int
// values of the SPI enumerations; unlike the controller, mode comes before
// bit_order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/values.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

namespace {

using velmo::StatusCode;
using velmo::VelmoSDK;

struct TargetSetup {
  const char* name;
  StatusCode (VelmoSDK::*method)(velmo::SpiMode, velmo::SpiBitOrder, velmo::SpiChipSelect, velmo::SpiChipSelectPolarity,
                                 velmo::SpiTargetModel, velmo::SpiTargetEngine, std::uint32_t&);
  const char* doc;
};

constexpr TargetSetup kTargetSetups[] = {
    {"spi_target_init", &VelmoSDK::spiTargetInit,
     "Start emulating an SPI target (SpiMode, SpiBitOrder, SpiChipSelect, SpiChipSelectPolarity, SpiTargetModel "
     "and SpiTargetEngine values). Returns the emulated memory size (0 when not reported)."},
    {"spi_target_set_parameters", &VelmoSDK::spiTargetSetParameters,
     "Change the running SPI target emulation. Returns the emulated memory size (0 when not reported)."},
};

}  // namespace

void bind_device_facade_spi_target(DeviceFacadeClass& cls) {
  for (const auto& setup : kTargetSetups) {
    cls.def(
        setup.name,
        [setup](DeviceFacade& self, std::uint8_t mode, std::uint8_t bitOrder, std::uint8_t chipSelect,
                std::uint8_t chipSelectPolarity, std::uint8_t model, std::uint8_t engine) {
          std::uint32_t memorySize = 0;
          self.run(setup.name, [&](VelmoSDK& sdk) {
            return (sdk.*setup.method)(static_cast<velmo::SpiMode>(mode), static_cast<velmo::SpiBitOrder>(bitOrder),
                                       static_cast<velmo::SpiChipSelect>(chipSelect),
                                       static_cast<velmo::SpiChipSelectPolarity>(chipSelectPolarity),
                                       static_cast<velmo::SpiTargetModel>(model),
                                       static_cast<velmo::SpiTargetEngine>(engine), memorySize);
          });
          return memorySize;
        },
        "mode"_a, "bit_order"_a, "chip_select"_a, "chip_select_polarity"_a, "model"_a, "engine"_a, setup.doc);
  }
  defCommand(
      cls, "spi_target_set_flash_config",
      [](DeviceFacade& self, std::string_view op, std::uint8_t addressBytes, std::uint16_t pageSize,
         std::uint32_t writeCycleUs, const nb::bytes& jedecId, std::uint8_t flags) {
        // The adapter takes the id in a fixed 8-byte field: a longer id cannot
        // be carried, a shorter one is padded with zeros.
        const auto field = jedecIdField(copyBytes(jedecId));
        if (!field) raise_for_status(StatusCode::SDK_ERROR_WRONG_REQUEST, op);
        const auto length = static_cast<std::uint8_t>(jedecId.size());
        self.run(op, [&](VelmoSDK& sdk) {
          return sdk.spiTargetSetFlashConfig(addressBytes, pageSize, writeCycleUs, length, *field, flags);
        });
      },
      "address_bytes"_a, "page_size"_a, "write_cycle_us"_a, "jedec_id"_a, "flags"_a,
      "Configure the emulated flash: address bytes, page size, write cycle time and JEDEC id (at most 8 bytes).");
  defTargetMemory(cls, {"spi_target_write_memory", &VelmoSDK::spiTargetWriteMemory, "spi_target_read_memory",
                        &VelmoSDK::spiTargetReadMemory,
                        "Write 1 to 32768 bytes into the emulated memory at memory_address, over the bulk channel.",
                        "Read 1 to 32768 bytes of the emulated memory from memory_address, over the bulk channel."});
}

}  // namespace rirevovozo
