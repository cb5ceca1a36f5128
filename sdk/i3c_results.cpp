// I3C controller setup, device table and private transfers.
#include <algorithm>

#include "common/byte_order.h"
#include "protocol/frame.h"
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

namespace {

// Byte 6 holds the number of device-table entries the firmware announces.
constexpr std::size_t kTableCountOffset = 6;
// Entries start right after the response header and the I3cTableHeaderParameters block, each one
// kI3cTargetEntrySize bytes long.
constexpr std::size_t kTableEntriesOffset = kResponseHeaderSize + sizeof(I3cTableHeaderParameters);

// One device-table entry, field by field, so the host's byte order never matters.
I3cTargetInfo decodeTargetEntry(std::span<const std::uint8_t> entry) {
  I3cTargetInfo target;
  // Bytes are read up to offset 15, so every slice passed in must hold at least 16 bytes. The PID
  // is copied from offset 2, and BCR follows at 8.
  target.staticAddress = wire::getU8(entry, 0);
  target.dynamicAddress = wire::getU8(entry, 1);
  std::copy_n(entry.begin() + 2, target.pid.size(), target.pid.begin());
  target.bcr = wire::getU8(entry, 8);
  target.dcr = wire::getU8(entry, 9);
  // MWL and MRL in the table use wire::getU16, not the big-endian read that GETMWL and GETMRL
  // apply to CCC data.
  target.mwl = wire::getU16(entry, 10);
  target.mrl = wire::getU16(entry, 12);
  target.maxIbiPayloadLength = wire::getU8(entry, 14);
  target.configuration = wire::getU8(entry, 15);
  return target;
}

}  // namespace

StatusCode VelmoSDK::i3cControllerInit(std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                                       std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength) {
  return command(&VelmoAsyncSDK::i3cControllerInit, pushPullRate, openDrainRate, i2cOpenDrainRate, driveStrength);
}

StatusCode VelmoSDK::i3cSetParameters(std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                                      std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength) {
  return command(&VelmoAsyncSDK::i3cSetParameters, pushPullRate, openDrainRate, i2cOpenDrainRate, driveStrength);
}

StatusCode VelmoSDK::i3cInitBus(std::span<const I3cTargetInfo> targets) {
  return command(&VelmoAsyncSDK::i3cInitBus, targets);
}

StatusCode VelmoSDK::i3cResetBus() { return command(&VelmoAsyncSDK::i3cResetBus); }

StatusCode VelmoSDK::i3cGetDeviceTable(std::vector<I3cTargetInfo>& table) {
  return call([](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cGetDeviceTable(id); },
              [&] {
                // Unlike most decoders here, a frame too short for the header block gives
                // SDK_ERROR_WRONG_RESPONSE instead of shortResponseStatus.
                if (lastResponse_.size() < kTableEntriesOffset) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
                const std::size_t announced = wire::getU8(lastResponse_, kTableCountOffset);
                // Integer division drops a partial trailing entry. Example: room for two and a
                // half entries gives complete = 2, so an announced count of 3 is refused.
                const std::size_t complete = (lastResponse_.size() - kTableEntriesOffset) / kI3cTargetEntrySize;
                // Bytes past the announced entries are ignored; only a table that ends too early
                // is refused.
                if (complete < announced) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
                const std::span<const std::uint8_t> entries =
                    std::span<const std::uint8_t>(lastResponse_).subspan(kTableEntriesOffset);
                // The caller's table is cleared only after both checks pass, so a refused response
                // leaves it as it was.
                table.clear();
                for (std::size_t i = 0; i < announced; ++i) {
                  table.push_back(decodeTargetEntry(entries.subspan(i * kI3cTargetEntrySize, kI3cTargetEntrySize)));
                }
                return responseStatus();
              });
}

StatusCode VelmoSDK::i3cSetTargetDeviceConfiguration(std::uint8_t address, I3cTargetConfiguration configuration) {
  return command(&VelmoAsyncSDK::i3cSetTargetDeviceConfiguration, address, configuration);
}

StatusCode VelmoSDK::i3cSdrWrite(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cSdrWrite, address, subaddress, data, flags);
}

StatusCode VelmoSDK::i3cHdrDdrWrite(std::uint8_t address, std::uint8_t hdrCommand, Bytes data, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cHdrDdrWrite, address, hdrCommand, data, flags);
}

StatusCode VelmoSDK::i3cLegacyI2cWrite(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags) {
  return command(&VelmoAsyncSDK::i3cLegacyI2cWrite, address, subaddress, data, flags);
}

StatusCode VelmoSDK::i3cSdrRead(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                                I3cTransferFlags flags) {
  // copyCountedData with the I3C read layout copies the number of bytes the firmware reports,
  // which may differ from the length asked for.
  return call([&](VelmoAsyncSDK& encoder,
                  TransactionId id) { return encoder.i3cSdrRead(id, address, subaddress, length, flags); },
              [&] { return copyCountedData(kI3cReadData, out); });
}

StatusCode VelmoSDK::i3cHdrDdrRead(std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length, ByteBuffer& out,
                                   I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder,
                  TransactionId id) { return encoder.i3cHdrDdrRead(id, address, hdrCommand, length, flags); },
              [&] { return copyCountedData(kI3cReadData, out); });
}

StatusCode VelmoSDK::i3cLegacyI2cRead(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                                      I3cTransferFlags flags) {
  return call([&](VelmoAsyncSDK& encoder,
                  TransactionId id) { return encoder.i3cLegacyI2cRead(id, address, subaddress, length, flags); },
              [&] { return copyCountedData(kI3cReadData, out); });
}

StatusCode VelmoSDK::i3cTargetResetPattern() { return command(&VelmoAsyncSDK::i3cTargetResetPattern); }

StatusCode VelmoSDK::i3cHdrExitPattern() { return command(&VelmoAsyncSDK::i3cHdrExitPattern); }

}  // namespace velmo
