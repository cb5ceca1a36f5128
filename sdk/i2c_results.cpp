// I2C controller calls.
#include "common/byte_order.h"
#include "protocol/frame.h"
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

namespace {

// Read data starts right after the response header and the I2cTransferParameters block, since an
// I2C read response has no count field.
constexpr std::size_t kI2cReadDataOffset = kResponseHeaderSize + sizeof(I2cTransferParameters);
constexpr std::size_t kScanAddressesOffset = kResponseHeaderSize + sizeof(I2cScanBusParameters);
constexpr std::size_t kScanCount7Offset = 7;
constexpr std::size_t kScanCount10Offset = 8;
// Only bus 0 and bus 1 pass the check in i2cScanBus; any higher number is refused locally, before
// a frame is sent.
constexpr std::uint8_t kI2cBusCount = 2;

}  // namespace

StatusCode VelmoSDK::i2cControllerInit(std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp) {
  return command(&VelmoAsyncSDK::i2cControllerInit, bus, frequencyHz, pullUp);
}

StatusCode VelmoSDK::i2cSetParameters(std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp) {
  return command(&VelmoAsyncSDK::i2cSetParameters, bus, frequencyHz, pullUp);
}

StatusCode VelmoSDK::i2cSetPullUpResistors(std::uint8_t bus, std::uint8_t pullUp) {
  return command(&VelmoAsyncSDK::i2cSetPullUpResistors, bus, pullUp);
}

StatusCode VelmoSDK::i2cDeinit(std::uint8_t bus) { return command(&VelmoAsyncSDK::i2cDeinit, bus); }

StatusCode VelmoSDK::i2cWrite(std::uint8_t bus, std::uint8_t address, Bytes subaddress, Bytes data, bool nonStop) {
  return command(&VelmoAsyncSDK::i2cWrite, bus, address, subaddress, data, nonStop);
}

StatusCode VelmoSDK::i2cRead(std::uint8_t bus, std::uint8_t address, Bytes subaddress, std::uint16_t length,
                             ByteBuffer& out, bool nonStop) {
  // The decoder copies from the data offset, at most the requested length and never more than the
  // response holds, and then returns the device's status.
  return call([&](VelmoAsyncSDK& encoder,
                  TransactionId id) { return encoder.i2cRead(id, bus, address, subaddress, length, nonStop); },
              [&] {
                // No count field: the caller's length, capped to what arrived.
                assignResponsePayload(kI2cReadDataOffset, length, out);
                return responseStatus();
              });
}

StatusCode VelmoSDK::i2cScanBus(ByteBuffer& out, std::uint8_t* count7, std::uint8_t* count10, std::uint8_t bus,
                                bool include10bit) {
  // These checks run before anything is sent, so a bad bus or a null count pointer returns
  // SDK_ERROR_WRONG_REQUEST and leaves out and both counts untouched.
  if (bus >= kI2cBusCount || count7 == nullptr || count10 == nullptr) return StatusCode::SDK_ERROR_WRONG_REQUEST;
  return call([&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i2cScanBus(id, bus, include10bit); },
              [&] {
                // A frame ending before the address list cannot hold the counts at bytes 7 and 8
                // reliably, so it is treated as short.
                if (lastResponse_.size() < kScanAddressesOffset) return shortResponseStatus();
                const std::uint8_t found7 = wire::getU8(lastResponse_, kScanCount7Offset);
                const std::uint8_t found10 = wire::getU8(lastResponse_, kScanCount10Offset);
                // 7-bit addresses take one byte each, 10-bit addresses two.
                const std::size_t listSize = found7 + 2u * found10;
                // Example: found7 = 3 and found10 = 2 give listSize 3 + 4 = 7, so the frame must
                // reach kScanAddressesOffset + 7 bytes; if it does not, the counts and out are
                // left as they were.
                if (lastResponse_.size() < kScanAddressesOffset + listSize) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
                *count7 = found7;
                *count10 = found10;
                // The counts are written only after the length check, so they always match the
                // number of bytes copied into out.
                assignResponsePayload(kScanAddressesOffset, listSize, out);
                return responseStatus();
              });
}

}  // namespace velmo
