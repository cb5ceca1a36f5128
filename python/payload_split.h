// Splitting raw answer payloads into values, with no Python inside, so the
// same rules serve the device class, the module-level decoders and the fuzz
// targets. Every length comes from the adapter and is checked against the
// bytes that arrived.
// Errors: inconsistent or short data gives nullopt; nothing throws.
// Threading: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rirevovozo {

struct I2cScanResult {
  std::vector<std::uint8_t> addresses7bit;
  std::vector<std::uint16_t> addresses10bit;
};

// Splits scan data into `count7` one-byte addresses followed by `count10`
// little-endian two-byte addresses; later bytes are ignored. nullopt when
// `data` is shorter than the counts promise.
std::optional<I2cScanResult> splitScanAddresses(std::span<const std::uint8_t> data, std::size_t count7,
                                                std::size_t count10);

// A scan answer without its 6-byte frame header: one uninterpreted byte, the
// two counts, then the addresses.
std::optional<I2cScanResult> splitScanPayload(std::span<const std::uint8_t> payload);

// An SPI transfer answer without its frame header: a 16-bit count, then the
// received bytes. Returns the counted bytes (a view into `payload`).
std::optional<std::span<const std::uint8_t>> spiTransferData(std::span<const std::uint8_t> payload);

// The flash configuration's fixed 8-byte JEDEC id field: `id` followed by
// zeros, or nullopt when `id` is longer than the field.
using JedecIdField = std::array<std::uint8_t, 8>;
std::optional<JedecIdField> jedecIdField(std::span<const std::uint8_t> id);

}  // namespace rirevovozo
