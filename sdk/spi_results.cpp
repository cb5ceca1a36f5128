// SPI controller calls.
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

// Hands the six settings to the encoder's spiControllerInit through command; no response field is
// read here, so the returned status is the only result.
StatusCode VelmoSDK::spiControllerInit(SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                                       SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                                       std::uint32_t frequencyHz) {
  return command(&VelmoAsyncSDK::spiControllerInit, bitOrder, mode, dataWidth, chipSelect, chipSelectPolarity,
                 frequencyHz);
}

// Takes the same settings in the same order as spiControllerInit and forwards them the same way to
// the encoder's spiSetParameters.
StatusCode VelmoSDK::spiSetParameters(SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                                      SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                                      std::uint32_t frequencyHz) {
  return command(&VelmoAsyncSDK::spiSetParameters, bitOrder, mode, dataWidth, chipSelect, chipSelectPolarity,
                 frequencyHz);
}

StatusCode VelmoSDK::spiDeinit() { return command(&VelmoAsyncSDK::spiDeinit); }

// The bytes read back are taken from the answer by the kSpiTransferData layout. copyCountedData
// reads the count field and copies at most that many bytes, capped to the frame, so a count of 10
// with only 4 bytes present yields 4. It then returns the adapter's status.
StatusCode VelmoSDK::spiTransfer(Bytes data, ByteBuffer& out, std::uint16_t transferLength) {
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.spiTransfer(id, data, transferLength); },
              [&] { return copyCountedData(kSpiTransferData, out); });
}

}  // namespace velmo
