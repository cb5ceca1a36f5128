// The hidapi functions of the virtual layer, with the signatures of the
// system's <hidapi.h>, acting on the virtual device registry.
#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/usb/registry.h"
#include "sim/usb/remote.h"

using vusb::detail::DevicePtr;
using vusb::detail::Enumeration;
using vusb::detail::EnumerationNode;
using vusb::detail::registry;

namespace {

// hid_error texts; static so the pointers stay valid for good.
constexpr const wchar_t* kErrorNoDevice = L"no HID device with that path";
constexpr const wchar_t* kErrorOpenFailed = L"failed to open the HID device";
constexpr const wchar_t* kErrorBusy = L"the HID device is in use by another process";
constexpr const wchar_t* kErrorBadHandle = L"invalid HID device handle";
constexpr const wchar_t* kErrorDisconnected = L"HID device disconnected";
constexpr const wchar_t* kErrorWriteFailed = L"HID write failed";
constexpr const wchar_t* kErrorReadFailed = L"HID read failed";

// Error text for the open calls, returned by hid_error(NULL). Each successful openLocked clears it
// to null. Read and write failures are kept in each handle's lastError instead.
const wchar_t* globalError = nullptr;  // guarded by the registry mutex

// Copies the device's path and strings into the node first and then points the info fields at
// those copies. The returned hid_device_info therefore stays valid for as long as the node lives
// in reg.enumerations, whatever happens to the device later. A missing optional string leaves its
// info field untouched.
std::unique_ptr<EnumerationNode> makeNode(const vusb::detail::Device& device) {
  auto node = std::make_unique<EnumerationNode>();
  node->path = device.path;
  node->info.path = node->path.data();
  node->info.vendor_id = device.vendorId;
  node->info.product_id = device.productId;
  if (device.serialNumber) {
    node->serialNumber = *device.serialNumber;
    node->info.serial_number = node->serialNumber.data();
  }
  node->info.release_number = device.releaseNumber;
  if (device.manufacturer) {
    node->manufacturer = *device.manufacturer;
    node->info.manufacturer_string = node->manufacturer.data();
  }
  if (device.product) {
    node->product = *device.product;
    node->info.product_string = node->product.data();
  }
  node->info.usage_page = device.usagePage;
  node->info.usage = device.usage;
  node->info.interface_number = device.interfaceNumber;
  node->info.bus_type = static_cast<hid_bus_type>(device.busType);
  return node;
}

// Opens a handle on an already selected device; the caller holds the lock.
hid_device* openLocked(const DevicePtr& device) {
  auto& reg = registry();
  // Every attempt is counted, including the ones failOpen refuses.
  ++device->stats.hid_open_calls;
  if (device->failOpen) {
    globalError = kErrorOpenFailed;
    return nullptr;
  }
  // The registry owns the handle, keyed by its raw address. hid_close erases it, and lookupLocked
  // rejects any pointer that is not a key.
  auto handle = std::make_unique<hid_device>();
  handle->device = device;
  hid_device* raw = handle.get();
  reg.hidHandles.emplace(raw, std::move(handle));
  // hid_open_handles counts live handles. openOrClaim asks the server only when it is zero, and
  // hid_close gives the device back when it drops to zero.
  ++device->stats.hid_open_handles;
  globalError = nullptr;
  return raw;
}

// Opens a handle; a device served by another process must first be granted
// by its server (one process at a time), asked without the lock held.
hid_device* openOrClaim(std::unique_lock<std::mutex>& lock, const DevicePtr& device) {
  // Copied so the remote object is still held after the lock is released below.
  const auto remote = device->remote;
  // Only the first handle asks the server for the device; later handles reuse the grant. A
  // failOpen device skips the request, so openLocked refuses it without claiming anything.
  if (remote && device->stats.hid_open_handles == 0 && !device->failOpen) {
    // The lock is released around remote->open(), so the device may be unplugged meanwhile. That
    // is why present is checked again once the lock is taken back.
    lock.unlock();
    const bool granted = remote->open();
    lock.lock();
    if (!granted || !device->present) {
      // Counted here because openLocked, which normally counts, is not reached on this path.
      ++device->stats.hid_open_calls;
      // A refused grant means another process holds the device. A grant for a device that vanished
      // meanwhile is handed straight back, so the server is not left claimed.
      globalError = granted ? kErrorNoDevice : kErrorBusy;
      if (granted) remote->close();
      return nullptr;
    }
  }
  return openLocked(device);
}

// Checks the pointer against the registry's handles before anything reads through it. An unknown
// or already closed handle yields null, and hid_error(NULL) then reports a bad handle.
hid_device* lookupLocked(hid_device* dev) {
  auto& reg = registry();
  const auto it = reg.hidHandles.find(dev);
  if (it == reg.hidHandles.end()) {
    globalError = kErrorBadHandle;
    return nullptr;
  }
  return it->second.get();
}

}  // namespace

extern "C" {

// Only counts calls: no state is set up, and 0 is always returned.
int HID_API_EXPORT HID_API_CALL hid_init(void) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  ++reg.hidInitCalls;
  return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  ++reg.hidExitCalls;
  return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  // Refreshes the remotely served devices before the lock is taken.
  vusb::detail::syncRemoteDevices();
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  Enumeration list;
  for (const auto& device : reg.devices) {
    // A zero vendor or product id matches any value.
    if (vendor_id != 0 && device->vendorId != vendor_id) continue;
    if (product_id != 0 && device->productId != product_id) continue;
    list.push_back(makeNode(*device));
  }
  // With no match nothing is stored, so the caller receives NULL and has nothing to free.
  if (list.empty()) return nullptr;
  // Chains the nodes in registry order. The last node's next is left as constructed.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i]->info.next = &list[i + 1]->info;
  hid_device_info* head = &list.front()->info;
  // The nodes are held by unique_ptr, so the info addresses survive the move of the vector into
  // the map. The list lives until hid_free_enumeration erases it by its head.
  reg.enumerations.emplace(head, std::move(list));
  return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  if (devs == nullptr) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A pointer that is not a stored head matches no key and is ignored.
  reg.enumerations.erase(devs);
}

// Opens the first device, in registry order, that matches every given filter. A device without a
// serial number never matches a non-null serial_number. If that first match fails to open, later
// matches are not tried.
HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
  vusb::detail::syncRemoteDevices();
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  for (const auto& device : reg.devices) {
    if (vendor_id != 0 && device->vendorId != vendor_id) continue;
    if (product_id != 0 && device->productId != product_id) continue;
    if (serial_number != nullptr && (!device->serialNumber || *device->serialNumber != serial_number)) {
      continue;
    }
    return openOrClaim(lock, DevicePtr(device));
  }
  globalError = kErrorNoDevice;
  return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  vusb::detail::syncRemoteDevices();
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  // The path must match exactly, as findDeviceByPath reports it, or no device is found.
  const DevicePtr device = reg.findDeviceByPath(path);
  if (!device) {
    globalError = kErrorNoDevice;
    return nullptr;
  }
  return openOrClaim(lock, device);
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  hid_device* handle = lookupLocked(dev);
  if (handle == nullptr) return -1;
  const DevicePtr device = handle->device;
  // Both statistics are recorded before any check, so rejected writes are counted too.
  ++device->stats.hid_write_calls;
  device->stats.last_write_length = static_cast<uint32_t>(length);
  if (!device->present) {
    handle->lastError = kErrorDisconnected;
    return -1;
  }
  if (data == nullptr || length == 0) {
    handle->lastError = kErrorWriteFailed;
    return -1;
  }
  // A positive failWrites fails that many writes, counting down one per call. A negative value
  // fails every write, and zero fails none.
  if (device->failWrites != 0) {
    if (device->failWrites > 0) --device->failWrites;
    handle->lastError = kErrorWriteFailed;
    return -1;
  }
  handle->lastError = nullptr;

  // Report id 0 is not sent on the wire; any other first byte is part of the report.
  const unsigned char* report = data;
  std::size_t reportLength = length;
  // For example, data {0x00, 0x12, 0x34} with length 3 sends the two bytes {0x12, 0x34}. The
  // result is then clamped to reportSize.
  if (data[0] == 0) {
    ++report;
    --reportLength;
  }
  reportLength = std::min<std::size_t>(reportLength, device->reportSize);

  // Copied while locked, so the handler and context used are the ones set at the time of the
  // write.
  const auto handler = device->outputHandler;
  void* const context = device->outputContext;
  if (handler != nullptr) {
    // The handler receives the trimmed report and also the caller's full length, which is also
    // what the function returns.
    reg.callUnlocked(lock, device->id, [&] { handler(context, device->id, report, reportLength, length); });
  }
  return static_cast<int>(length);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  hid_device* handle = lookupLocked(dev);
  if (handle == nullptr) return -1;
  // Only the device is used after a wait: the handle may be closed meanwhile.
  const DevicePtr device = handle->device;
  // Used only when milliseconds is positive; zero polls and negative blocks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);

  for (;;) {
    if (!device->present) {
      // The wait released the lock, so the handle may already be closed. Its lastError is written
      // only while the registry still holds it.
      if (reg.hidHandles.contains(dev)) handle->lastError = kErrorDisconnected;
      return -1;
    }
    if (device->failReads) {
      if (reg.hidHandles.contains(dev)) handle->lastError = kErrorReadFailed;
      return -1;
    }
    if (!device->inputReports.empty()) {
      // Reports are delivered first in, first out, one per call.
      const std::vector<uint8_t> report = std::move(device->inputReports.front());
      device->inputReports.pop_front();
      // Wakes anyone waiting on this device for a free queue slot.
      device->changed.notify_all();  // room for a paced sender
      // A report longer than the buffer is cut short: a 64-byte report read into 16 bytes returns
      // 16, and the other 48 are lost.
      const std::size_t count = std::min(length, report.size());
      if (count > 0 && data != nullptr) std::memcpy(data, report.data(), count);
      return static_cast<int>(count);
    }
    // Zero makes the call a poll that returns 0 when nothing is queued.
    if (milliseconds == 0) return 0;
    if (milliseconds < 0) {
      // Any wake-up, spurious or not, loops back through the checks above.
      device->changed.wait(lock);
    } else if (device->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a report or unplug may have raced the deadline.
      if (device->present && !device->failReads && device->inputReports.empty()) return 0;
    }
  }
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  // Blocks until a report arrives, the device goes away, or reads are set to fail.
  return hid_read_timeout(dev, data, length, -1);
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (dev == nullptr) return;
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  const auto it = reg.hidHandles.find(dev);
  // Unknown or already closed handles are ignored, so a second close does nothing.
  if (it == reg.hidHandles.end()) return;
  const DevicePtr device = it->second->device;
  --device->stats.hid_open_handles;
  reg.hidHandles.erase(it);
  // Called after the handle is erased, with the device kept alive by the local DevicePtr.
  reg.notifyLocked(*device);
  // The last handle of a served device gives it back to its server.
  if (device->remote && device->stats.hid_open_handles == 0) {
    const auto remote = device->remote;
    // The remote call runs without the lock. Nothing after it touches the registry.
    lock.unlock();
    remote->close();
  }
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // NULL selects the open error. A known handle gives its own lastError, which is null after a
  // successful write.
  if (dev == nullptr) return globalError;
  const auto it = reg.hidHandles.find(dev);
  return it == reg.hidHandles.end() ? kErrorBadHandle : it->second->lastError;
}

}  // extern "C"
