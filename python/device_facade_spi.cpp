// DeviceFacade: SPI controller methods. Settings are the plain int values of
// the SPI enumerations.
#include <nanobind/nanobind.h>

#include "python/bindings.h"
#include "python/device_facade.h"
#include "python/sync_command.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace rirevovozo {

using velmo::VelmoSDK;

void bind_device_facade_spi(DeviceFacadeClass& cls) {
  // Settings are plain ints, passed in this order: bit_order, mode, data_width, chip_select,
  // chip_select_polarity, frequency_hz.
  defSync<&VelmoSDK::spiControllerInit>(cls, "spi_controller_init", "bit_order"_a, "mode"_a, "data_width"_a,
                                        "chip_select"_a, "chip_select_polarity"_a, "frequency_hz"_a,
                                        "Configure SPI as controller.");
  // Same arguments and docstring as spi_controller_init, for a port that is already configured.
  defSync<&VelmoSDK::spiSetParameters>(cls, "spi_set_parameters", "bit_order"_a, "mode"_a, "data_width"_a,
                                       "chip_select"_a, "chip_select_polarity"_a, "frequency_hz"_a,
                                       "Configure SPI as controller.");
  // Takes no arguments; releases the single SPI port.
  defSync<&VelmoSDK::spiDeinit>(cls, "spi_deinit", "Release the SPI port.");
  // transfer_length is passed alongside data, so the count clocked may differ from the number of
  // bytes given.
  defSync<&VelmoSDK::spiTransfer>(cls, "spi_transfer", "data"_a, "transfer_length"_a,
                                  "Clock out data and return the bytes clocked in.");
  // Only the bulk forms state the 1 to 32768 byte range.
  defSync<&VelmoSDK::spiWriteBulk>(cls, "spi_write_bulk", "data"_a,
                                   "Clock out data (1 to 32768 bytes) sent over the bulk channel.");
  // command_bytes are clocked out first; only the read_length bytes that follow come back over the
  // bulk channel.
  defSync<&VelmoSDK::spiReadBulk>(
      cls, "spi_read_bulk", "command_bytes"_a, "read_length"_a,
      "Clock out command_bytes, then read read_length bytes (1 to 32768) returned over the bulk channel.");
}

}  // namespace rirevovozo
