// Python value records built from adapter answers: the device identity with
// its model (the payload splits live in payload_split.h). Shared by the device
// class and the module-level decoders so both apply the same rules.
// Errors: none. Threading: plain values; no Python objects inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/enums.h"
#include "python/payload_split.h"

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

}  // namespace rirevovozo
