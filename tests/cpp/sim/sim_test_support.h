// Shared fixture for the virtual USB layer's own tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/usb/virtual_usb.h"
#include "sim/usb/virtual_usb.hpp"

namespace vusb::test {

// Every test starts and ends with an empty registry.
class VirtualUsbTest : public ::testing::Test {
 protected:
  void SetUp() override { vusb_reset(); }
  void TearDown() override { vusb_reset(); }

  static DeviceSpec spec(std::string path, uint16_t vendorId = 0x1234, uint16_t productId = 0x0001) {
    DeviceSpec s;
    s.vendorId = vendorId;
    s.productId = productId;
    s.path = std::move(path);
    return s;
  }
};

// One output report as hid_write takes it: report id 0, then the packet.
inline std::vector<uint8_t> withReportId(const std::vector<uint8_t>& report) {
  std::vector<uint8_t> raw{0};
  raw.insert(raw.end(), report.begin(), report.end());
  return raw;
}

}  // namespace vusb::test
