// Bulk-path builders and the VelmoAsyncSDK methods that send them: the frame
// over the HID channel, then (writes) the data over the bulk OUT endpoint.
#include "protocol/bulk_commands.h"

#include "common/byte_order.h"
#include "link/communication_manager.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/i2c_commands.h"
#include "protocol/i3c_commands.h"
#include "protocol/spi_commands.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {
namespace {

// Whether a transfer of `length` bytes fits the I3C bulk limits of `mode`.
bool i3cBulkLengthFits(I3cTransferMode mode, std::size_t length) {
  // HDR-DDR has its own cap of 1024 and needs an even length. For example, 1024 passes, 1023 fails
  // the parity test and 1026 fails the cap. A length of 0 fails bulkLengthFits before parity is
  // looked at.
  if (mode == I3cTransferMode::HDR_DDR) return bulkLengthFits(length, kMaxI3cHdrDdrBulkPayload) && length % 2 == 0;
  // SDR and legacy I2C share kMaxI3cBulkPayload (32767), one byte below the I2C/SPI limit, so a
  // 32768-byte I3C transfer is refused here.
  return bulkLengthFits(length, kMaxI3cBulkPayload);
}

// One I3C bulk transfer: the command-channel transfer header under the bulk
// code, with the data length (writes) or requested length (reads).
std::optional<ByteBuffer> i3cBulkTransfer(TransactionId id, std::uint8_t address, I3cTransferDirection direction,
                                          I3cTransferMode mode, I3cTransferFlags flags, std::uint8_t hdrCommand,
                                          std::span<const std::uint8_t> subaddress, std::size_t length) {
  // The length is checked before the frame is started. Because every accepted length is at most
  // 32767, the 16-bit cast in the header call below never truncates.
  if (!i3cBulkLengthFits(mode, length)) return std::nullopt;
  // The frame opens under the I3C bulk code. The same transfer header as the command-channel
  // transfer follows, carrying only the length and never the data.
  ByteBuffer frame = beginRequest(id, cmd::I3C_TRANSFER_BULK);
  // The header writer can refuse, for example for a subaddress over 4 bytes. Then the half-built
  // frame is dropped and the caller sees nullopt, so nothing partial is ever returned.
  if (!putI3cTransferHeader(frame, address, i3cTransferByte(direction, mode, flags), hdrCommand, subaddress,
                            static_cast<std::uint16_t>(length))) {
    return std::nullopt;
  }
  return frame;
}

// This is shared by the I2C bulk write and read. The command picks which one, and `length` is the
// data size for a write or the requested byte count for a read.
std::optional<ByteBuffer> i2cBulkTransfer(TransactionId id, Command command, std::uint8_t bus, std::uint8_t address,
                                          std::span<const std::uint8_t> subaddress, std::size_t length, bool nonStop) {
  // The limit of 32768 fits the 16-bit length field (at most 65535), so the cast below is exact. A
  // zero length is refused here.
  if (!bulkLengthFits(length, kMaxBulkPayload)) return std::nullopt;
  ByteBuffer frame = beginRequest(id, command);
  // nullopt when the header writer rejects its arguments, such as a subaddress over 4 bytes.
  if (!putI2cTransferHeader(frame, bus, static_cast<std::uint16_t>(length), address, subaddress, nonStop)) {
    return std::nullopt;
  }
  return frame;
}

}  // namespace

// The query has no arguments to check, so it always returns a frame.
ByteBuffer getBulkCapabilities(TransactionId id) { return beginRequest(id, cmd::GET_BULK_CAPABILITIES); }

std::optional<ByteBuffer> spiWriteBulk(TransactionId id, std::span<const std::uint8_t> data) {
  // Only the size is checked, because the data bytes themselves never enter this frame. They go
  // over the bulk OUT endpoint afterwards.
  if (!bulkLengthFits(data.size(), kMaxBulkPayload)) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::SPI_WRITE_BULK);
  const auto size = static_cast<std::uint16_t>(data.size());
  // The sent and transferred lengths are both the data size. For example, 100 bytes to write puts
  // (100, 100).
  putSpiTransferLengths(frame, size, size);
  return frame;
}

std::optional<ByteBuffer> spiReadBulk(TransactionId id, std::span<const std::uint8_t> commandBytes,
                                      std::uint16_t readLength) {
  // A longer command would wrap its 16-bit length field and desynchronise
  // the adapter's parsing of the frame.
  if (!bulkLengthFits(readLength, kMaxBulkPayload) || commandBytes.size() > kMaxSpiReadBulkCommandLength) {
    return std::nullopt;
  }
  ByteBuffer frame = beginRequest(id, cmd::SPI_READ_BULK);
  // Room for the two lengths and the command bytes is reserved up front, so appending them does
  // not grow the buffer piece by piece.
  frame.reserve(frame.size() + 4 + commandBytes.size());
  // The cast is exact because the command length was limited to 0xFFFF above.
  putSpiTransferLengths(frame, static_cast<std::uint16_t>(commandBytes.size()), readLength);
  // Unlike the bulk data of a write, the command bytes of a bulk read travel inside the frame
  // itself.
  wire::putBytes(frame, commandBytes);
  return frame;
}

std::optional<ByteBuffer> spiTransferBulk(TransactionId id, std::span<const std::uint8_t> data,
                                          std::uint16_t transferLength) {
  // The bytes sent ride in the frame and are capped at 1024, while the total transfer length may
  // reach 32768. For example, 16 command bytes with a transferLength of 4096 are accepted.
  if (!bulkLengthFits(transferLength, kMaxBulkPayload) || data.size() > kMaxSpiTransferBulkSent) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::SPI_TRANSFER_BULK);
  frame.reserve(frame.size() + 4 + data.size());
  // Both casts are exact: data.size() is at most 1024 and transferLength is already 16-bit.
  putSpiTransferLengths(frame, static_cast<std::uint16_t>(data.size()), transferLength);
  wire::putBytes(frame, data);
  return frame;
}

std::optional<ByteBuffer> i2cWriteBulk(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                       std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data,
                                       bool nonStop) {
  // Only the data size goes into the frame; the data itself is sent later as the bulk payload.
  return i2cBulkTransfer(id, cmd::I2C_WRITE_BULK, bus, address, subaddress, data.size(), nonStop);
}

std::optional<ByteBuffer> i2cReadBulk(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                      std::span<const std::uint8_t> subaddress, std::uint16_t length, bool nonStop) {
  // For a read, `length` is the number of bytes requested, checked against the same 1..32768 range
  // as a write.
  return i2cBulkTransfer(id, cmd::I2C_READ_BULK, bus, address, subaddress, length, nonStop);
}

std::optional<ByteBuffer> i3cSdrWriteBulk(TransactionId id, std::uint8_t address,
                                          std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data,
                                          I3cTransferFlags flags) {
  // SDR carries no HDR command code, so 0 fills that header field.
  return i3cBulkTransfer(id, address, I3cTransferDirection::WRITE, I3cTransferMode::SDR, flags, 0, subaddress,
                         data.size());
}

std::optional<ByteBuffer> i3cSdrReadBulk(TransactionId id, std::uint8_t address,
                                         std::span<const std::uint8_t> subaddress, std::uint16_t length,
                                         I3cTransferFlags flags) {
  return i3cBulkTransfer(id, address, I3cTransferDirection::READ, I3cTransferMode::SDR, flags, 0, subaddress, length);
}

// HDR-DDR addresses by command code, so it never carries a subaddress.
std::optional<ByteBuffer> i3cHdrDdrWriteBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                             std::span<const std::uint8_t> data, I3cTransferFlags flags) {
  // HDR-DDR passes an empty subaddress, and its length must be even and at most 1024.
  return i3cBulkTransfer(id, address, I3cTransferDirection::WRITE, I3cTransferMode::HDR_DDR, flags, hdrCommand, {},
                         data.size());
}

std::optional<ByteBuffer> i3cHdrDdrReadBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                            std::uint16_t length, I3cTransferFlags flags) {
  return i3cBulkTransfer(id, address, I3cTransferDirection::READ, I3cTransferMode::HDR_DDR, flags, hdrCommand, {},
                         length);
}

std::optional<ByteBuffer> i3cLegacyI2cWriteBulk(TransactionId id, std::uint8_t address,
                                                std::span<const std::uint8_t> subaddress,
                                                std::span<const std::uint8_t> data, I3cTransferFlags flags) {
  // Legacy I2C over I3C follows the SDR path: it takes a subaddress, uses 0 as the HDR code and
  // shares the 32767 cap.
  return i3cBulkTransfer(id, address, I3cTransferDirection::WRITE, I3cTransferMode::LEGACY_I2C, flags, 0, subaddress,
                         data.size());
}

std::optional<ByteBuffer> i3cLegacyI2cReadBulk(TransactionId id, std::uint8_t address,
                                               std::span<const std::uint8_t> subaddress, std::uint16_t length,
                                               I3cTransferFlags flags) {
  return i3cBulkTransfer(id, address, I3cTransferDirection::READ, I3cTransferMode::LEGACY_I2C, flags, 0, subaddress,
                         length);
}

}  // namespace encode

StatusCode VelmoAsyncSDK::getBulkCapabilities(TransactionId id) {
  // The capability query carries no bulk data, so it goes through the plain submit rather than
  // submitBulk.
  return submit([&] { return encode::getBulkCapabilities(id); });
}

StatusCode VelmoAsyncSDK::spiWriteBulk(TransactionId id, ByteView data) {
  // Each write variant hands `data` to submitBulk as the payload to follow its frame. The read
  // variants pass none, so only their frame is sent.
  return submitBulk([&] { return encode::spiWriteBulk(id, data); }, data);
}

StatusCode VelmoAsyncSDK::spiReadBulk(TransactionId id, ByteView commandBytes, std::uint16_t readLength) {
  return submitBulk([&] { return encode::spiReadBulk(id, commandBytes, readLength); });
}

StatusCode VelmoAsyncSDK::spiTransferBulk(TransactionId id, ByteView data, std::uint16_t transferLength) {
  // The bytes to send are already inside the frame built by spiTransferBulk, so no separate
  // payload is passed.
  return submitBulk([&] { return encode::spiTransferBulk(id, data, transferLength); });
}

StatusCode VelmoAsyncSDK::i2cWriteBulk(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress,
                                       ByteView data, bool nonStop) {
  return submitBulk([&] { return encode::i2cWriteBulk(id, bus, address, subaddress, data, nonStop); }, data);
}

StatusCode VelmoAsyncSDK::i2cReadBulk(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress,
                                      std::uint16_t length, bool nonStop) {
  return submitBulk([&] { return encode::i2cReadBulk(id, bus, address, subaddress, length, nonStop); });
}

StatusCode VelmoAsyncSDK::i3cSdrWriteBulk(TransactionId id, std::uint8_t address, ByteView subaddress, ByteView data,
                                          I3cTransferFlags flags) {
  return submitBulk([&] { return encode::i3cSdrWriteBulk(id, address, subaddress, data, flags); }, data);
}

StatusCode VelmoAsyncSDK::i3cSdrReadBulk(TransactionId id, std::uint8_t address, ByteView subaddress,
                                         std::uint16_t length, I3cTransferFlags flags) {
  return submitBulk([&] { return encode::i3cSdrReadBulk(id, address, subaddress, length, flags); });
}

StatusCode VelmoAsyncSDK::i3cHdrDdrWriteBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                             ByteView data, I3cTransferFlags flags) {
  return submitBulk([&] { return encode::i3cHdrDdrWriteBulk(id, address, hdrCommand, data, flags); }, data);
}

StatusCode VelmoAsyncSDK::i3cHdrDdrReadBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                            std::uint16_t length, I3cTransferFlags flags) {
  return submitBulk([&] { return encode::i3cHdrDdrReadBulk(id, address, hdrCommand, length, flags); });
}

StatusCode VelmoAsyncSDK::i3cLegacyI2cWriteBulk(TransactionId id, std::uint8_t address, ByteView subaddress,
                                                ByteView data, I3cTransferFlags flags) {
  return submitBulk([&] { return encode::i3cLegacyI2cWriteBulk(id, address, subaddress, data, flags); }, data);
}

StatusCode VelmoAsyncSDK::i3cLegacyI2cReadBulk(TransactionId id, std::uint8_t address, ByteView subaddress,
                                               std::uint16_t length, I3cTransferFlags flags) {
  return submitBulk([&] { return encode::i3cLegacyI2cReadBulk(id, address, subaddress, length, flags); });
}

StatusCode VelmoAsyncSDK::sendBulkFrame(const std::optional<ByteBuffer>& frame, ByteView payload) {
  // A builder that refused its arguments yields nullopt. Then nothing at all is sent and the
  // status is SDK_ERROR_WRONG_REQUEST.
  if (!frame) return StatusCode::SDK_ERROR_WRONG_REQUEST;
  // Without its frame the adapter would take the data for something else.
  if (!manager_->sendRequest(*frame)) return StatusCode::SDK_ERROR_DISCONNECT;
  // A read, or a transfer whose bytes fit in the frame, has no payload, so success is reported
  // once the frame is sent. Every write builder refuses empty data, so an empty payload never
  // stands for a zero-length write.
  if (payload.empty()) return StatusCode::SUCCESS;
  // The adapter now waits for the data; a failed delivery is not retried (it
  // could duplicate what already arrived). getLastBulkError() tells why.
  return manager_->sendPayload(payload.data(), payload.size(), encode::kBulkPayloadTimeoutMs)
             ? StatusCode::SUCCESS
             : StatusCode::SDK_ERROR_TIMEOUT;
}

}  // namespace velmo
