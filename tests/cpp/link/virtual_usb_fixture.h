// Small helpers for link tests that run against the virtual USB layer:
// a fixture that resets the layer around each test, a way to plug adapters
// with the fields the tests care about, and a recorder of output reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_buffer.h"
#include "sim/usb/virtual_usb.h"
#include "tests/cpp/wait_until.h"

namespace velmo::testing {

using testsupport::waitUntil;

inline constexpr std::uint16_t kAdapterVendorId = 0x1209;
inline constexpr std::uint16_t kSmallAdapterProductId = 0x0001;  // 64-byte reports
inline constexpr std::uint16_t kLargeAdapterProductId = 0x0002;  // 1024-byte reports

struct AdapterOptions {
  std::string path = "vusb-adapter-0";
  std::optional<std::wstring> serial;
  std::uint16_t vendorId = kAdapterVendorId;
  std::uint16_t productId = kSmallAdapterProductId;
  std::uint32_t reportSize = 64;

  AdapterOptions at(std::string devicePath) const {
    AdapterOptions copy = *this;
    copy.path = std::move(devicePath);
    return copy;
  }
  AdapterOptions withSerial(std::optional<std::wstring> serialNumber) const {
    AdapterOptions copy = *this;
    copy.serial = std::move(serialNumber);
    return copy;
  }
  AdapterOptions withIds(std::uint16_t vendor, std::uint16_t product) const {
    AdapterOptions copy = *this;
    copy.vendorId = vendor;
    copy.productId = product;
    return copy;
  }
  // The large model: its own product id and 1024-byte reports.
  AdapterOptions large() const {
    AdapterOptions copy = withIds(kAdapterVendorId, kLargeAdapterProductId);
    copy.reportSize = 1024;
    return copy;
  }
};

inline vusb_device_id plugDevice(const AdapterOptions& options) {
  vusb_device_spec device;
  vusb_device_spec_init(&device);
  device.vendor_id = options.vendorId;
  device.product_id = options.productId;
  device.path = options.path.c_str();
  device.serial_number = options.serial ? options.serial->c_str() : nullptr;
  device.report_size = options.reportSize;
  return vusb_add_device(&device);
}

// A vendor-specific interface with one bulk IN and one bulk OUT endpoint.
inline void addVendorBulkInterface(vusb_device_id device, std::uint8_t interfaceNumber = 1,
                                   std::uint16_t maxPacketSize = 512, std::uint8_t inAddress = 0x81,
                                   std::uint8_t outAddress = 0x02) {
  ASSERT_EQ(vusb_add_interface(device, interfaceNumber, 0, 0xFF), 0);
  ASSERT_EQ(vusb_add_endpoint(device, inAddress, 0x02, maxPacketSize), 0);
  ASSERT_EQ(vusb_add_endpoint(device, outAddress, 0x02, maxPacketSize), 0);
}

inline vusb_device_stats statsOf(vusb_device_id device) {
  vusb_device_stats stats{};
  vusb_get_device_stats(device, &stats);
  return stats;
}

inline vusb_global_stats globalStats() {
  vusb_global_stats stats{};
  vusb_get_global_stats(&stats);
  return stats;
}

inline std::vector<vusb_bulk_transfer_record> bulkTransfers(vusb_device_id device) {
  std::vector<vusb_bulk_transfer_record> records(vusb_bulk_transfer_count(device));
  for (std::size_t i = 0; i < records.size(); ++i) vusb_bulk_transfer_at(device, i, &records[i]);
  return records;
}

// Records every output report the device receives (without the report id).
class OutputRecorder {
 public:
  explicit OutputRecorder(vusb_device_id device) : device_(device) {
    vusb_set_output_handler(device_, &OutputRecorder::handle, this);
  }
  ~OutputRecorder() { vusb_set_output_handler(device_, nullptr, nullptr); }
  OutputRecorder(const OutputRecorder&) = delete;
  OutputRecorder& operator=(const OutputRecorder&) = delete;

  std::vector<ByteBuffer> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Runs after each recorded report, on the writing thread.
  void onReport(std::function<void(std::size_t count)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  static void handle(void* context, vusb_device_id, const std::uint8_t* report, std::size_t length, std::size_t) {
    auto* self = static_cast<OutputRecorder*>(context);
    std::function<void(std::size_t)> hook;
    std::size_t count = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->reports_.emplace_back(report, report + length);
      count = self->reports_.size();
      hook = self->hook_;
    }
    if (hook) hook(count);
  }

  vusb_device_id device_;
  mutable std::mutex mutex_;
  std::vector<ByteBuffer> reports_;
  std::function<void(std::size_t)> hook_;
};

class VirtualUsbTest : public ::testing::Test {
 protected:
  void SetUp() override { vusb_reset(); }
  void TearDown() override { vusb_reset(); }
};

}  // namespace velmo::testing
