// C++ conveniences over the virtual USB control API (virtual_usb.h): a device
// description with defaults, an RAII device that unplugs when destroyed,
// std::function handlers and byte-vector helpers. Anything not wrapped here is
// reached with the C functions and VirtualDevice::id().
//
// Errors: bool results (false = unknown device or bad argument); nothing throws.
// Threading: as virtual_usb.h. Handlers run on the host thread that made the
// hid_write / libusb_bulk_transfer call; a handler that throws terminates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/usb/virtual_usb.h"

namespace vusb {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kTransferTypeBulk = 0x02;
inline constexpr uint8_t kTransferTypeInterrupt = 0x03;
inline constexpr uint8_t kInterfaceClassHid = 0x03;
inline constexpr uint8_t kInterfaceClassVendor = 0xFF;

struct EndpointSpec {
  uint8_t address = 0;     // bit 7 set = IN
  uint8_t attributes = 0;  // bits 0-1: transfer type
  uint16_t maxPacketSize = 0;
};

struct InterfaceSpec {
  uint8_t number = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  std::vector<EndpointSpec> endpoints;
};

// The C++ form of vusb_device_spec, with the same defaults.
struct DeviceSpec {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string path;
  std::optional<std::wstring> serialNumber;  // nullopt: no serial string
  std::optional<std::wstring> manufacturer;
  std::optional<std::wstring> product;
  uint16_t releaseNumber = 0x0100;
  int32_t interfaceNumber = 0;
  uint16_t usagePage = 0xFF00;
  uint16_t usage = 0x0001;
  int32_t busType = 1;  // HID_API_BUS_USB
  uint32_t reportSize = 64;
  bool libusbVisible = true;
  std::vector<InterfaceSpec> usbInterfaces;  // the libusb configuration, in order
};

// A HID interface 0 (interrupt endpoints 0x81/0x01) and a vendor-specific
// interface 1 with one bulk IN and one bulk OUT endpoint: the layout of an
// adapter that offers the bulk side channel.
inline std::vector<InterfaceSpec> hidAndVendorBulkInterfaces(uint16_t bulkMaxPacketSize = 512, uint8_t bulkIn = 0x82,
                                                             uint8_t bulkOut = 0x02) {
  return {
      {0, 0, kInterfaceClassHid, {{0x81, kTransferTypeInterrupt, 64}, {0x01, kTransferTypeInterrupt, 64}}},
      {1,
       0,
       kInterfaceClassVendor,
       {{bulkIn, kTransferTypeBulk, bulkMaxPacketSize}, {bulkOut, kTransferTypeBulk, bulkMaxPacketSize}}},
  };
}

// A plugged virtual device; unplugs on destruction. Move-only.
class VirtualDevice {
 public:
  // Receives the output report without its report-id byte, and the raw
  // length given to hid_write.
  using OutputHandler = std::function<void(std::span<const uint8_t> report, std::size_t rawLength)>;
  using BulkOutHandler = std::function<void(std::span<const uint8_t> data)>;

  VirtualDevice() = default;

  explicit VirtualDevice(const DeviceSpec& spec) {
    vusb_device_spec c;
    vusb_device_spec_init(&c);
    c.vendor_id = spec.vendorId;
    c.product_id = spec.productId;
    c.path = spec.path.c_str();
    c.serial_number = spec.serialNumber ? spec.serialNumber->c_str() : nullptr;
    c.manufacturer = spec.manufacturer ? spec.manufacturer->c_str() : nullptr;
    c.product = spec.product ? spec.product->c_str() : nullptr;
    c.release_number = spec.releaseNumber;
    c.interface_number = spec.interfaceNumber;
    c.usage_page = spec.usagePage;
    c.usage = spec.usage;
    c.bus_type = spec.busType;
    c.report_size = spec.reportSize;
    c.libusb_visible = spec.libusbVisible ? 1 : 0;
    id_ = vusb_add_device(&c);
    for (const auto& interface : spec.usbInterfaces) {
      vusb_add_interface(id_, interface.number, interface.alternateSetting, interface.interfaceClass);
      for (const auto& endpoint : interface.endpoints) {
        vusb_add_endpoint(id_, endpoint.address, endpoint.attributes, endpoint.maxPacketSize);
      }
    }
  }

  ~VirtualDevice() { unplug(); }

  VirtualDevice(VirtualDevice&& other) noexcept
      : id_(std::exchange(other.id_, 0)),
        outputHandler_(std::move(other.outputHandler_)),
        bulkOutHandler_(std::move(other.bulkOutHandler_)) {}

  VirtualDevice& operator=(VirtualDevice&& other) noexcept {
    if (this != &other) {
      unplug();
      id_ = std::exchange(other.id_, 0);
      outputHandler_ = std::move(other.outputHandler_);
      bulkOutHandler_ = std::move(other.bulkOutHandler_);
    }
    return *this;
  }

  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  vusb_device_id id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }

  // Unplugs now (idempotent). Blocked host calls on the device fail.
  void unplug() {
    if (id_ == 0) return;
    vusb_remove_device(id_);  // waits for handler calls on other threads
    id_ = 0;
    outputHandler_.reset();
    bulkOutHandler_.reset();
  }

  // Replaces the output-report handler; an empty function clears it.
  bool onOutputReport(OutputHandler handler) {
    auto holder = handler ? std::make_unique<OutputHandler>(std::move(handler)) : nullptr;
    const int result = vusb_set_output_handler(id_, holder ? &outputTrampoline : nullptr, holder.get());
    outputHandler_ = std::move(holder);  // the old one is no longer running
    return result == 0;
  }

  // Replaces the bulk OUT handler; an empty function clears it.
  bool onBulkOut(BulkOutHandler handler) {
    auto holder = handler ? std::make_unique<BulkOutHandler>(std::move(handler)) : nullptr;
    const int result = vusb_set_bulk_out_handler(id_, holder ? &bulkOutTrampoline : nullptr, holder.get());
    bulkOutHandler_ = std::move(holder);
    return result == 0;
  }

  bool queueInputReport(std::span<const uint8_t> report) const {
    return vusb_queue_input_report(id_, report.data(), report.size()) == 0;
  }

  bool queueBulkIn(std::span<const uint8_t> chunk) const {
    return vusb_bulk_in_queue(id_, chunk.data(), chunk.size()) == 0;
  }

  Bytes bulkOutData() const {
    // Retries when the host sent more between sizing and copying.
    Bytes data;
    for (;;) {
      const std::size_t total = vusb_bulk_out_data(id_, data.data(), data.size());
      const bool complete = total <= data.size();
      data.resize(total);
      if (complete) return data;
    }
  }

  std::vector<vusb_bulk_transfer_record> bulkTransfers() const {
    std::vector<vusb_bulk_transfer_record> records;
    vusb_bulk_transfer_record record{};
    for (std::size_t i = 0; vusb_bulk_transfer_at(id_, i, &record) == 0; ++i) records.push_back(record);
    return records;
  }

  // Zeroes when the device is unplugged.
  vusb_device_stats stats() const {
    vusb_device_stats stats{};
    vusb_get_device_stats(id_, &stats);
    return stats;
  }

 private:
  static void outputTrampoline(void* context, vusb_device_id, const uint8_t* report, std::size_t length,
                               std::size_t rawLength) noexcept {
    (*static_cast<OutputHandler*>(context))({report, length}, rawLength);
  }

  static void bulkOutTrampoline(void* context, vusb_device_id, const uint8_t* data, std::size_t length) noexcept {
    (*static_cast<BulkOutHandler*>(context))({data, length});
  }

  vusb_device_id id_ = 0;
  std::unique_ptr<OutputHandler> outputHandler_;
  std::unique_ptr<BulkOutHandler> bulkOutHandler_;
};

}  // namespace vusb
