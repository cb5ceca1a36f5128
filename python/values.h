// Python value records built from adapter answers: the device identity with
// its model, and the split I2C scan result. Shared by the device class and the
// module-level decoders so both apply the same rules.
// Errors: none (splitScanAddresses reports inconsistent data as nullopt).
// Threading: plain values; no Python objects inside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/enums.h"

namespace rirevovozo {

// The adapter's identity strings as raw UTF-8 bytes, plus the model derived
// from the product name.
struct DeviceInfo {
  std::string manufacturer;
  std::string product_name;
  std::string serial_number;
  std::string hw_version;
  std::string fw_version;
  velmo::DeviceModel model = velmo::DeviceModel::UNKNOWN;
};

// HALBERD if the lower-cased name contains "halberd", else TREVET if it
// contains "trevet", else UNKNOWN.
velmo::DeviceModel classifyModel(std::string_view productName);

// Builds a DeviceInfo from the five strings; the model comes from productName.
DeviceInfo makeDeviceInfo(std::string manufacturer, std::string productName, std::string serialNumber,
                          std::string hwVersion, std::string fwVersion);

struct I2cScanResult {
  std::vector<std::uint8_t> addresses7bit;
  std::vector<std::uint16_t> addresses10bit;
};

// Splits scan data into `count7` one-byte addresses followed by `count10`
// little-endian two-byte addresses; later bytes are ignored. Returns nullopt
// when `data` is shorter than the counts promise.
std::optional<I2cScanResult> splitScanAddresses(std::span<const std::uint8_t> data, std::size_t count7,
                                                std::size_t count10);

// The flash configuration's fixed 8-byte JEDEC id field: `id` followed by
// zeros, or nullopt when `id` is longer than the field.
using JedecIdField = std::array<std::uint8_t, 8>;
std::optional<JedecIdField> jedecIdField(std::span<const std::uint8_t> id);

}  // namespace rirevovozo
