// Frame builders of the SPI controller commands (groups 12 and 13), and the
// length block that the SPI bulk commands reuse.
// Errors: spiTransfer returns nullopt when the data or the transfer length is
// over 1024; the caller reports that as SDK_ERROR_WRONG_REQUEST.
// Threading: pure functions, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "protocol/enums.h"

namespace velmo::encode {

// Largest transfer the adapter takes over the HID channel.
inline constexpr std::size_t kMaxSpiTransferLength = 1024;

// Appends data length (bytes shifted out) and transfer length (bytes clocked). Non-blocking.
void putSpiTransferLengths(ByteBuffer& frame, std::uint16_t dataLength, std::uint16_t transferLength);

// Each returns the whole request frame, or nullopt when an argument check fails.
ByteBuffer spiDeinit(TransactionId id);
ByteBuffer spiControllerInit(TransactionId id, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                             SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                             std::uint32_t frequencyHz);
ByteBuffer spiSetParameters(TransactionId id, SpiBitOrder bitOrder, SpiMode mode, SpiDataWidth dataWidth,
                            SpiChipSelect chipSelect, SpiChipSelectPolarity chipSelectPolarity,
                            std::uint32_t frequencyHz);
// nullopt: more than 1024 data bytes or a transfer length above 1024.
std::optional<ByteBuffer> spiTransfer(TransactionId id, std::span<const std::uint8_t> data,
                                      std::uint16_t transferLength);

}  // namespace velmo::encode
