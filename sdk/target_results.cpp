// Target-mode calls: emulated I2C, SPI and I3C targets. Their memory
// accesses over the bulk channel (I2C, SPI) live in bulk_results.cpp.
#include "common/byte_order.h"
#include "protocol/frame.h"
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

namespace {

// I2cTargetInitResponseParameters: bus id at 6, then the u32 memory size.
constexpr std::size_t kI2cTargetMemorySizeOffset = kResponseHeaderSize + 1;
// SpiTargetInitResponseParameters: the u32 memory size right after the header.
constexpr std::size_t kSpiTargetMemorySizeOffset = kResponseHeaderSize;
// I3cTargetMemoryParameters: u16 count at 6, data from 8.
constexpr CountedDataLayout kI3cTargetMemoryData{6, 2, 8};

}  // namespace

// Reads the u32 only when the adapter reported success and the frame reaches offset plus 4 bytes;
// otherwise memorySize keeps whatever the caller put in it. Example: for I2C the offset is 7, so
// the frame needs 11 bytes; for SPI it is 6, so 10 bytes.
StatusCode VelmoSDK::decodeTargetMemorySize(std::size_t sizeOffset, std::uint32_t& memorySize) const {
  const StatusCode status = responseStatus();
  // A successful answer too short for the size still succeeded: the size is
  // then simply not known.
  if (status == StatusCode::SUCCESS && lastResponse_.size() >= sizeOffset + sizeof(std::uint32_t)) {
    memorySize = wire::getU32(lastResponse_, sizeOffset);
  }
  return status;
}

// memorySize is an out value taken from the answer at kI2cTargetMemorySizeOffset, past the bus id
// byte, and it is set only under the conditions of decodeTargetMemorySize.
StatusCode VelmoSDK::i2cTargetInit(std::uint8_t bus, std::uint16_t address, I2cTargetAddressMode addressMode,
                                   I2cTargetMemoryLayout memoryLayout, I2cTargetModel model,
                                   std::uint32_t& memorySize) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) {
        return encoder.i2cTargetInit(id, bus, address, addressMode, memoryLayout, model);
      },
      [&] { return decodeTargetMemorySize(kI2cTargetMemorySizeOffset, memorySize); });
}

// Decodes its answer exactly like i2cTargetInit, so a successful reply also reports the resulting
// memory size.
StatusCode VelmoSDK::i2cTargetSetParameters(std::uint8_t bus, std::uint16_t address, I2cTargetAddressMode addressMode,
                                            I2cTargetMemoryLayout memoryLayout, I2cTargetModel model,
                                            std::uint32_t& memorySize) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) {
        return encoder.i2cTargetSetParameters(id, bus, address, addressMode, memoryLayout, model);
      },
      [&] { return decodeTargetMemorySize(kI2cTargetMemorySizeOffset, memorySize); });
}

// All eight EEPROM settings go to the encoder unchanged; no response field is read besides the
// status.
StatusCode VelmoSDK::i2cTargetSetEepromConfig(std::uint16_t totalSize, std::uint16_t pageSize,
                                              std::uint32_t writeCycleUs, std::uint32_t eraseCycleUs,
                                              I2cTargetEepromBusyBehavior busyBehavior, std::uint8_t erasedValue,
                                              std::uint16_t writeProtectStart, std::uint16_t writeProtectEnd) {
  return command(&VelmoAsyncSDK::i2cTargetSetEepromConfig, totalSize, pageSize, writeCycleUs, eraseCycleUs,
                 busyBehavior, erasedValue, writeProtectStart, writeProtectEnd);
}

// Forwards scope and address unchanged; the status is the only result.
StatusCode VelmoSDK::i2cTargetErase(I2cTargetEraseScope scope, std::uint16_t address) {
  return command(&VelmoAsyncSDK::i2cTargetErase, scope, address);
}

// The region bounds, access, width and flags are forwarded as given; no field of the answer is
// decoded here.
StatusCode VelmoSDK::i2cTargetSetRegisterRegion(std::uint16_t startAddress, std::uint16_t endAddress,
                                                I2cTargetRegisterAccess access, std::uint8_t width,
                                                std::uint8_t flags) {
  return command(&VelmoAsyncSDK::i2cTargetSetRegisterRegion, startAddress, endAddress, access, width, flags);
}

// The arguments come in the order mode, then bitOrder, which is the reverse of spiControllerInit.
// The memory size is read right after the header, since the SPI answer has no bus id byte.
StatusCode VelmoSDK::spiTargetInit(SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                                   SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                                   SpiTargetEngine engine, std::uint32_t& memorySize) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) {
        return encoder.spiTargetInit(id, mode, bitOrder, chipSelect, chipSelectPolarity, model, engine);
      },
      [&] { return decodeTargetMemorySize(kSpiTargetMemorySizeOffset, memorySize); });
}

// Decodes the same way as spiTargetInit: memorySize is set only on a successful answer that is
// long enough.
StatusCode VelmoSDK::spiTargetSetParameters(SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                                            SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                                            SpiTargetEngine engine, std::uint32_t& memorySize) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) {
        return encoder.spiTargetSetParameters(id, mode, bitOrder, chipSelect, chipSelectPolarity, model, engine);
      },
      [&] { return decodeTargetMemorySize(kSpiTargetMemorySizeOffset, memorySize); });
}

// jedecId is always an 8-byte span by its type; jedecIdLength travels beside it as a separate
// argument.
StatusCode VelmoSDK::spiTargetSetFlashConfig(std::uint8_t addressBytes, std::uint16_t pageSize,
                                             std::uint32_t writeCycleUs, std::uint8_t jedecIdLength,
                                             std::span<const std::uint8_t, 8> jedecId, std::uint8_t flags) {
  return command(&VelmoAsyncSDK::spiTargetSetFlashConfig, addressBytes, pageSize, writeCycleUs, jedecIdLength, jedecId,
                 flags);
}

// No memory size is returned for I3C. statusOfWholeHeader gives SDK_ERROR_WRONG_RESPONSE for a
// frame under 6 bytes and the adapter's status otherwise.
StatusCode VelmoSDK::i3cTargetInit(I3cTargetMemoryLayout memoryLayout, Bytes pid, I3cBCR bcr, std::uint8_t dcr,
                                   std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) {
        return encoder.i3cTargetInit(id, memoryLayout, pid, bcr, dcr, staticAddress, mwl, mrl);
      },
      [this] { return statusOfWholeHeader(); });
}

// Decoded the same way as i3cTargetInit: only a complete header and its status are checked.
StatusCode VelmoSDK::i3cTargetSetParameters(I3cTargetMemoryLayout memoryLayout, Bytes pid, I3cBCR bcr, std::uint8_t dcr,
                                            std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) {
        return encoder.i3cTargetSetParameters(id, memoryLayout, pid, bcr, dcr, staticAddress, mwl, mrl);
      },
      [this] { return statusOfWholeHeader(); });
}

// Sends data for memoryAddress; the answer is checked only for a complete header and its status.
StatusCode VelmoSDK::i3cTargetWriteMemory(std::uint16_t memoryAddress, Bytes data) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cTargetWriteMemory(id, memoryAddress, data); },
      [this] { return statusOfWholeHeader(); });
}

// out holds the bytes the adapter returned, which need not match length. The u16 count at offset 6
// decides how many, capped to the frame.
StatusCode VelmoSDK::i3cTargetReadMemory(std::uint16_t memoryAddress, std::uint16_t length, ByteBuffer& out) {
  return call(
      [&](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.i3cTargetReadMemory(id, memoryAddress, length); },
      [&] {
        // Cleared first, so a short answer leaves out empty rather than holding an earlier read.
        out.clear();
        // copyCountedData does not check the header itself, so the header size is enforced here
        // before the status is read.
        if (lastResponse_.size() < kResponseHeaderSize) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
        // Example: a count of 16 in a 20-byte frame copies only the 12 bytes at offsets 8 to 19.
        return copyCountedData(kI3cTargetMemoryData, out);
      });
}

}  // namespace velmo
