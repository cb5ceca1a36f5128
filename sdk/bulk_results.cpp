// The bulk channel: the capability report and its cache, the gate every bulk
// call passes first, and the bulk writes and reads (controller transfers and
// I2C/SPI target memory).
#include "common/byte_order.h"
#include "protocol/bulk_commands.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

// Where a bulk read's answer announces the bytes that follow on the bulk
// channel, and whether an early-ended I3C read still delivers them.
struct BulkReadLayout {
  std::size_t minimumFrame;
  std::size_t countOffset;  // u16
  bool incompleteReadDelivers;
};

namespace {

// I2cTransferParameters: one byte not interpreted, u16 count at 7.
constexpr BulkReadLayout kI2cBulkRead{9, 7, false};
// SpiTransferResponseParameters: u16 count at 6.
constexpr BulkReadLayout kSpiBulkRead{8, 6, false};
// Target memory: u16 count at 8.
constexpr BulkReadLayout kTargetBulkRead{10, 8, false};
// I3cTransferResponseParameters: two bytes not interpreted, u16 count at 8.
constexpr BulkReadLayout kI3cBulkRead{10, 8, true};

// The capability report.
constexpr std::size_t kReportLeadByteOffset = 6;
constexpr std::size_t kReportEnabledOffset = 7;
constexpr std::size_t kReportGroupCountOffset = 10;
constexpr std::size_t kReportEntriesOffset = 11;
constexpr std::size_t kReportEntrySize = 7;  // group u8, maxPayload u16, commandMask u32

}  // namespace

const BulkCapabilities& VelmoSDK::getBulkCapabilities() {
  if (bulkCapabilities_.queried) return bulkCapabilities_;
  // Unanswered (timeout, send failure): the decoder does not run and the next
  // bulk call asks again.
  (void)call([](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.getBulkCapabilities(id); },
             [this] {
               BulkCapabilities report;
               report.queried = true;
               // A refusal or a truncated report leaves bulk disabled until the next connect.
               if (responseStatus() == StatusCode::SUCCESS && lastResponse_.size() >= kReportEntriesOffset) {
                 report.leadByte = wire::getU8(lastResponse_, kReportLeadByteOffset);
                 report.enabled = wire::getU8(lastResponse_, kReportEnabledOffset) != 0;
                 const std::size_t announced = wire::getU8(lastResponse_, kReportGroupCountOffset);
                 for (std::size_t i = 0; i < announced; ++i) {
                   const std::size_t entry = kReportEntriesOffset + kReportEntrySize * i;
                   if (lastResponse_.size() < entry + kReportEntrySize) break;
                   report.groups.push_back({wire::getU8(lastResponse_, entry), wire::getU16(lastResponse_, entry + 1),
                                            wire::getU32(lastResponse_, entry + 3)});
                 }
               }
               bulkCapabilities_ = std::move(report);
               return StatusCode::SUCCESS;
             });
  return bulkCapabilities_;
}

StatusCode VelmoSDK::bulkGate(CommandId command, std::uint64_t length) {
  // Like every encoder, a closed connection is reported as such first.
  if (!isConnected()) return StatusCode::SDK_ERROR_DISCONNECT;
  // No bulk interface: not even the capability query is worth sending.
  if (!isBulkTransportAvailable()) return StatusCode::SDK_ERROR_BULK_UNAVAILABLE;
  const BulkCapabilities& capabilities = getBulkCapabilities();
  if (!capabilities.enabled || !capabilities.supportsCommand(command)) return StatusCode::SDK_ERROR_BULK_UNAVAILABLE;
  if (length == 0) return StatusCode::SDK_ERROR_WRONG_REQUEST;
  const std::uint16_t limit = capabilities.maxPayloadFor(static_cast<std::uint8_t>(command >> 10));
  if (limit != 0 && length > limit) return StatusCode::SDK_ERROR_WRONG_REQUEST;
  return StatusCode::SUCCESS;
}

template <typename Encode>
StatusCode VelmoSDK::bulkWrite(const Command& command, std::size_t length, Encode&& encode) {
  if (const StatusCode gate = bulkGate(command.id(), length); gate != StatusCode::SUCCESS) return gate;
  // One command carries the whole buffer; the encoder sends the data after the frame.
  return call(std::forward<Encode>(encode));
}

template <typename Encode>
StatusCode VelmoSDK::bulkRead(const Command& command, std::uint16_t length, const BulkReadLayout& layout,
                              ByteBuffer& out, Encode&& encode) {
  if (const StatusCode gate = bulkGate(command.id(), length); gate != StatusCode::SUCCESS) return gate;
  return call(std::forward<Encode>(encode), [&] {
    const StatusCode status = responseStatus();
    const bool delivers = status == StatusCode::SUCCESS ||
                          (layout.incompleteReadDelivers && status == StatusCode::FW_I3C_TRANSFER_INCOMPLETE_READ);
    if (!delivers) return status;
    if (lastResponse_.size() < layout.minimumFrame) return shortResponseStatus();
    const std::uint16_t announced = wire::getU16(lastResponse_, layout.countOffset);
    // More than asked for: whatever follows on the bulk channel is not ours
    // to take, and `out` is left as it was.
    if (announced > length) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
    out.assign(announced, 0);
    if (announced == 0) return status;
    // The transport drains the IN endpoint after a failure, so the next bulk
    // read does not start with this one's leftovers.
    if (!encoder_->receivePayload(out.data(), announced, encode::kBulkPayloadTimeoutMs)) {
      out.clear();
      return StatusCode::SDK_ERROR_TIMEOUT;
    }
    return status;
  });
}

StatusCode VelmoSDK::i2cWriteBulk(std::uint8_t bus, std::uint8_t address, Bytes subaddress, Bytes data, bool nonStop) {
  return bulkWrite(cmd::I2C_WRITE_BULK, data.size(), [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i2cWriteBulk(id, bus, address, subaddress, data, nonStop);
  });
}

StatusCode VelmoSDK::i2cReadBulk(std::uint8_t bus, std::uint8_t address, Bytes subaddress, std::uint16_t length,
                                 ByteBuffer& out, bool nonStop) {
  return bulkRead(cmd::I2C_READ_BULK, length, kI2cBulkRead, out, [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i2cReadBulk(id, bus, address, subaddress, length, nonStop);
  });
}

StatusCode VelmoSDK::spiWriteBulk(Bytes data) {
  return bulkWrite(cmd::SPI_WRITE_BULK, data.size(),
                   [&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.spiWriteBulk(id, data); });
}

StatusCode VelmoSDK::spiReadBulk(Bytes commandBytes, ByteBuffer& out, std::uint16_t readLength) {
  return bulkRead(cmd::SPI_READ_BULK, readLength, kSpiBulkRead, out, [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.spiReadBulk(id, commandBytes, readLength);
  });
}

StatusCode VelmoSDK::spiTransferBulk(Bytes data, ByteBuffer& out, std::uint16_t readLength) {
  // More than 1024 bytes to send is refused by the encoder, after the gate
  // and before anything is sent.
  return bulkRead(cmd::SPI_TRANSFER_BULK, readLength, kSpiBulkRead, out, [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.spiTransferBulk(id, data, readLength);
  });
}

StatusCode VelmoSDK::i3cSdrWriteBulk(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags) {
  return bulkWrite(cmd::I3C_TRANSFER_BULK, data.size(), [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i3cSdrWriteBulk(id, address, subaddress, data, flags);
  });
}

StatusCode VelmoSDK::i3cHdrDdrWriteBulk(std::uint8_t address, std::uint8_t hdrCommand, Bytes data,
                                        I3cTransferFlags flags) {
  return bulkWrite(cmd::I3C_TRANSFER_BULK, data.size(), [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i3cHdrDdrWriteBulk(id, address, hdrCommand, data, flags);
  });
}

StatusCode VelmoSDK::i3cLegacyI2cWriteBulk(std::uint8_t address, Bytes subaddress, Bytes data, I3cTransferFlags flags) {
  return bulkWrite(cmd::I3C_TRANSFER_BULK, data.size(), [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i3cLegacyI2cWriteBulk(id, address, subaddress, data, flags);
  });
}

StatusCode VelmoSDK::i3cSdrReadBulk(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                                    I3cTransferFlags flags) {
  return bulkRead(cmd::I3C_TRANSFER_BULK, length, kI3cBulkRead, out, [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i3cSdrReadBulk(id, address, subaddress, length, flags);
  });
}

StatusCode VelmoSDK::i3cHdrDdrReadBulk(std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length,
                                       ByteBuffer& out, I3cTransferFlags flags) {
  return bulkRead(cmd::I3C_TRANSFER_BULK, length, kI3cBulkRead, out, [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i3cHdrDdrReadBulk(id, address, hdrCommand, length, flags);
  });
}

StatusCode VelmoSDK::i3cLegacyI2cReadBulk(std::uint8_t address, Bytes subaddress, std::uint16_t length, ByteBuffer& out,
                                          I3cTransferFlags flags) {
  return bulkRead(cmd::I3C_TRANSFER_BULK, length, kI3cBulkRead, out, [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i3cLegacyI2cReadBulk(id, address, subaddress, length, flags);
  });
}

StatusCode VelmoSDK::i2cTargetWriteMemory(std::uint16_t memoryAddress, Bytes data) {
  return bulkWrite(cmd::I2C_TARGET_WRITE_MEMORY, data.size(), [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.i2cTargetWriteMemory(id, memoryAddress, data);
  });
}

StatusCode VelmoSDK::i2cTargetReadMemory(std::uint16_t memoryAddress, std::uint16_t length, ByteBuffer& out) {
  return bulkRead(
      cmd::I2C_TARGET_READ_MEMORY, length, kTargetBulkRead, out,
      [&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i2cTargetReadMemory(id, memoryAddress, length); });
}

StatusCode VelmoSDK::spiTargetWriteMemory(std::uint16_t memoryAddress, Bytes data) {
  return bulkWrite(cmd::SPI_TARGET_WRITE_MEMORY, data.size(), [&](VelmoAsyncSDK& encoder, TransactionId id) {
    return encoder.spiTargetWriteMemory(id, memoryAddress, data);
  });
}

StatusCode VelmoSDK::spiTargetReadMemory(std::uint16_t memoryAddress, std::uint16_t length, ByteBuffer& out) {
  return bulkRead(
      cmd::SPI_TARGET_READ_MEMORY, length, kTargetBulkRead, out,
      [&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.spiTargetReadMemory(id, memoryAddress, length); });
}

}  // namespace velmo
