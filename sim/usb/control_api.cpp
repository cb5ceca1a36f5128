// The vusb_ control functions: plugging devices, playing their side of the
// pipes, injecting faults and reading counters.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/usb/registry.h"
#include "sim/usb/remote_description.h"
#include "sim/usb/virtual_usb.h"

using vusb::detail::BulkInStep;
using vusb::detail::BulkOutStep;
using vusb::detail::Device;
using vusb::detail::DevicePtr;
using vusb::detail::kInputQueueLimit;
using vusb::detail::Registry;
using vusb::detail::registry;

namespace {

// Bounds on reportSize that both add functions enforce; a size outside them makes the add return
// id 0.
constexpr uint32_t kMinReportSize = 2;
constexpr uint32_t kMaxReportSize = 4096;

// A null pointer gives no string at all, which is kept apart from an empty string.
std::optional<std::wstring> optionalText(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::wstring(text);
}

// Runs fn(device) under the lock; -1 when the id is unknown.
template <typename Fn>
int withDevice(vusb_device_id id, Fn&& fn) {
  // notifyLocked runs after every call that finds the device, including those that only read it.
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const DevicePtr device = reg.findDevice(id);
  if (!device) return -1;
  fn(*device);
  reg.notifyLocked(*device);
  return 0;
}

// Rejects an unknown id, a null buffer with a nonzero length, and a report longer than reportSize.
// When waitMs > 0, the call waits until the queue is below kInputQueueLimit, the device is
// unplugged, or no HID handle is open. On timeout it queues anyway. The report is zero-padded to
// reportSize; for example, 3 bytes with reportSize 64 become 64 bytes ending in 61 zeros.
int queueInputReport(vusb_device_id id, const uint8_t* data, size_t length, int waitMs) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  const DevicePtr device = reg.findDevice(id);
  if (!device || (data == nullptr && length > 0) || length > device->reportSize) return -1;
  if (waitMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    device->changed.wait_until(lock, deadline, [&] {
      return !device->present || device->inputReports.size() < kInputQueueLimit || device->stats.hid_open_handles == 0;
    });
    if (!device->present) return -1;
  }
  std::vector<uint8_t> report(device->reportSize, 0);
  if (length > 0) std::memcpy(report.data(), data, length);
  device->inputReports.push_back(std::move(report));
  // Only the newest kInputQueueLimit reports are kept; each older one discarded counts in
  // input_reports_dropped.
  while (device->inputReports.size() > kInputQueueLimit) {
    device->inputReports.pop_front();
    ++device->stats.input_reports_dropped;
  }
  reg.notifyLocked(*device);
  return 0;
}

// Replaces a handler pair and waits until calls of the old one on other
// threads are over, so that the caller may free the old context.
// With onlyIfInstalled set, the slot is cleared only while it still holds
// that handler and context, so a detaching owner cannot remove a successor's.
template <typename Handler>
int replaceHandler(vusb_device_id id, Handler Device::*handlerSlot, void* Device::*contextSlot, Handler handler,
                   void* context, bool onlyIfInstalled = false) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  const DevicePtr device = reg.findDevice(id);
  // Clears the slot only on an exact match of both handler and context. On a mismatch nothing
  // changes, yet the call still waits and returns 0.
  if (device && onlyIfInstalled) {
    if ((*device).*handlerSlot == handler && (*device).*contextSlot == context) {
      (*device).*handlerSlot = nullptr;
      (*device).*contextSlot = nullptr;
    }
  } else if (device) {
    (*device).*handlerSlot = handler;
    (*device).*contextSlot = context;
  }
  // Also for an unknown id: the device may have just been unplugged while
  // its handler is still running.
  reg.waitForHandlers(lock, id);
  // -1 only when the id is unknown; a conditional clear that matched nothing still returns 0.
  return device ? 0 : -1;
}

// Tells the observer that the device's descriptors changed.
void describedToObserver(vusb_device_id id) {
  // The observer callback runs after the registry lock is released, on a device that was still
  // registered when it was looked up.
  auto& reg = registry();
  if (reg.observer == nullptr) return;
  DevicePtr device;
  {
    std::lock_guard lock(reg.mutex);
    device = reg.findDevice(id);
  }
  if (device) reg.observer->described(device);
}

}  // namespace

namespace vusb::detail {

// Accepts the same report-size range as vusb_add_device and returns 0 when a description is
// rejected. Only the id assignment and the list insert happen under the lock; the observer hears
// of the device after the lock is released.
vusb_device_id addRemoteDevice(const RemoteDescription& description, std::shared_ptr<RemoteLink> link,
                               vusb_output_report_handler handler, void* context) {
  if (description.path.empty() || description.reportSize < kMinReportSize || description.reportSize > kMaxReportSize) {
    return 0;
  }
  auto device = std::make_shared<Device>();
  device->vendorId = description.vendorId;
  device->productId = description.productId;
  device->path = description.path;
  device->serialNumber = description.serialNumber;
  device->manufacturer = description.manufacturer;
  device->product = description.product;
  device->releaseNumber = description.releaseNumber;
  device->interfaceNumber = description.interfaceNumber;
  device->usagePage = description.usagePage;
  device->usage = description.usage;
  device->busType = description.busType;
  device->reportSize = description.reportSize;
  device->libusbVisible = description.libusbVisible;
  device->settings = description.settings;
  // Complete before anyone can see it: no host may find it half made.
  device->remote = std::move(link);
  device->outputHandler = handler;
  device->outputContext = context;
  auto& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    device->id = reg.nextId++;
    reg.devices.push_back(device);
  }
  if (reg.observer != nullptr) reg.observer->plugged(device);
  return device->id;
}

}  // namespace vusb::detail

extern "C" {

// Fills the defaults the other spec fields start from; a null spec is ignored.
void vusb_device_spec_init(vusb_device_spec* spec) {
  if (spec == nullptr) return;
  *spec = {};
  spec->release_number = 0x0100;
  spec->interface_number = 0;
  spec->usage_page = 0xFF00;
  spec->usage = 0x0001;
  spec->bus_type = 1;  // HID_API_BUS_USB
  spec->report_size = 64;
  spec->libusb_visible = 1;
}

// A null or empty path, or a report size outside kMinReportSize..kMaxReportSize, is rejected with
// id 0 before anything is allocated.
vusb_device_id vusb_add_device(const vusb_device_spec* spec) {
  if (spec == nullptr || spec->path == nullptr || spec->path[0] == '\0' || spec->report_size < kMinReportSize ||
      spec->report_size > kMaxReportSize) {
    return 0;
  }
  auto device = std::make_shared<Device>();
  device->vendorId = spec->vendor_id;
  device->productId = spec->product_id;
  device->path = spec->path;
  device->serialNumber = optionalText(spec->serial_number);
  device->manufacturer = optionalText(spec->manufacturer);
  device->product = optionalText(spec->product);
  device->releaseNumber = spec->release_number;
  device->interfaceNumber = spec->interface_number;
  device->usagePage = spec->usage_page;
  device->usage = spec->usage;
  device->busType = spec->bus_type;
  device->reportSize = spec->report_size;
  device->libusbVisible = spec->libusb_visible != 0;

  auto& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    device->id = reg.nextId++;
    reg.devices.push_back(device);
  }
  if (reg.observer != nullptr) reg.observer->plugged(device);
  return device->id;
}

// unplugLocked runs under the lock, and the observer is told only after the lock has been
// released.
int vusb_remove_device(vusb_device_id device) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  const DevicePtr found = reg.findDevice(device);
  if (found) reg.unplugLocked(found);
  // Also for an unknown id: an unplug on another thread may not have
  // finished waiting for this device's handlers yet.
  reg.waitForHandlers(lock, device);
  lock.unlock();
  if (found && reg.observer != nullptr) reg.observer->unplugged(found);
  return found ? 0 : -1;
}

// Works on a copy of the device list, which also feeds the observer calls made after the lock is
// released. Global faults and HID init/exit counters are cleared, but nextId is left alone.
void vusb_reset(void) {
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  const std::vector<DevicePtr> devices = reg.devices;
  for (const auto& device : devices) reg.unplugLocked(device);
  for (const auto& device : devices) reg.waitForHandlers(lock, device->id);
  reg.failInit = 0;
  reg.failGetDeviceList = 0;
  reg.hidInitCalls = 0;
  reg.hidExitCalls = 0;
  lock.unlock();
  if (reg.observer != nullptr) {
    for (const auto& device : devices) reg.observer->unplugged(device);
  }
}

// Returns 0 for an unknown id, a size no valid device can have.
uint32_t vusb_report_size(vusb_device_id device) {
  uint32_t size = 0;
  withDevice(device, [&](Device& d) { size = d.reportSize; });
  return size;
}

// The new setting starts with no endpoints; vusb_add_endpoint fills it.
int vusb_add_interface(vusb_device_id device, uint8_t interface_number, uint8_t alternate_setting,
                       uint8_t interface_class) {
  const int result = withDevice(device, [&](Device& d) {
    d.settings.push_back({interface_number, alternate_setting, interface_class, {}});
  });
  if (result == 0) describedToObserver(device);
  return result;
}

// Endpoints go into the most recently added setting. With no setting yet, the call returns -1 and
// changes nothing.
int vusb_add_endpoint(vusb_device_id device, uint8_t address, uint8_t attributes, uint16_t max_packet_size) {
  bool added = false;
  const int result = withDevice(device, [&](Device& d) {
    if (d.settings.empty()) return;
    d.settings.back().endpoints.push_back({address, attributes, max_packet_size});
    added = true;
  });
  if (result != 0 || !added) return -1;
  describedToObserver(device);
  return 0;
}

// Returns the full path length whatever the capacity, and copies at most capacity - 1 characters
// plus a terminator. For example, a 20-character path with capacity 8 gives 7 characters and
// returns 20. Capacity 0 or a null buffer only reports the length, and an unknown id returns 0.
size_t vusb_device_path(vusb_device_id device, char* buffer, size_t capacity) {
  auto& reg = registry();
  DevicePtr found;
  {
    std::lock_guard lock(reg.mutex);
    found = reg.findDevice(device);
  }
  if (!found) return 0;
  // When an observer is installed, its hidPath() gives the path instead of the one stored in the
  // spec.
  const std::string path = reg.observer != nullptr ? reg.observer->hidPath(found) : found->path;
  if (buffer != nullptr && capacity > 0) {
    const size_t count = std::min(capacity - 1, path.size());
    std::memcpy(buffer, path.data(), count);
    buffer[count] = '\0';
  }
  return path.size();
}

int vusb_set_output_handler(vusb_device_id device, vusb_output_report_handler handler, void* context) {
  return replaceHandler(device, &Device::outputHandler, &Device::outputContext, handler, context);
}

// Removes the handler only if this handler and context are still installed, so a later owner's
// handler is left in place.
int vusb_clear_output_handler(vusb_device_id device, vusb_output_report_handler handler, void* context) {
  return replaceHandler(device, &Device::outputHandler, &Device::outputContext, handler, context, true);
}

int vusb_queue_input_report(vusb_device_id device, const uint8_t* data, size_t length) {
  return queueInputReport(device, data, length, 0);
}

int vusb_queue_input_report_paced(vusb_device_id device, const uint8_t* data, size_t length, int wait_ms) {
  return queueInputReport(device, data, length, wait_ms);
}

// A null buffer with a nonzero length is refused before the lock is taken.
int vusb_bulk_in_queue(vusb_device_id device, const uint8_t* data, size_t length) {
  if (data == nullptr && length > 0) return -1;
  return withDevice(device, [&](Device& d) {
    if (length == 0) return;  // an empty chunk would never be consumed
    BulkInStep step;
    step.data.assign(data, data + length);
    d.bulkIn.push_back(std::move(step));
  });
}

// Queues a step after which bulk IN URBs are held until discarded; serveBulkIn shows how the bytes
// behind it are used.
int vusb_bulk_in_timeout_after(vusb_device_id device, size_t bytes) {
  return withDevice(device, [&](Device& d) {
    BulkInStep step;
    step.kind = BulkInStep::Kind::TimeoutAfter;
    step.bytes = bytes;
    d.bulkIn.push_back(std::move(step));
  });
}

// libusb_error goes through urbStatusFor when the step is served, so an error not listed there
// surfaces as LIBUSB_ERROR_IO.
int vusb_bulk_in_error(vusb_device_id device, int libusb_error) {
  return withDevice(device, [&](Device& d) {
    BulkInStep step;
    step.kind = BulkInStep::Kind::Error;
    step.error = libusb_error;
    d.bulkIn.push_back(std::move(step));
  });
}

int vusb_bulk_out_accept_at_most(vusb_device_id device, size_t bytes) {
  return withDevice(device, [&](Device& d) { d.bulkOut.push_back({BulkOutStep::Kind::AcceptAtMost, bytes, 0}); });
}

int vusb_bulk_out_timeout_after(vusb_device_id device, size_t bytes) {
  return withDevice(device, [&](Device& d) { d.bulkOut.push_back({BulkOutStep::Kind::TimeoutAfter, bytes, 0}); });
}

int vusb_bulk_out_error(vusb_device_id device, int libusb_error) {
  return withDevice(device, [&](Device& d) { d.bulkOut.push_back({BulkOutStep::Kind::Error, 0, libusb_error}); });
}

// A pause holds bulk OUT URBs only while the step script is empty.
int vusb_bulk_out_pause(vusb_device_id device, int paused) {
  return withDevice(device, [&](Device& d) { d.bulkOutPaused = paused != 0; });
}

// Returns the total sink size even when the buffer holds less. It copies only the first bytes,
// never clears the sink, and returns 0 for an unknown id.
size_t vusb_bulk_out_data(vusb_device_id device, uint8_t* buffer, size_t capacity) {
  size_t total = 0;
  withDevice(device, [&](Device& d) {
    total = d.bulkOutSink.size();
    const size_t count = std::min(total, capacity);
    if (buffer != nullptr && count > 0) std::memcpy(buffer, d.bulkOutSink.data(), count);
  });
  return total;
}

int vusb_bulk_out_clear(vusb_device_id device) {
  return withDevice(device, [](Device& d) { d.bulkOutSink.clear(); });
}

int vusb_set_bulk_out_handler(vusb_device_id device, vusb_bulk_out_handler handler, void* context) {
  return replaceHandler(device, &Device::bulkOutHandler, &Device::bulkOutContext, handler, context);
}

size_t vusb_bulk_transfer_count(vusb_device_id device) {
  size_t count = 0;
  withDevice(device, [&](Device& d) { count = d.transfers.size(); });
  return count;
}

// Fails with -1 for an unknown id, an index past the end, or a null record.
int vusb_bulk_transfer_at(vusb_device_id device, size_t index, vusb_bulk_transfer_record* record) {
  bool found = false;
  withDevice(device, [&](Device& d) {
    if (index >= d.transfers.size() || record == nullptr) return;
    *record = d.transfers[index];
    found = true;
  });
  return found ? 0 : -1;
}

// failWrites keeps the raw value, so a negative value fails every write. An unknown fault returns
// -1, yet the device is still notified.
int vusb_set_hid_fault(vusb_device_id device, vusb_hid_fault fault, int value) {
  bool known = true;
  const int result = withDevice(device, [&](Device& d) {
    switch (fault) {
      case VUSB_FAULT_HID_OPEN:
        d.failOpen = value != 0;
        break;
      case VUSB_FAULT_HID_WRITE:
        d.failWrites = value;
        break;
      case VUSB_FAULT_HID_READ:
        d.failReads = value != 0;
        break;
      default:
        known = false;
        break;
    }
  });
  return result == 0 && known ? 0 : -1;
}

// The init and device-list faults are global and ignore the device id. The per-device faults are
// stored by their enum value as an index into libusbFaults. Any other value returns -1.
int vusb_set_libusb_fault(vusb_device_id device, vusb_libusb_fault fault, int libusb_error) {
  switch (fault) {
    case VUSB_FAULT_LIBUSB_INIT:
    case VUSB_FAULT_LIBUSB_GET_DEVICE_LIST: {
      auto& reg = registry();
      std::lock_guard lock(reg.mutex);
      (fault == VUSB_FAULT_LIBUSB_INIT ? reg.failInit : reg.failGetDeviceList) = libusb_error;
      return 0;
    }
    case VUSB_FAULT_LIBUSB_GET_DEVICE_DESCRIPTOR:
    case VUSB_FAULT_LIBUSB_OPEN:
    case VUSB_FAULT_LIBUSB_GET_STRING_DESCRIPTOR:
    case VUSB_FAULT_LIBUSB_GET_CONFIG_DESCRIPTOR:
    case VUSB_FAULT_LIBUSB_CLAIM_INTERFACE:
      return withDevice(device, [&](Device& d) { d.libusbFaults[static_cast<std::size_t>(fault)] = libusb_error; });
  }
  return -1;
}

// refreshStats runs before the lock is taken. The queue, pending and sink sizes are read live over
// the stored counters.
int vusb_get_device_stats(vusb_device_id device, vusb_device_stats* stats) {
  if (stats == nullptr) return -1;
  if (registry().observer != nullptr) registry().observer->refreshStats();
  return withDevice(device, [&](Device& d) {
    *stats = d.stats;
    stats->input_reports_queued = static_cast<uint32_t>(d.inputReports.size());
    stats->bulk_in_pending = d.bulkInPending();
    stats->bulk_out_received = d.bulkOutSink.size();
  });
}

// Counts taken under the registry lock; all other fields stay zero.
void vusb_get_global_stats(vusb_global_stats* stats) {
  if (stats == nullptr) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  *stats = {};
  stats->hid_init_calls = reg.hidInitCalls;
  stats->hid_exit_calls = reg.hidExitCalls;
  stats->hid_handles = static_cast<uint32_t>(reg.hidHandles.size());
  stats->hid_enumerations = static_cast<uint32_t>(reg.enumerations.size());
  stats->libusb_contexts = static_cast<uint32_t>(reg.contexts.size());
  stats->libusb_devices = static_cast<uint32_t>(reg.usbDevices.size());
  stats->libusb_device_lists = static_cast<uint32_t>(reg.deviceLists.size());
  stats->libusb_handles = static_cast<uint32_t>(reg.usbHandles.size());
  stats->libusb_config_descriptors = static_cast<uint32_t>(reg.configs.size());
}

}  // extern "C"
