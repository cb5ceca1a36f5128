// Frame builders of the I3C controller commands (group 25): controller setup,
// bus initialisation, device table, the six private transfers and the two bus
// patterns; plus the transfer byte, transfer header and 16-byte target entry
// that the CCC and bulk commands reuse.
// Errors: builders with argument limits return nullopt when an argument does
// not fit; the caller reports that as SDK_ERROR_WRONG_REQUEST.
// Threading: pure functions, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "protocol/enums.h"
#include "protocol/records.h"

namespace velmo::encode {

// The subaddress field holds four bytes.
inline constexpr std::size_t kMaxI3cSubaddressLength = 4;
// The length field is 16 bits wide; longer data would wrap it.
inline constexpr std::size_t kMaxI3cWriteLength = std::numeric_limits<std::uint16_t>::max();
// The target count of bus initialisation is one byte.
inline constexpr std::size_t kMaxI3cInitBusTargets = std::numeric_limits<std::uint8_t>::max();

// Direction in bit 0, mode in bits 1-2, the flags value from bit 3 on.
std::uint8_t i3cTransferByte(I3cTransferDirection direction, I3cTransferMode mode, I3cTransferFlags flags);

// Appends one target as its 16-byte wire entry (record order, u16 little-endian).
void putI3cTargetEntry(ByteBuffer& frame, const I3cTargetInfo& target);

// Appends the 10-byte transfer header: address, transfer byte, HDR command,
// subaddress length, subaddress zero-filled to 4 bytes, length. Returns false,
// appending nothing, when the subaddress is longer than 4 bytes.
bool putI3cTransferHeader(ByteBuffer& frame, std::uint8_t address, std::uint8_t transferByte, std::uint8_t hdrCommand,
                          std::span<const std::uint8_t> subaddress, std::uint16_t length);

// Each returns the whole request frame, or nullopt when an argument check fails.
ByteBuffer i3cControllerInit(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                             std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength);
ByteBuffer i3cSetParameters(TransactionId id, std::uint8_t pushPullRate, std::uint8_t openDrainRate,
                            std::uint8_t i2cOpenDrainRate, std::uint8_t driveStrength);
// nullopt: more than 255 targets.
std::optional<ByteBuffer> i3cInitBus(TransactionId id, std::span<const I3cTargetInfo> targets);
ByteBuffer i3cResetBus(TransactionId id);
ByteBuffer i3cGetDeviceTable(TransactionId id);
ByteBuffer i3cSetTargetDeviceConfiguration(TransactionId id, std::uint8_t address,
                                           I3cTargetConfiguration configuration);
// SDR and legacy I2C: nullopt for a subaddress over 4 bytes; writes also for
// data over 65535 bytes. HDR-DDR writes: nullopt only for data over 65535 bytes.
std::optional<ByteBuffer> i3cSdrWrite(TransactionId id, std::uint8_t address, std::span<const std::uint8_t> subaddress,
                                      std::span<const std::uint8_t> data, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cSdrRead(TransactionId id, std::uint8_t address, std::span<const std::uint8_t> subaddress,
                                     std::uint16_t length, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cHdrDdrWrite(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                         std::span<const std::uint8_t> data, I3cTransferFlags flags);
ByteBuffer i3cHdrDdrRead(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand, std::uint16_t length,
                         I3cTransferFlags flags);
std::optional<ByteBuffer> i3cLegacyI2cWrite(TransactionId id, std::uint8_t address,
                                            std::span<const std::uint8_t> subaddress,
                                            std::span<const std::uint8_t> data, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cLegacyI2cRead(TransactionId id, std::uint8_t address,
                                           std::span<const std::uint8_t> subaddress, std::uint16_t length,
                                           I3cTransferFlags flags);
ByteBuffer i3cTargetResetPattern(TransactionId id);
ByteBuffer i3cHdrExitPattern(TransactionId id);

}  // namespace velmo::encode
