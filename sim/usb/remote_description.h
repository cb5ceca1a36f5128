// The description of a served virtual device, as a server writes it next to
// its socket and clients read it: "key=value" lines, numbers in decimal,
// strings (path, serial, manufacturer, product) as hex of their UTF-8 bytes,
// one "setting=number,alternate,class" line per interface setting followed
// by its "endpoint=address,attributes,max_packet" lines. Unknown keys are
// skipped, so later versions may add some.
// Errors: parse/load return nullopt for anything malformed. Threading: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb/registry.h"

namespace vusb::detail {

struct RemoteDescription {
  long pid = 0;  // the serving process
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string path;
  std::optional<std::wstring> serialNumber;
  std::optional<std::wstring> manufacturer;
  std::optional<std::wstring> product;
  uint16_t releaseNumber = 0;
  int32_t interfaceNumber = 0;
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  int32_t busType = 0;
  uint32_t reportSize = 64;
  bool libusbVisible = true;
  std::vector<SettingDescription> settings;

  std::string text() const;
  static std::optional<RemoteDescription> parse(const std::string& text);
  static std::optional<RemoteDescription> load(const std::string& file);
};

}  // namespace vusb::detail
