/*
 * Splits answer payloads only after checking each count the adapter sent against the bytes
 * actually present. splitScanPayload skips the three parameter bytes, reads the counts from bytes
 * 1 and 2 and passes the rest to splitScanAddresses. spiTransferData returns a view into the
 * caller's payload, valid only while that buffer lives.
 */
#include "python/payload_split.h"

#include <algorithm>

#include "common/byte_order.h"

namespace rirevovozo {

namespace {

constexpr std::size_t kScanParametersSize = 3;
constexpr std::size_t kSpiTransferParametersSize = 2;

}  // namespace

std::optional<I2cScanResult> splitScanAddresses(std::span<const std::uint8_t> data, std::size_t count7,
                                                std::size_t count10) {
  // Example: count7 3 and count10 2 need 3 + 4 = 7 bytes; 6 bytes give nullopt.
  if (data.size() < count7 + 2 * count10) return std::nullopt;
  I2cScanResult result;
  result.addresses7bit.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count7));
  result.addresses10bit.reserve(count10);
  for (std::size_t i = 0; i < count10; ++i) {
    result.addresses10bit.push_back(velmo::wire::getU16(data, count7 + 2 * i));
  }
  return result;
}

std::optional<I2cScanResult> splitScanPayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < kScanParametersSize) return std::nullopt;
  return splitScanAddresses(payload.subspan(kScanParametersSize), payload[1], payload[2]);
}

std::optional<std::span<const std::uint8_t>> spiTransferData(std::span<const std::uint8_t> payload) {
  if (payload.size() < kSpiTransferParametersSize) return std::nullopt;
  const std::size_t count = velmo::wire::getU16(payload, 0);
  // Size is at least 2 here, so the subtraction cannot wrap.
  if (payload.size() - kSpiTransferParametersSize < count) return std::nullopt;
  return payload.subspan(kSpiTransferParametersSize, count);
}

std::optional<JedecIdField> jedecIdField(std::span<const std::uint8_t> id) {
  JedecIdField field{};
  // A shorter id leaves the tail zero from field{}; exactly 8 bytes fill it.
  if (id.size() > field.size()) return std::nullopt;
  std::copy(id.begin(), id.end(), field.begin());
  return field;
}

}  // namespace rirevovozo
