// I2C controller builders and the VelmoAsyncSDK methods that send them.
#include "protocol/i2c_commands.h"

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {
namespace {

// Shared body of the controller init and set-parameters requests, whose frames differ only in the
// command. After the 4-byte request start come the bus, the 32-bit frequency and the pull-up byte,
// 10 bytes in all.
ByteBuffer busSetup(TransactionId id, Command command, std::uint8_t bus, std::uint32_t frequencyHz,
                    std::uint8_t pullUp) {
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, bus);
  wire::putU32(frame, frequencyHz);
  wire::putU8(frame, pullUp);
  return frame;
}

}  // namespace

std::uint32_t foldI2cSubaddress(std::span<const std::uint8_t> subaddress) {
  std::uint32_t value = 0;
  // Each byte shifts the value left by 8 bits: {0x12, 0x34} gives 0x12, then 0x1234. An empty
  // subaddress folds to 0. With a fifth byte, the first byte is shifted out of the 32 bits.
  for (const std::uint8_t byte : subaddress) value = (value << 8) | byte;
  return value;
}

bool putI2cTransferHeader(ByteBuffer& frame, std::uint8_t bus, std::uint16_t length, std::uint8_t address,
                          std::span<const std::uint8_t> subaddress, bool nonStop) {
  // The size check runs before the first append, so a rejected call leaves the frame exactly as
  // the caller built it.
  if (subaddress.size() > kMaxI2cSubaddressLength) return false;
  wire::putU8(frame, bus);
  wire::putU16(frame, length);
  wire::putU8(frame, address);
  // The cast cannot truncate, because the check above keeps the size at 4 or less.
  wire::putU8(frame, static_cast<std::uint8_t>(subaddress.size()));
  // The adapter takes the register address as a number, not as bytes.
  wire::putU32(frame, foldI2cSubaddress(subaddress));
  // Non-stop travels as 0 or 1 in the last byte of the 10-byte header: bus 1, length 2, address 1,
  // subaddress length 1, subaddress 4, non-stop 1.
  wire::putU8(frame, nonStop ? 1 : 0);
  return true;
}

ByteBuffer i2cDeinit(TransactionId id, std::uint8_t bus) {
  ByteBuffer frame = beginRequest(id, cmd::I2C_DEINIT);
  wire::putU8(frame, bus);
  return frame;
}

ByteBuffer i2cSetPullUpResistors(TransactionId id, std::uint8_t bus, std::uint8_t pullUp) {
  ByteBuffer frame = beginRequest(id, cmd::I2C_SET_PULL_UP_RESISTORS);
  wire::putU8(frame, bus);
  wire::putU8(frame, pullUp);
  return frame;
}

ByteBuffer i2cControllerInit(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp) {
  return busSetup(id, cmd::I2C_CONTROLLER_INIT, bus, frequencyHz, pullUp);
}

ByteBuffer i2cSetParameters(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp) {
  return busSetup(id, cmd::I2C_SET_PARAMETERS, bus, frequencyHz, pullUp);
}

std::optional<ByteBuffer> i2cWrite(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                   std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data,
                                   bool nonStop) {
  // This check comes before the cast below. 65535 bytes are accepted, while 65536 is refused here
  // instead of wrapping the 16-bit length to 0.
  if (data.size() > kMaxI2cWriteLength) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::I2C_WRITE);
  if (!putI2cTransferHeader(frame, bus, static_cast<std::uint16_t>(data.size()), address, subaddress, nonStop)) {
    return std::nullopt;
  }
  wire::putBytes(frame, data);
  return frame;
}

std::optional<ByteBuffer> i2cRead(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                  std::span<const std::uint8_t> subaddress, std::uint16_t length, bool nonStop) {
  // A read needs no length check, because its length already arrives as 16 bits. Only the
  // subaddress can be refused.
  ByteBuffer frame = beginRequest(id, cmd::I2C_READ);
  if (!putI2cTransferHeader(frame, bus, length, address, subaddress, nonStop)) return std::nullopt;
  return frame;
}

ByteBuffer i2cScanBus(TransactionId id, std::uint8_t bus, bool include10Bit) {
  ByteBuffer frame = beginRequest(id, cmd::I2C_SCAN_BUS);
  wire::putU8(frame, bus);
  wire::putU8(frame, include10Bit ? 1 : 0);
  return frame;
}

}  // namespace encode

// Each wrapper below hands submit a lambda that captures its arguments by reference and returns
// the matching encode builder's frame or nullopt. The wrapper then returns the StatusCode that
// submit gives back.
StatusCode VelmoAsyncSDK::i2cDeinit(TransactionId id, std::uint8_t bus) {
  return submit([&] { return encode::i2cDeinit(id, bus); });
}

StatusCode VelmoAsyncSDK::i2cSetPullUpResistors(TransactionId id, std::uint8_t bus, std::uint8_t pullUp) {
  return submit([&] { return encode::i2cSetPullUpResistors(id, bus, pullUp); });
}

StatusCode VelmoAsyncSDK::i2cControllerInit(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz,
                                            std::uint8_t pullUp) {
  return submit([&] { return encode::i2cControllerInit(id, bus, frequencyHz, pullUp); });
}

StatusCode VelmoAsyncSDK::i2cSetParameters(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz,
                                           std::uint8_t pullUp) {
  return submit([&] { return encode::i2cSetParameters(id, bus, frequencyHz, pullUp); });
}

// The ByteView arguments pass straight to the builder's std::span parameters, which copies the
// data bytes into the frame.
StatusCode VelmoAsyncSDK::i2cWrite(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress,
                                   ByteView data, bool nonStop) {
  return submit([&] { return encode::i2cWrite(id, bus, address, subaddress, data, nonStop); });
}

StatusCode VelmoAsyncSDK::i2cRead(TransactionId id, std::uint8_t bus, std::uint8_t address, ByteView subaddress,
                                  std::uint16_t length, bool nonStop) {
  return submit([&] { return encode::i2cRead(id, bus, address, subaddress, length, nonStop); });
}

StatusCode VelmoAsyncSDK::i2cScanBus(TransactionId id, std::uint8_t bus, bool include10Bit) {
  return submit([&] { return encode::i2cScanBus(id, bus, include10Bit); });
}

}  // namespace velmo
