// SPI controller builders and the VelmoAsyncSDK methods that send them.
#include "protocol/spi_commands.h"

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {
namespace {

// Shared payload writer of controller init and set parameters, which differ only in the command
// code. After the request header it appends five one-byte enum values in fixed order (bit order,
// mode, data width, chip select, chip-select polarity) and then the 32-bit frequency, so the
// payload is always 9 bytes; reordering these puts would shift every field that follows.
ByteBuffer busSetup(TransactionId id, Command command, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                    SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity, std::uint32_t frequencyHz) {
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, wireByte(bitOrder));
  wire::putU8(frame, wireByte(mode));
  wire::putU8(frame, wireByte(dataWidth));
  wire::putU8(frame, wireByte(chipSelect));
  wire::putU8(frame, wireByte(chipSelectPolarity));
  wire::putU32(frame, frequencyHz);
  return frame;
}

}  // namespace

// Data length goes first, then transfer length, four bytes in all; the SPI bulk commands reuse
// this block, so the order must stay the same for every caller.
void putSpiTransferLengths(ByteBuffer& frame, std::uint16_t dataLength, std::uint16_t transferLength) {
  wire::putU16(frame, dataLength);
  wire::putU16(frame, transferLength);
}

ByteBuffer spiDeinit(TransactionId id) { return beginRequest(id, cmd::SPI_DEINIT); }

ByteBuffer spiControllerInit(TransactionId id, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                             SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                             std::uint32_t frequencyHz) {
  return busSetup(id, cmd::SPI_CONTROLLER_INIT, bitOrder, mode, dataWidth, chipSelect, chipSelectPolarity, frequencyHz);
}

ByteBuffer spiSetParameters(TransactionId id, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                            SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                            std::uint32_t frequencyHz) {
  return busSetup(id, cmd::SPI_SET_PARAMETERS, bitOrder, mode, dataWidth, chipSelect, chipSelectPolarity, frequencyHz);
}

std::optional<ByteBuffer> spiTransfer(TransactionId id, std::span<const std::uint8_t> data,
                                      std::uint16_t transferLength) {
  // Both limits are checked before the size_t data size is narrowed to 16 bits below. Example:
  // 1025 data bytes, or a transferLength of 2000, yields nullopt and no frame; empty data with
  // transferLength 8 passes and sends dataLength 0.
  if (data.size() > kMaxSpiTransferLength || transferLength > kMaxSpiTransferLength) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::SPI_TRANSFER);
  // The two lengths may differ: the adapter clocks transferLength bytes either way.
  putSpiTransferLengths(frame, static_cast<std::uint16_t>(data.size()), transferLength);
  // The data bytes follow the two lengths, so the payload is 4 + data.size() bytes.
  wire::putBytes(frame, data);
  return frame;
}

}  // namespace encode

StatusCode VelmoAsyncSDK::spiDeinit(TransactionId id) {
  // The lambda captures id by reference, so it is only valid while this call is running; every SDK
  // method in this file hands its builder to submit the same way.
  return submit([&] { return encode::spiDeinit(id); });
}

StatusCode VelmoAsyncSDK::spiControllerInit(TransactionId id, SpiBitOrder bitOrder, SpiMode mode,
                                            SpiDataWidth dataWidth, SpiChipSelect chipSelect,
                                            SpiChipSelectPolarity chipSelectPolarity, std::uint32_t frequencyHz) {
  return submit([&] {
    return encode::spiControllerInit(id, bitOrder, mode, dataWidth, chipSelect, chipSelectPolarity, frequencyHz);
  });
}

StatusCode VelmoAsyncSDK::spiSetParameters(TransactionId id, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                                           SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                                           std::uint32_t frequencyHz) {
  return submit([&] {
    return encode::spiSetParameters(id, bitOrder, mode, dataWidth, chipSelect, chipSelectPolarity, frequencyHz);
  });
}

StatusCode VelmoAsyncSDK::spiTransfer(TransactionId id, ByteView data, std::uint16_t transferLength) {
  // Here the builder returns an optional: a failed length check gives nullopt instead of a frame,
  // which the header says is reported as SDK_ERROR_WRONG_REQUEST.
  return submit([&] { return encode::spiTransfer(id, data, transferLength); });
}

}  // namespace velmo
