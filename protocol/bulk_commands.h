// Frame builders of the bulk-path commands: the bulk capability query and the
// I2C, SPI and I3C transfers whose data travels over the vendor bulk
// interface. A bulk frame carries the lengths (and, for spiReadBulk and
// spiTransferBulk, the bytes to send) but never the bulk data itself.
// Errors: builders return nullopt when an argument is outside the limits
// below; the caller reports that as SDK_ERROR_WRONG_REQUEST.
// Threading: pure functions, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "protocol/enums.h"

namespace velmo::encode {

// Longest payload of one I2C or SPI bulk transfer (and of one I2C/SPI target
// memory access).
inline constexpr std::size_t kMaxBulkPayload = 32768;
// Longest payload of one I3C SDR or legacy I2C bulk transfer.
inline constexpr std::size_t kMaxI3cBulkPayload = 32767;
// Longest payload of one I3C HDR-DDR bulk transfer; its length must also be
// even (HDR-DDR moves 16-bit words).
inline constexpr std::size_t kMaxI3cHdrDdrBulkPayload = 1024;
// Most bytes spiTransferBulk carries inside its command frame.
inline constexpr std::size_t kMaxSpiTransferBulkSent = 1024;
// The command-byte length of spiReadBulk is a 16-bit field.
inline constexpr std::size_t kMaxSpiReadBulkCommandLength = 0xFFFF;
// How long every bulk OUT payload may take to be delivered.
inline constexpr std::uint32_t kBulkPayloadTimeoutMs = 2000;

// Whether `length` is a valid size for a bulk transfer limited to `maximum`
// (1 to maximum; an empty bulk transfer is never valid).
constexpr bool bulkLengthFits(std::size_t length, std::size_t maximum) { return length >= 1 && length <= maximum; }

// Each returns the whole request frame, or nullopt when an argument check fails.
ByteBuffer getBulkCapabilities(TransactionId id);

// nullopt: data size outside 1..32768.
std::optional<ByteBuffer> spiWriteBulk(TransactionId id, std::span<const std::uint8_t> data);
// nullopt: read length outside 1..32768, or more than 65535 command bytes.
std::optional<ByteBuffer> spiReadBulk(TransactionId id, std::span<const std::uint8_t> commandBytes,
                                      std::uint16_t readLength);
// nullopt: transfer length outside 1..32768, or more than 1024 bytes to send.
std::optional<ByteBuffer> spiTransferBulk(TransactionId id, std::span<const std::uint8_t> data,
                                          std::uint16_t transferLength);

// nullopt: subaddress over 4 bytes, or data size / length outside 1..32768.
std::optional<ByteBuffer> i2cWriteBulk(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                       std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data,
                                       bool nonStop);
std::optional<ByteBuffer> i2cReadBulk(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                      std::span<const std::uint8_t> subaddress, std::uint16_t length, bool nonStop);

// SDR and legacy I2C: nullopt for a subaddress over 4 bytes or a size /
// length outside 1..32767. HDR-DDR: nullopt for a size / length outside
// 1..1024 or odd.
std::optional<ByteBuffer> i3cSdrWriteBulk(TransactionId id, std::uint8_t address,
                                          std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data,
                                          I3cTransferFlags flags);
std::optional<ByteBuffer> i3cSdrReadBulk(TransactionId id, std::uint8_t address,
                                         std::span<const std::uint8_t> subaddress, std::uint16_t length,
                                         I3cTransferFlags flags);
std::optional<ByteBuffer> i3cHdrDdrWriteBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                             std::span<const std::uint8_t> data, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cHdrDdrReadBulk(TransactionId id, std::uint8_t address, std::uint8_t hdrCommand,
                                            std::uint16_t length, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cLegacyI2cWriteBulk(TransactionId id, std::uint8_t address,
                                                std::span<const std::uint8_t> subaddress,
                                                std::span<const std::uint8_t> data, I3cTransferFlags flags);
std::optional<ByteBuffer> i3cLegacyI2cReadBulk(TransactionId id, std::uint8_t address,
                                               std::span<const std::uint8_t> subaddress, std::uint16_t length,
                                               I3cTransferFlags flags);

}  // namespace velmo::encode
