/*
 * Implements the lookups and locked helpers of the virtual USB registry: searches over one
 * Device's settings and bulk-in queue, lookup of present devices by id or path, unplugging,
 * waiting out handler calls on other threads, and dropping libusb_device references. The Locked
 * helpers and waitForHandlers expect Registry::mutex to be held by the caller, and registry()
 * returns one function-local static instance shared by every caller.
 */
#include "sim/usb/registry.h"

#include <algorithm>

namespace vusb::detail {

namespace {
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferTypeBulk = 0x02;
}  // namespace

const EndpointDescription* Device::findBulkEndpoint(uint8_t address) const {
  for (const auto& setting : settings) {
    for (const auto& endpoint : setting.endpoints) {
      // The low two attribute bits hold the transfer type, so an endpoint with a matching address
      // but interrupt or isochronous type does not match and the search goes on.
      if (endpoint.address == address && (endpoint.attributes & kTransferTypeMask) == kTransferTypeBulk) {
        return &endpoint;
      }
    }
  }
  return nullptr;
}

bool Device::hasInterface(int number) const {
  return std::any_of(settings.begin(), settings.end(),
                     [number](const SettingDescription& s) { return s.interfaceNumber == number; });
}

uint64_t Device::bulkInPending() const {
  uint64_t pending = 0;
  for (const auto& step : bulkIn) {
    // Only Data steps count, and only their undelivered tail: a 10-byte chunk with offset 4 adds
    // 6.
    if (step.kind == BulkInStep::Kind::Data) pending += step.data.size() - step.offset;
  }
  return pending;
}

DevicePtr Registry::findDevice(vusb_device_id id) const {
  for (const auto& device : devices) {
    if (device->id == id) return device;
  }
  return nullptr;
}

DevicePtr Registry::findDeviceByPath(const char* path) const {
  if (path == nullptr) return nullptr;
  for (const auto& device : devices) {
    if (device->path == path) return device;
  }
  return nullptr;
}

void Registry::unplugLocked(const DevicePtr& device) {
  device->present = false;
  std::erase(devices, device);
  notifyLocked(*device);
}

void Registry::waitForHandlers(std::unique_lock<std::mutex>& lock, vusb_device_id device) {
  const auto self = std::this_thread::get_id();
  // A handler running on the calling thread itself is ignored, so a handler that replaces its own
  // device's handler does not wait on itself forever.
  changed.wait(lock, [&] {
    return std::none_of(handlerCalls.begin(), handlerCalls.end(),
                        [&](const HandlerCall& call) { return call.device == device && call.thread != self; });
  });
}

void Registry::unrefDeviceLocked(libusb_device* device) {
  const auto it = usbDevices.find(device);
  if (it == usbDevices.end()) return;
  if (--it->second->references <= 0) usbDevices.erase(it);
}

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace vusb::detail
