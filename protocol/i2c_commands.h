// Frame builders of the I2C controller commands (groups 8 and 9), and the
// I2C transfer header that the bulk transfers reuse.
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

namespace velmo::encode {

// The subaddress travels as one 32-bit number.
inline constexpr std::size_t kMaxI2cSubaddressLength = 4;
// The length field is 16 bits wide; longer data would wrap it.
inline constexpr std::size_t kMaxI2cWriteLength = std::numeric_limits<std::uint16_t>::max();

// Folds a subaddress given most significant byte first into a number
// (0x12 0x34 -> 0x1234). Only the last four bytes can survive the fold, so
// callers check the length first.
std::uint32_t foldI2cSubaddress(std::span<const std::uint8_t> subaddress);

// Appends the 10-byte I2C transfer header (bus, length, address, subaddress
// length and value, non-stop). Returns false, appending nothing, when the
// subaddress is longer than 4 bytes. Non-blocking.
bool putI2cTransferHeader(ByteBuffer& frame, std::uint8_t bus, std::uint16_t length, std::uint8_t address,
                          std::span<const std::uint8_t> subaddress, bool nonStop);

// Each returns the whole request frame, or nullopt when an argument check fails.
ByteBuffer i2cDeinit(TransactionId id, std::uint8_t bus);
ByteBuffer i2cSetPullUpResistors(TransactionId id, std::uint8_t bus, std::uint8_t pullUp);
ByteBuffer i2cControllerInit(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp);
ByteBuffer i2cSetParameters(TransactionId id, std::uint8_t bus, std::uint32_t frequencyHz, std::uint8_t pullUp);
// nullopt: subaddress over 4 bytes or data over 65535 bytes.
std::optional<ByteBuffer> i2cWrite(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                   std::span<const std::uint8_t> subaddress, std::span<const std::uint8_t> data,
                                   bool nonStop);
// nullopt: subaddress over 4 bytes.
std::optional<ByteBuffer> i2cRead(TransactionId id, std::uint8_t bus, std::uint8_t address,
                                  std::span<const std::uint8_t> subaddress, std::uint16_t length, bool nonStop);
ByteBuffer i2cScanBus(TransactionId id, std::uint8_t bus, bool include10Bit);

}  // namespace velmo::encode
