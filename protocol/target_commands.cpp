// Target-mode builders and the VelmoAsyncSDK methods that send them.
#include "protocol/target_commands.h"

#include "common/byte_order.h"
#include "protocol/bulk_commands.h"
#include "protocol/command_codes.h"
#include "protocol/constants.h"
#include "protocol/frame.h"
#include "protocol/velmo_async_sdk.h"

namespace velmo {
namespace encode {
namespace {

// Builds the I2C target payload that init and set-parameters share: bus, 16-bit address, address
// mode, memory layout, a zero byte, then model, seven bytes after the request header. No argument
// is range-checked, so any bus number or address goes out as given.
ByteBuffer i2cTargetSetup(TransactionId id, Command command, std::uint8_t bus, std::uint16_t address,
                          I2cTargetAddressMode addressMode, I2cTargetMemoryLayout memoryLayout, I2cTargetModel model) {
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, bus);
  wire::putU16(frame, address);
  wire::putU8(frame, wireByte(addressMode));
  wire::putU8(frame, wireByte(memoryLayout));
  // The zero byte keeps the model in its slot; dropping it would move the model byte one place
  // earlier and shorten the frame by one byte.
  wire::putU8(frame, 0);  // reserved
  wire::putU8(frame, wireByte(model));
  return frame;
}

// SPI target payload that init and set-parameters share: six one-byte fields in the order mode,
// bit order, chip select, chip-select polarity, model, engine, each converted with wireByte.
// Nothing is checked, so neither caller can yield nullopt.
ByteBuffer spiTargetSetup(TransactionId id, Command command, SpiMode mode, SpiBitOrder bitOrder,
                          SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                          SpiTargetEngine engine) {
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, wireByte(mode));
  wire::putU8(frame, wireByte(bitOrder));
  wire::putU8(frame, wireByte(chipSelect));
  wire::putU8(frame, wireByte(chipSelectPolarity));
  wire::putU8(frame, wireByte(model));
  wire::putU8(frame, wireByte(engine));
  return frame;
}

// I2C and SPI target memory: address and length; the data moves over bulk.
std::optional<ByteBuffer> bulkMemoryAccess(TransactionId id, Command command, std::uint16_t memoryAddress,
                                           std::size_t length) {
  // The header gives the accepted range as 1..32768, so an empty write (length 0) and a length of
  // 40000 both yield nullopt and nothing is sent. The check runs on std::size_t, before any
  // narrowing.
  if (!bulkLengthFits(length, kMaxBulkPayload)) return std::nullopt;
  // Only the target memory address and the byte count go in the frame; for a write the SDK method
  // hands the data to submitBulk separately, and for a read the bytes come back later through
  // receivePayload.
  ByteBuffer frame = beginRequest(id, command);
  wire::putU16(frame, memoryAddress);
  // Once the check has passed, the length is at most 32768, which fits 16 bits, so this narrowing
  // keeps every bit.
  wire::putU16(frame, static_cast<std::uint16_t>(length));
  return frame;
}

std::optional<ByteBuffer> i3cTargetSetup(TransactionId id, Command command, I3cTargetMemoryLayout memoryLayout,
                                         std::span<const std::uint8_t> pid, I3cBCR bcr, std::uint8_t dcr,
                                         std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl) {
  // The PID size test has to come first: pid.first<kI3cPidLength>() below is only valid on a span
  // of at least six bytes. A static address of 0x80, or an MWL or MRL of 1025, yields nullopt; bcr
  // and dcr pass unchecked.
  if (pid.size() != kI3cPidLength || staticAddress > kMaxI3cStaticAddress || mwl > kMaxI3cTargetTransferLength ||
      mrl > kMaxI3cTargetTransferLength) {
    return std::nullopt;
  }
  // Payload of 15 bytes after the header: memory layout, the PID as 7 bytes (see putI3cTargetPid),
  // BCR, DCR, static address, then MWL and MRL as 16-bit values.
  ByteBuffer frame = beginRequest(id, command);
  wire::putU8(frame, wireByte(memoryLayout));
  // Turns the checked dynamic span into the fixed six-byte extent that putI3cTargetPid requires.
  putI3cTargetPid(frame, pid.first<kI3cPidLength>());
  wire::putU8(frame, bcr);
  wire::putU8(frame, dcr);
  wire::putU8(frame, staticAddress);
  wire::putU16(frame, mwl);
  wire::putU16(frame, mrl);
  return frame;
}

// Checks only the start address: with I3C_TARGET_MEMORY_SIZE at 1024 per the header, 1023 passes
// and 1024 fails. The end of an access is never compared with the memory size.
bool i3cTargetAddressFits(std::uint16_t memoryAddress) { return memoryAddress < I3C_TARGET_MEMORY_SIZE; }

}  // namespace

// Worked example with PID bytes 12 34 56 78 9A BC: low becomes 0x56789ABC, the bit-32 byte is 0x34
// & 1 = 0, and the 15-bit manufacturer id is 0x1234 >> 1 = 0x091A. Seven bytes are appended in
// all.
void putI3cTargetPid(ByteBuffer& frame, std::span<const std::uint8_t, kI3cPidLength> pid) {
  // Each byte is widened to uint32 before shifting; left as a promoted int, a pid[2] of 0x80 or
  // more shifted by 24 would reach the sign bit.
  const std::uint32_t low = static_cast<std::uint32_t>(pid[2]) << 24 | static_cast<std::uint32_t>(pid[3]) << 16 |
                            static_cast<std::uint32_t>(pid[4]) << 8 | pid[5];
  wire::putU32(frame, low);
  // Bit 0 of pid[1] is PID bit 32; the shift on the next line drops it, so it is sent on its own
  // here.
  wire::putU8(frame, pid[1] & 0x01u);
  // (pid[0] << 8) | pid[1] holds PID bits 47..32; shifting right by one leaves bits 47..33, at
  // most 0x7FFF, so the cast to 16 bits loses nothing.
  wire::putU16(frame, static_cast<std::uint16_t>(((pid[0] << 8) | pid[1]) >> 1));
}

ByteBuffer i2cTargetInit(TransactionId id, std::uint8_t bus, std::uint16_t address, I2cTargetAddressMode addressMode,
                         I2cTargetMemoryLayout memoryLayout, I2cTargetModel model) {
  return i2cTargetSetup(id, cmd::I2C_TARGET_INIT, bus, address, addressMode, memoryLayout, model);
}

// Sends the same payload as i2cTargetInit; only the command code differs.
ByteBuffer i2cTargetSetParameters(TransactionId id, std::uint8_t bus, std::uint16_t address,
                                  I2cTargetAddressMode addressMode, I2cTargetMemoryLayout memoryLayout,
                                  I2cTargetModel model) {
  return i2cTargetSetup(id, cmd::I2C_TARGET_SET_PARAMETERS, bus, address, addressMode, memoryLayout, model);
}

// Only data.size() reaches the frame; the bytes themselves are not copied here. An empty span
// gives nullopt.
std::optional<ByteBuffer> i2cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress,
                                               std::span<const std::uint8_t> data) {
  return bulkMemoryAccess(id, cmd::I2C_TARGET_WRITE_MEMORY, memoryAddress, data.size());
}

// The length is 16 bits wide, so the bulk check turns away 0 and the values 32769..65535.
std::optional<ByteBuffer> i2cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length) {
  return bulkMemoryAccess(id, cmd::I2C_TARGET_READ_MEMORY, memoryAddress, length);
}

// Fixed 18-byte payload: total and page size, then write and erase cycle times in microseconds as
// 32-bit values, busy behaviour, erased fill value, and the write-protect start and end. No field
// is checked, so every call returns a frame.
ByteBuffer i2cTargetSetEepromConfig(TransactionId id, std::uint16_t totalSize, std::uint16_t pageSize,
                                    std::uint32_t writeCycleUs, std::uint32_t eraseCycleUs,
                                    I2cTargetEepromBusyBehavior busyBehavior, std::uint8_t erasedValue,
                                    std::uint16_t writeProtectStart, std::uint16_t writeProtectEnd) {
  ByteBuffer frame = beginRequest(id, cmd::I2C_TARGET_SET_EEPROM_CONFIG);
  wire::putU16(frame, totalSize);
  wire::putU16(frame, pageSize);
  wire::putU32(frame, writeCycleUs);
  wire::putU32(frame, eraseCycleUs);
  wire::putU8(frame, wireByte(busyBehavior));
  wire::putU8(frame, erasedValue);
  wire::putU16(frame, writeProtectStart);
  wire::putU16(frame, writeProtectEnd);
  return frame;
}

// The address is written for every erase scope, so the payload is always three bytes.
ByteBuffer i2cTargetErase(TransactionId id, I2cTargetEraseScope scope, std::uint16_t address) {
  ByteBuffer frame = beginRequest(id, cmd::I2C_TARGET_ERASE);
  wire::putU8(frame, wireByte(scope));
  wire::putU16(frame, address);
  return frame;
}

// Seven-byte payload of start address, end address, access kind, width and flags, sent as given;
// start is not compared with end.
ByteBuffer i2cTargetSetRegisterRegion(TransactionId id, std::uint16_t startAddress, std::uint16_t endAddress,
                                      I2cTargetRegisterAccess access, std::uint8_t width, std::uint8_t flags) {
  ByteBuffer frame = beginRequest(id, cmd::I2C_TARGET_SET_REGISTER_REGION);
  wire::putU16(frame, startAddress);
  wire::putU16(frame, endAddress);
  wire::putU8(frame, wireByte(access));
  wire::putU8(frame, width);
  wire::putU8(frame, flags);
  return frame;
}

ByteBuffer spiTargetInit(TransactionId id, SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                         SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model, SpiTargetEngine engine) {
  return spiTargetSetup(id, cmd::SPI_TARGET_INIT, mode, bitOrder, chipSelect, chipSelectPolarity, model, engine);
}

// Sends the same payload as spiTargetInit; only the command code differs.
ByteBuffer spiTargetSetParameters(TransactionId id, SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                                  SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                                  SpiTargetEngine engine) {
  return spiTargetSetup(id, cmd::SPI_TARGET_SET_PARAMETERS, mode, bitOrder, chipSelect, chipSelectPolarity, model,
                        engine);
}

// Same frame layout and limits as the I2C target write; only the command code differs, and the
// data again travels over bulk.
std::optional<ByteBuffer> spiTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress,
                                               std::span<const std::uint8_t> data) {
  return bulkMemoryAccess(id, cmd::SPI_TARGET_WRITE_MEMORY, memoryAddress, data.size());
}

std::optional<ByteBuffer> spiTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length) {
  return bulkMemoryAccess(id, cmd::SPI_TARGET_READ_MEMORY, memoryAddress, length);
}

// Payload of 17 bytes: address byte count, page size, write cycle time, the id length, the whole
// 8-byte JEDEC field, then flags. Only jedecIdLength is checked.
std::optional<ByteBuffer> spiTargetSetFlashConfig(TransactionId id, std::uint8_t addressBytes, std::uint16_t pageSize,
                                                  std::uint32_t writeCycleUs, std::uint8_t jedecIdLength,
                                                  JedecIdField jedecId, std::uint8_t flags) {
  // A length beyond the field would make the adapter read an id it never got.
  if (jedecIdLength > kJedecIdFieldSize) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::SPI_TARGET_SET_FLASH_CONFIG);
  wire::putU8(frame, addressBytes);
  wire::putU16(frame, pageSize);
  wire::putU32(frame, writeCycleUs);
  wire::putU8(frame, jedecIdLength);
  // All eight field bytes go out whatever jedecIdLength says; with a 3-byte id, the caller's zero
  // padding fills the other five.
  wire::putBytes(frame, jedecId);
  wire::putU8(frame, flags);
  return frame;
}

std::optional<ByteBuffer> i3cTargetInit(TransactionId id, I3cTargetMemoryLayout memoryLayout,
                                        std::span<const std::uint8_t> pid, I3cBCR bcr, std::uint8_t dcr,
                                        std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl) {
  // Goes through i3cTargetSetup, so the PID, static address and MWL/MRL checks apply to init and
  // set-parameters alike.
  return i3cTargetSetup(id, cmd::I3C_TARGET_INIT, memoryLayout, pid, bcr, dcr, staticAddress, mwl, mrl);
}

std::optional<ByteBuffer> i3cTargetSetParameters(TransactionId id, I3cTargetMemoryLayout memoryLayout,
                                                 std::span<const std::uint8_t> pid, I3cBCR bcr, std::uint8_t dcr,
                                                 std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl) {
  return i3cTargetSetup(id, cmd::I3C_TARGET_SET_PARAMETERS, memoryLayout, pid, bcr, dcr, staticAddress, mwl, mrl);
}

std::optional<ByteBuffer> i3cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress,
                                               std::span<const std::uint8_t> data) {
  // Unlike the I2C and SPI target writes, an empty span passes here and is sent with length 0. A
  // start of 1000 with 100 bytes also passes, because the end is not checked.
  if (!i3cTargetAddressFits(memoryAddress) || data.size() > I3C_TARGET_MEMORY_SIZE) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::I3C_TARGET_WRITE_MEMORY);
  // Reserves room for the two 16-bit fields plus the data, so the appends below need no further
  // growth.
  frame.reserve(frame.size() + 4 + data.size());
  wire::putU16(frame, memoryAddress);
  // After the check the size is at most 1024, so the 16-bit length keeps its value.
  wire::putU16(frame, static_cast<std::uint16_t>(data.size()));
  // The data is copied into the frame itself; no bulk interface is involved.
  wire::putBytes(frame, data);
  return frame;
}

std::optional<ByteBuffer> i3cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length) {
  // Same limits as the write; a length of 0 is accepted here and sent as is.
  if (!i3cTargetAddressFits(memoryAddress) || length > I3C_TARGET_MEMORY_SIZE) return std::nullopt;
  ByteBuffer frame = beginRequest(id, cmd::I3C_TARGET_READ_MEMORY);
  wire::putU16(frame, memoryAddress);
  wire::putU16(frame, length);
  return frame;
}

}  // namespace encode

StatusCode VelmoAsyncSDK::i2cTargetInit(TransactionId id, std::uint8_t bus, std::uint16_t address,
                                        I2cTargetAddressMode addressMode, I2cTargetMemoryLayout memoryLayout,
                                        I2cTargetModel model) {
  // submit tests the connected flag before the lambda runs, so no frame is built while
  // disconnected. Capturing by reference is enough because submit calls the lambda before it
  // returns.
  return submit([&] { return encode::i2cTargetInit(id, bus, address, addressMode, memoryLayout, model); });
}

StatusCode VelmoAsyncSDK::i2cTargetSetParameters(TransactionId id, std::uint8_t bus, std::uint16_t address,
                                                 I2cTargetAddressMode addressMode, I2cTargetMemoryLayout memoryLayout,
                                                 I2cTargetModel model) {
  return submit([&] { return encode::i2cTargetSetParameters(id, bus, address, addressMode, memoryLayout, model); });
}

StatusCode VelmoAsyncSDK::i2cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress, ByteView data) {
  // The data is used twice: the builder takes only its size for the frame, and submitBulk pushes
  // the bytes over the bulk channel after the frame is sent, returning SDK_ERROR_TIMEOUT if
  // delivery fails. With no bulk interface open, the result is SDK_ERROR_BULK_UNAVAILABLE before
  // the size is checked.
  return submitBulk([&] { return encode::i2cTargetWriteMemory(id, memoryAddress, data); }, data);
}

StatusCode VelmoAsyncSDK::i2cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length) {
  // No payload: the frame only asks for the bytes; the answer announces the byte count, which the
  // caller then collects with receivePayload.
  return submitBulk([&] { return encode::i2cTargetReadMemory(id, memoryAddress, length); });
}

StatusCode VelmoAsyncSDK::i2cTargetSetEepromConfig(TransactionId id, std::uint16_t totalSize, std::uint16_t pageSize,
                                                   std::uint32_t writeCycleUs, std::uint32_t eraseCycleUs,
                                                   I2cTargetEepromBusyBehavior busyBehavior, std::uint8_t erasedValue,
                                                   std::uint16_t writeProtectStart, std::uint16_t writeProtectEnd) {
  return submit([&] {
    return encode::i2cTargetSetEepromConfig(id, totalSize, pageSize, writeCycleUs, eraseCycleUs, busyBehavior,
                                            erasedValue, writeProtectStart, writeProtectEnd);
  });
}

StatusCode VelmoAsyncSDK::i2cTargetErase(TransactionId id, I2cTargetEraseScope scope, std::uint16_t address) {
  return submit([&] { return encode::i2cTargetErase(id, scope, address); });
}

StatusCode VelmoAsyncSDK::i2cTargetSetRegisterRegion(TransactionId id, std::uint16_t startAddress,
                                                     std::uint16_t endAddress, I2cTargetRegisterAccess access,
                                                     std::uint8_t width, std::uint8_t flags) {
  return submit([&] { return encode::i2cTargetSetRegisterRegion(id, startAddress, endAddress, access, width, flags); });
}

StatusCode VelmoAsyncSDK::spiTargetInit(TransactionId id, SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                                        SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                                        SpiTargetEngine engine) {
  return submit(
      [&] { return encode::spiTargetInit(id, mode, bitOrder, chipSelect, chipSelectPolarity, model, engine); });
}

StatusCode VelmoAsyncSDK::spiTargetSetParameters(TransactionId id, SpiMode mode, SpiBitOrder bitOrder,
                                                 SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                                                 SpiTargetModel model, SpiTargetEngine engine) {
  return submit([&] {
    return encode::spiTargetSetParameters(id, mode, bitOrder, chipSelect, chipSelectPolarity, model, engine);
  });
}

StatusCode VelmoAsyncSDK::spiTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress, ByteView data) {
  return submitBulk([&] { return encode::spiTargetWriteMemory(id, memoryAddress, data); }, data);
}

StatusCode VelmoAsyncSDK::spiTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length) {
  return submitBulk([&] { return encode::spiTargetReadMemory(id, memoryAddress, length); });
}

StatusCode VelmoAsyncSDK::spiTargetSetFlashConfig(TransactionId id, std::uint8_t addressBytes, std::uint16_t pageSize,
                                                  std::uint32_t writeCycleUs, std::uint8_t jedecIdLength,
                                                  JedecIdView jedecId, std::uint8_t flags) {
  // The eight-byte JedecIdView converts to the builder's fixed-extent field with no size check; a
  // jedecIdLength above 8 becomes SDK_ERROR_WRONG_REQUEST.
  return submit([&] {
    return encode::spiTargetSetFlashConfig(id, addressBytes, pageSize, writeCycleUs, jedecIdLength, jedecId, flags);
  });
}

StatusCode VelmoAsyncSDK::i3cTargetInit(TransactionId id, I3cTargetMemoryLayout memoryLayout, ByteView pid, I3cBCR bcr,
                                        std::uint8_t dcr, std::uint8_t staticAddress, std::uint16_t mwl,
                                        std::uint16_t mrl) {
  // The pid arrives as a span of any size; the builder's six-byte check turns a wrong size into
  // SDK_ERROR_WRONG_REQUEST.
  return submit([&] { return encode::i3cTargetInit(id, memoryLayout, pid, bcr, dcr, staticAddress, mwl, mrl); });
}

StatusCode VelmoAsyncSDK::i3cTargetSetParameters(TransactionId id, I3cTargetMemoryLayout memoryLayout, ByteView pid,
                                                 I3cBCR bcr, std::uint8_t dcr, std::uint8_t staticAddress,
                                                 std::uint16_t mwl, std::uint16_t mrl) {
  return submit(
      [&] { return encode::i3cTargetSetParameters(id, memoryLayout, pid, bcr, dcr, staticAddress, mwl, mrl); });
}

StatusCode VelmoAsyncSDK::i3cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress, ByteView data) {
  // Plain submit rather than submitBulk: I3C target memory rides inside the frame, so this works
  // without the bulk interface.
  return submit([&] { return encode::i3cTargetWriteMemory(id, memoryAddress, data); });
}

StatusCode VelmoAsyncSDK::i3cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length) {
  return submit([&] { return encode::i3cTargetReadMemory(id, memoryAddress, length); });
}

}  // namespace velmo
