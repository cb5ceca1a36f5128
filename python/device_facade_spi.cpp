// DeviceFacade: SPI controller methods. Settings are the plain int values of
// the SPI enumerations.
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

struct SpiSetup {
  const char* name;
  StatusCode (VelmoSDK::*method)(velmo::SpiBitOrder, velmo::SpiMode, velmo::SpiDataWidth, velmo::SpiChipSelect,
                                 velmo::SpiChipSelectPolarity, std::uint32_t);
};

constexpr SpiSetup kSpiSetups[] = {
    {"spi_controller_init", &VelmoSDK::spiControllerInit},
    {"spi_set_parameters", &VelmoSDK::spiSetParameters},
};

}  // namespace

void bind_device_facade_spi(DeviceFacadeClass& cls) {
  for (const auto& setup : kSpiSetups) {
    cls.def(
        setup.name,
        [setup](DeviceFacade& self, std::uint8_t bitOrder, std::uint8_t mode, std::uint8_t dataWidth,
                std::uint8_t chipSelect, std::uint8_t chipSelectPolarity, std::uint32_t frequencyHz) {
          self.run(setup.name, [&](VelmoSDK& sdk) {
            return (sdk.*setup.method)(static_cast<velmo::SpiBitOrder>(bitOrder), static_cast<velmo::SpiMode>(mode),
                                       static_cast<velmo::SpiDataWidth>(dataWidth),
                                       static_cast<velmo::SpiChipSelect>(chipSelect),
                                       static_cast<velmo::SpiChipSelectPolarity>(chipSelectPolarity), frequencyHz);
          });
        },
        "bit_order"_a, "mode"_a, "data_width"_a, "chip_select"_a, "chip_select_polarity"_a, "frequency_hz"_a,
        "Configure SPI as controller.");
  }
  defCommand(
      cls, "spi_deinit",
      [](DeviceFacade& self, std::string_view op) { self.run(op, [](VelmoSDK& sdk) { return sdk.spiDeinit(); }); },
      "Release the SPI port.");
  defCommand(
      cls, "spi_transfer",
      [](DeviceFacade& self, std::string_view op, const nb::bytes& data, std::uint16_t transferLength) {
        const auto payload = copyBytes(data);
        velmo::ByteBuffer received;
        self.run(op, [&](VelmoSDK& sdk) { return sdk.spiTransfer(payload, received, transferLength); });
        return toBytes(received);
      },
      "data"_a, "transfer_length"_a, "Clock out data and return the bytes clocked in.");
  defCommand(
      cls, "spi_write_bulk",
      [](DeviceFacade& self, std::string_view op, const nb::bytes& data) {
        const auto payload = copyBytes(data);
        self.run(op, [&](VelmoSDK& sdk) { return sdk.spiWriteBulk(payload); });
      },
      "data"_a, "Clock out data (1 to 32768 bytes) sent over the bulk channel.");
  defCommand(
      cls, "spi_read_bulk",
      [](DeviceFacade& self, std::string_view op, const nb::bytes& commandBytes, std::uint16_t readLength) {
        const auto command = copyBytes(commandBytes);
        velmo::ByteBuffer received;
        self.run(op, [&](VelmoSDK& sdk) { return sdk.spiReadBulk(command, received, readLength); });
        return toBytes(received);
      },
      "command_bytes"_a, "read_length"_a,
      "Clock out command_bytes, then read read_length bytes (1 to 32768) returned over the bulk channel.");
}

}  // namespace rirevovozo
