// Frame builders of the target-mode commands: the emulated I2C target (group
// 10), SPI target (group 14) and I3C target (group 26). I2C and SPI target
// memory data travels over the bulk channel (see bulk_commands.h); the I3C
// target memory goes inside the command frames.
// Errors: builders with argument limits return nullopt when an argument does
// not fit; the caller reports that as SDK_ERROR_WRONG_REQUEST.
// Threading: pure functions, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "protocol/enums.h"
#include "protocol/records.h"

namespace velmo::encode {

// The JEDEC id travels in a fixed 8-byte field; a length byte says how many
// of those bytes are the id.
inline constexpr std::size_t kJedecIdFieldSize = 8;
using JedecIdField = std::span<const std::uint8_t, kJedecIdFieldSize>;
// The provisioned id (PID) is 48 bits, given as 6 bytes, most significant first.
inline constexpr std::size_t kI3cPidLength = 6;
// Highest 7-bit I3C static address.
inline constexpr std::uint8_t kMaxI3cStaticAddress = 0x7F;
// Largest MWL / MRL the emulated I3C target accepts (its memory size).
inline constexpr std::uint16_t kMaxI3cTargetTransferLength = 1024;

// Appends the PID split along its fields, 7 bytes: bits 31..0 as u32, the
// ID-type bit 32 as one byte, the 15-bit manufacturer id (bits 47..33) as
// u16. `pid` holds exactly 6 bytes. Non-blocking.
void putI3cTargetPid(ByteBuffer& frame, std::span<const std::uint8_t, kI3cPidLength> pid);

// Each returns the whole request frame, or nullopt when an argument check fails.
ByteBuffer i2cTargetInit(TransactionId id, std::uint8_t bus, std::uint16_t address, I2cTargetAddressMode addressMode,
                         I2cTargetMemoryLayout memoryLayout, I2cTargetModel model);
ByteBuffer i2cTargetSetParameters(TransactionId id, std::uint8_t bus, std::uint16_t address,
                                  I2cTargetAddressMode addressMode, I2cTargetMemoryLayout memoryLayout,
                                  I2cTargetModel model);
// Memory accesses: nullopt for a size / length outside 1..32768.
std::optional<ByteBuffer> i2cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress,
                                               std::span<const std::uint8_t> data);
std::optional<ByteBuffer> i2cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length);
ByteBuffer i2cTargetSetEepromConfig(TransactionId id, std::uint16_t totalSize, std::uint16_t pageSize,
                                    std::uint32_t writeCycleUs, std::uint32_t eraseCycleUs,
                                    I2cTargetEepromBusyBehavior busyBehavior, std::uint8_t erasedValue,
                                    std::uint16_t writeProtectStart, std::uint16_t writeProtectEnd);
ByteBuffer i2cTargetErase(TransactionId id, I2cTargetEraseScope scope, std::uint16_t address);
ByteBuffer i2cTargetSetRegisterRegion(TransactionId id, std::uint16_t startAddress, std::uint16_t endAddress,
                                      I2cTargetRegisterAccess access, std::uint8_t width, std::uint8_t flags);

ByteBuffer spiTargetInit(TransactionId id, SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                         SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model, SpiTargetEngine engine);
ByteBuffer spiTargetSetParameters(TransactionId id, SpiMode mode, SpiBitOrder bitOrder, SpiChipSelect chipSelect,
                                  SpiChipSelectPolarity chipSelectPolarity, SpiTargetModel model,
                                  SpiTargetEngine engine);
std::optional<ByteBuffer> spiTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress,
                                               std::span<const std::uint8_t> data);
std::optional<ByteBuffer> spiTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length);
// nullopt: a JEDEC id length above 8 (the field holds 8 bytes).
std::optional<ByteBuffer> spiTargetSetFlashConfig(TransactionId id, std::uint8_t addressBytes, std::uint16_t pageSize,
                                                  std::uint32_t writeCycleUs, std::uint8_t jedecIdLength,
                                                  JedecIdField jedecId, std::uint8_t flags);

// nullopt: a PID not of 6 bytes, a static address above 0x7F, MWL or MRL above 1024.
std::optional<ByteBuffer> i3cTargetInit(TransactionId id, I3cTargetMemoryLayout memoryLayout,
                                        std::span<const std::uint8_t> pid, I3cBCR bcr, std::uint8_t dcr,
                                        std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl);
std::optional<ByteBuffer> i3cTargetSetParameters(TransactionId id, I3cTargetMemoryLayout memoryLayout,
                                                 std::span<const std::uint8_t> pid, I3cBCR bcr, std::uint8_t dcr,
                                                 std::uint8_t staticAddress, std::uint16_t mwl, std::uint16_t mrl);
// nullopt: a memory address of 1024 or more, or more than 1024 bytes. The end
// of the access is not checked against the memory size (the adapter answers
// FW_SURPASSED_MEMORY_SIZE).
std::optional<ByteBuffer> i3cTargetWriteMemory(TransactionId id, std::uint16_t memoryAddress,
                                               std::span<const std::uint8_t> data);
std::optional<ByteBuffer> i3cTargetReadMemory(TransactionId id, std::uint16_t memoryAddress, std::uint16_t length);

}  // namespace velmo::encode
