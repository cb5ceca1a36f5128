// The payload splits behind decode_i2c_scan, decode_spi_transfer and the
// device class's scan result, over arbitrary payloads: every value must come
// from inside the payload and agree with the counts it carries.
#include <cstdint>
#include <cstdlib>

#include "python/payload_split.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput input(data, size);
  const auto payload = input.takeRest();

  if (const auto scan = rirevovozo::splitScanPayload(payload)) {
    if (scan->addresses7bit.size() != payload[1] || scan->addresses10bit.size() != payload[2]) std::abort();
  }
  if (const auto spi = rirevovozo::spiTransferData(payload)) {
    const std::size_t count = payload[0] | (payload[1] << 8);
    if (spi->size() != count || (count != 0 && spi->data() + count > payload.data() + payload.size())) std::abort();
    volatile std::uint8_t sink = count ? (*spi)[count - 1] : 0;  // ASan checks the last byte
    (void)sink;
  }
  if (const auto field = rirevovozo::jedecIdField(payload)) {
    for (std::size_t i = payload.size(); i < field->size(); ++i) {
      if ((*field)[i] != 0) std::abort();
    }
  }
  return 0;
}
