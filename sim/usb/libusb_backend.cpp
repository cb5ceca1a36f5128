// The libusb functions of the virtual layer, with the signatures of the
// system's <libusb.h>, acting on the virtual device registry. Only what a
// host needs to find a vendor interface and move bulk data is provided.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/usb/registry.h"
#include "sim/usb/remote.h"

using vusb::detail::BulkInStep;
using vusb::detail::BulkOutStep;
using vusb::detail::ConfigTree;
using vusb::detail::Device;
using vusb::detail::DevicePtr;
using vusb::detail::Registry;
using vusb::detail::registry;

namespace {

using Clock = std::chrono::steady_clock;

// String descriptor indexes of the virtual devices.
constexpr uint8_t kManufacturerIndex = 1;
// A device descriptor names these indexes only for strings the device has.
// libusb_get_string_descriptor_ascii maps them back to the same strings.
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;

// A nonzero entry is returned as the libusb error of the matching call, before the call does any
// work. Zero means no injected failure.
int fault(const Device& device, vusb_libusb_fault which) {
  return device.libusbFaults[static_cast<std::size_t>(which)];
}

// Returns null for any pointer the registry did not hand out, so each entry point can reject it.
libusb_device* findUsbDevice(Registry& reg, libusb_device* dev) {
  const auto it = reg.usbDevices.find(dev);
  return it == reg.usbDevices.end() ? nullptr : it->second.get();
}

libusb_device_handle* findUsbHandle(Registry& reg, libusb_device_handle* handle) {
  const auto it = reg.usbHandles.find(handle);
  return it == reg.usbHandles.end() ? nullptr : it->second.get();
}

// libusb's ASCII rendering of a string descriptor: one byte per character,
// '?' for anything outside ASCII.
std::string toAscii(const std::wstring& text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (const wchar_t c : text) ascii.push_back(c >= 0 && c < 0x80 ? static_cast<char>(c) : '?');
  return ascii;
}

// Where a virtual device sits on the bus. A host that uses hidapi's libusb
// backend sees HID paths of the form "<bus>-<port>[.<port>...]:<config>.<iface>",
// so a device whose path has that form is placed there; any other device sits
// on bus 0 at the root (no ports).
struct Location {
  // Bus and ports stay 0 and empty for a path that does not parse.
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
};

// For example, "1-2.3:1.0" gives bus 1 and ports {2, 3}. "abc", "1-2" or "1-2:1.0x" give the
// default location.
Location locationOf(const Device& device) {
  Location location;
  unsigned bus = 0;
  unsigned config = 0;
  unsigned iface = 0;
  int consumed = 0;
  const char* path = device.path.c_str();
  // %n stores only after the '-' matches, so a path like "12" leaves consumed at 0 and is rejected
  // even though the bus number parsed.
  if (std::sscanf(path, "%u-%n", &bus, &consumed) != 1 || consumed == 0 || bus > 255) return {};
  std::vector<uint8_t> ports;
  const char* cursor = path + consumed;
  for (;;) {
    unsigned port = 0;
    int used = 0;
    // Each port must be a number up to 255. The loop continues only while a '.' follows.
    if (std::sscanf(cursor, "%u%n", &port, &used) != 1 || port > 255) return {};
    ports.push_back(static_cast<uint8_t>(port));
    cursor += used;
    if (*cursor != '.') break;
    ++cursor;
  }
  int tail = 0;
  // The configuration and interface numbers must parse and end the string exactly. The location
  // keeps only the bus and the ports.
  if (std::sscanf(cursor, ":%u.%u%n", &config, &iface, &tail) != 2 || cursor[tail] != '\0') return {};
  location.bus = static_cast<uint8_t>(bus);
  location.ports = std::move(ports);
  return location;
}

// Settings with interface numbers 0, 1, 0 give two interfaces: interface 0 with two alternate
// settings and interface 1 with one. wTotalLength adds 9 for the configuration, 9 per setting and
// 7 per endpoint, so one setting with two endpoints totals 32.
std::unique_ptr<ConfigTree> buildConfigTree(const Device& device) {
  auto tree = std::make_unique<ConfigTree>();
  // Group the settings by interface number, interfaces in order of first appearance.
  std::vector<uint8_t> numbers;
  for (const auto& setting : device.settings) {
    if (std::find(numbers.begin(), numbers.end(), setting.interfaceNumber) == numbers.end()) {
      numbers.push_back(setting.interfaceNumber);
    }
  }
  tree->settings.resize(numbers.size());
  tree->endpoints.resize(numbers.size());
  // Values above 65535 would wrap, since the total is held in 16 bits.
  uint16_t totalLength = LIBUSB_DT_CONFIG_SIZE;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    for (const auto& setting : device.settings) {
      if (setting.interfaceNumber != numbers[i]) continue;
      libusb_interface_descriptor descriptor{};
      descriptor.bLength = LIBUSB_DT_INTERFACE_SIZE;
      descriptor.bDescriptorType = LIBUSB_DT_INTERFACE;
      descriptor.bInterfaceNumber = setting.interfaceNumber;
      descriptor.bAlternateSetting = setting.alternateSetting;
      descriptor.bNumEndpoints = static_cast<uint8_t>(setting.endpoints.size());
      descriptor.bInterfaceClass = setting.interfaceClass;
      tree->settings[i].push_back(descriptor);
      totalLength += LIBUSB_DT_INTERFACE_SIZE;

      // One endpoint vector per setting, at the same index as its descriptor in settings[i].
      auto& endpoints = tree->endpoints[i].emplace_back();
      for (const auto& endpoint : setting.endpoints) {
        libusb_endpoint_descriptor e{};
        e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = LIBUSB_DT_ENDPOINT;
        e.bEndpointAddress = endpoint.address;
        e.bmAttributes = endpoint.attributes;
        e.wMaxPacketSize = endpoint.maxPacketSize;
        // Interrupt endpoints get bInterval 1; bulk and all other types get 0.
        e.bInterval = (endpoint.attributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 1 : 0;
        endpoints.push_back(e);
        totalLength += LIBUSB_DT_ENDPOINT_SIZE;
      }
    }
  }
  // Link the tree only now: the vectors no longer grow, so pointers stay valid.
  tree->interfaces.resize(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    for (std::size_t s = 0; s < tree->settings[i].size(); ++s) {
      auto& endpoints = tree->endpoints[i][s];
      // A setting with no endpoints gets a null endpoint array.
      tree->settings[i][s].endpoint = endpoints.empty() ? nullptr : endpoints.data();
    }
    tree->interfaces[i].altsetting = tree->settings[i].data();
    tree->interfaces[i].num_altsetting = static_cast<int>(tree->settings[i].size());
  }
  auto& config = tree->config;
  config.bLength = LIBUSB_DT_CONFIG_SIZE;
  config.bDescriptorType = LIBUSB_DT_CONFIG;
  config.wTotalLength = totalLength;
  config.bNumInterfaces = static_cast<uint8_t>(numbers.size());
  config.bConfigurationValue = 1;
  config.bmAttributes = 0x80;  // bus powered
  config.MaxPower = 50;        // 100 mA
  // With no settings, bNumInterfaces is 0 and interface is null.
  config.interface = tree->interfaces.empty() ? nullptr : tree->interfaces.data();
  return tree;
}

// The remainder of a bulk transfer once the endpoint is known; the caller
// holds the lock, which waits release.
class BulkTransfer {
 public:
  // The transfer is logged at construction, before any outcome, so even attempts rejected
  // afterwards appear in device->transfers. A timeout of 0 means no deadline.
  BulkTransfer(Registry& reg, std::unique_lock<std::mutex>& lock, DevicePtr device, uint8_t endpoint,
               unsigned char* data, int length, int* transferred, unsigned int timeout)
      : reg_(reg),
        lock_(lock),
        device_(std::move(device)),
        data_(data),
        length_(static_cast<std::size_t>(length)),
        transferred_(transferred),
        timeout_(timeout),
        deadline_(timeout == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout)) {
    // An index is kept rather than a reference because other transfers may append to the vector
    // while this one waits unlocked.
    record_ = device_->transfers.size();
    device_->transfers.push_back({endpoint, static_cast<uint32_t>(length), timeout, 0, 0});
  }

  // Stores the outcome in the log entry and in *transferred, and returns result so callers can
  // return it directly.
  int finish(int result, std::size_t count) {
    auto& record = device_->transfers[record_];
    record.result = result;
    record.transferred = static_cast<int32_t>(count);
    if (transferred_ != nullptr) *transferred_ = static_cast<int>(count);
    return result;
  }

  // Waits for the first queued step. A failed wait loops back when the device is gone, so an
  // unplug is reported as NO_DEVICE and not as a timeout.
  int in() {
    for (;;) {
      if (!device_->present) return finish(LIBUSB_ERROR_NO_DEVICE, 0);
      if (!device_->bulkIn.empty()) break;
      if (!waitFor([&] { return !device_->bulkIn.empty(); })) {
        if (!device_->present) continue;
        return finish(LIBUSB_ERROR_TIMEOUT, 0);
      }
    }
    auto& queue = device_->bulkIn;
    BulkInStep& step = queue.front();
    switch (step.kind) {
      case BulkInStep::Kind::Error: {
        const int error = step.error;
        queue.pop_front();
        return finish(error, 0);
      }
      case BulkInStep::Kind::Data: {
        // Takes from the front chunk only. A 100-byte chunk read with length 64 returns 64 and
        // leaves 36 bytes, starting at offset 64, for the next call.
        const std::size_t count = takeIn(length_, false);
        return finish(LIBUSB_SUCCESS, count);
      }
      case BulkInStep::Kind::TimeoutAfter: {
        // Hands over up to step.bytes, possibly across several chunks. It then stays silent until
        // the deadline and reports a timeout carrying that partial count.
        const std::size_t limit = std::min(step.bytes, length_);
        queue.pop_front();
        const std::size_t count = takeIn(limit, true);
        sleepUntilDeadline();
        if (!device_->present) return finish(LIBUSB_ERROR_NO_DEVICE, count);
        return finish(LIBUSB_ERROR_TIMEOUT, count);
      }
    }
    // Reached only for a step kind not handled above.
    return finish(LIBUSB_ERROR_OTHER, 0);
  }

  // Each call consumes at most one scripted step. Without a step, the whole buffer is accepted
  // unless the endpoint is paused.
  int out() {
    if (!device_->present) return finish(LIBUSB_ERROR_NO_DEVICE, 0);
    auto& queue = device_->bulkOut;
    if (!queue.empty()) {
      const BulkOutStep step = queue.front();
      queue.pop_front();
      switch (step.kind) {
        case BulkOutStep::Kind::Error:
          return finish(step.error, 0);
        case BulkOutStep::Kind::AcceptAtMost: {
          const std::size_t count = std::min(step.bytes, length_);
          // The count is reported before the bytes reach the sink and handler. The handler may run
          // with the lock released.
          finish(LIBUSB_SUCCESS, count);
          accept(count);
          return LIBUSB_SUCCESS;
        }
        case BulkOutStep::Kind::TimeoutAfter: {
          const std::size_t count = std::min(step.bytes, length_);
          // The partial count is still delivered to the sink and handler even though the call
          // reports a timeout.
          sleepUntilDeadline();
          const int result = device_->present ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
          finish(result, count);
          accept(count);
          return result;
        }
      }
    }
    if (device_->bulkOutPaused) {
      // Waits until unpaused, unplugged or past the deadline; with no timeout it waits
      // indefinitely.
      waitFor([&] { return !device_->bulkOutPaused; });
      if (!device_->present) return finish(LIBUSB_ERROR_NO_DEVICE, 0);
      if (device_->bulkOutPaused) return finish(LIBUSB_ERROR_TIMEOUT, 0);
    }
    // The default outcome: the entire buffer is accepted at once.
    finish(LIBUSB_SUCCESS, length_);
    accept(length_);
    return LIBUSB_SUCCESS;
  }

 private:
  // Waits for ready(), an unplug or the deadline (for ever without a
  // timeout); true when ready() holds and the device is still there.
  template <typename Ready>
  bool waitFor(Ready ready) {
    // An unplug also ends the wait, so no transfer outlives its device.
    const auto woken = [&] { return !device_->present || ready(); };
    if (timeout_ == 0) {
      device_->changed.wait(lock_, woken);
    } else {
      device_->changed.wait_until(lock_, deadline_, woken);
    }
    return device_->present && ready();
  }

  // A scripted timeout: the device stays silent until the deadline (or an
  // unplug). Without a timeout there is no deadline, so it returns at once.
  void sleepUntilDeadline() {
    // With no deadline, a scripted timeout returns at once.
    if (timeout_ == 0) return;
    device_->changed.wait_until(lock_, deadline_, [&] { return !device_->present; });
  }

  // Moves up to limit bytes from the leading data chunks into the caller's
  // buffer. A normal transfer takes from one chunk only (chunk boundaries
  // are the device's packets); a scripted partial timeout may span chunks.
  std::size_t takeIn(std::size_t limit, bool spanChunks) {
    auto& queue = device_->bulkIn;
    std::size_t count = 0;
    // Stops at the first non-data step, so a scripted error or timeout is never crossed.
    while (count < limit && !queue.empty() && queue.front().kind == BulkInStep::Kind::Data) {
      BulkInStep& chunk = queue.front();
      const std::size_t n = std::min(limit - count, chunk.data.size() - chunk.offset);
      std::memcpy(data_ + count, chunk.data.data() + chunk.offset, n);
      chunk.offset += n;
      count += n;
      // A drained chunk is dropped; a partly read one keeps its offset for the next read.
      if (chunk.offset == chunk.data.size()) queue.pop_front();
      if (!spanChunks) break;
    }
    return count;
  }

  void accept(std::size_t count) {
    if (count == 0) return;
    // Every accepted byte is appended to bulkOutSink, whether or not a handler is set.
    device_->bulkOutSink.insert(device_->bulkOutSink.end(), data_, data_ + count);
    const auto handler = device_->bulkOutHandler;
    void* const context = device_->bulkOutContext;
    if (handler == nullptr) return;
    // The handler receives its own copy of the accepted bytes, taken before the handler call.
    const std::vector<uint8_t> accepted(data_, data_ + count);
    reg_.callUnlocked(lock_, device_->id, [&] { handler(context, device_->id, accepted.data(), accepted.size()); });
  }

  Registry& reg_;
  // The caller's lock, which waits and the handler call release and take back.
  std::unique_lock<std::mutex>& lock_;
  DevicePtr device_;
  unsigned char* data_;
  std::size_t length_;
  int* transferred_;
  unsigned int timeout_;
  Clock::time_point deadline_;
  std::size_t record_ = 0;
};

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A nonzero failInit is returned as the error, and no context is created.
  if (reg.failInit != 0) return reg.failInit;
  if (ctx == nullptr) {
    // The default context is shared and counted, as in libusb.
    if (reg.defaultContextUsers++ == 0) {
      auto context = std::make_unique<libusb_context>();
      context->isDefault = true;
      reg.defaultContext = context.get();
      reg.contexts.emplace(context.get(), std::move(context));
    }
    return LIBUSB_SUCCESS;
  }
  // Every call with a non-null ctx creates a new, separate context.
  auto context = std::make_unique<libusb_context>();
  *ctx = context.get();
  reg.contexts.emplace(context.get(), std::move(context));
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (ctx == nullptr || ctx == reg.defaultContext) {
    // The default context is destroyed only when its last user exits. Extra exits at a count of
    // zero are ignored.
    if (reg.defaultContextUsers > 0 && --reg.defaultContextUsers == 0) {
      reg.contexts.erase(reg.defaultContext);
      reg.defaultContext = nullptr;
    }
    return;
  }
  reg.contexts.erase(ctx);
}

// Each call wraps every visible device in a new libusb_device, so two lists never share device
// pointers.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
  vusb::detail::syncRemoteDevices();
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (reg.failGetDeviceList != 0) return reg.failGetDeviceList;
  std::vector<libusb_device*> devices;
  for (const auto& device : reg.devices) {
    if (!device->libusbVisible) continue;
    auto usbDevice = std::make_unique<libusb_device>();
    usbDevice->device = device;
    devices.push_back(usbDevice.get());
    reg.usbDevices.emplace(usbDevice.get(), std::move(usbDevice));
  }
  // The count excludes the NULL terminator appended next.
  const auto count = static_cast<ssize_t>(devices.size());
  devices.push_back(nullptr);  // the list is NULL-terminated
  libusb_device** head = devices.data();
  // Moving the vector keeps its buffer, so head stays valid until libusb_free_device_list erases
  // it.
  reg.deviceLists.emplace(head, std::move(devices));
  *list = head;
  return count;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (list == nullptr) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.deviceLists.find(list);
  if (it == reg.deviceLists.end()) return;
  if (unref_devices != 0) {
    // The terminator is skipped; every real entry is unreferenced once.
    for (libusb_device* device : it->second) {
      if (device != nullptr) reg.unrefDeviceLocked(device);
    }
  }
  reg.deviceLists.erase(it);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // An unknown pointer is returned unchanged without being counted.
  if (libusb_device* device = findUsbDevice(reg, dev)) ++device->references;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.unrefDeviceLocked(dev);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device* usbDevice = findUsbDevice(reg, dev);
  // Unknown devices and devices at the root report bus 0.
  return usbDevice == nullptr ? 0 : locationOf(*usbDevice->device).bus;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device* usbDevice = findUsbDevice(reg, dev);
  if (usbDevice == nullptr || port_numbers == nullptr || port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  const Location location = locationOf(*usbDevice->device);
  // For "1-2.3:1.0", a buffer of length 7 receives {2, 3} and the call returns 2. A length of 1
  // returns LIBUSB_ERROR_OVERFLOW, and a root device returns 0.
  if (location.ports.size() > static_cast<std::size_t>(port_numbers_len)) return LIBUSB_ERROR_OVERFLOW;
  std::copy(location.ports.begin(), location.ports.end(), port_numbers);
  return static_cast<int>(location.ports.size());
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device* usbDevice = findUsbDevice(reg, dev);
  if (usbDevice == nullptr || desc == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  // There is no presence check, so an unplugged device still yields its descriptor.
  const Device& device = *usbDevice->device;
  if (const int error = fault(device, VUSB_FAULT_LIBUSB_GET_DEVICE_DESCRIPTOR)) return error;
  *desc = {};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = device.vendorId;
  desc->idProduct = device.productId;
  desc->bcdDevice = device.releaseNumber;
  desc->iManufacturer = device.manufacturer ? kManufacturerIndex : 0;
  desc->iProduct = device.product ? kProductIndex : 0;
  desc->iSerialNumber = device.serialNumber ? kSerialIndex : 0;
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device* usbDevice = findUsbDevice(reg, dev);
  if (usbDevice == nullptr || dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Device& device = *usbDevice->device;
  // The unplug check comes before the injected fault.
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  if (const int error = fault(device, VUSB_FAULT_LIBUSB_OPEN)) return error;
  auto handle = std::make_unique<libusb_device_handle>();
  handle->device = usbDevice;
  ++usbDevice->references;  // a handle keeps its device alive, as in libusb
  ++device.stats.libusb_open_handles;
  *dev_handle = handle.get();
  reg.usbHandles.emplace(handle.get(), std::move(handle));
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.usbHandles.find(dev_handle);
  if (it == reg.usbHandles.end()) return;
  libusb_device* usbDevice = it->second->device;
  Device& device = *usbDevice->device;
  // Interfaces still claimed by the handle are released implicitly here.
  device.stats.claimed_interfaces -= static_cast<uint32_t>(it->second->claimedInterfaces.size());
  --device.stats.libusb_open_handles;
  reg.usbHandles.erase(it);
  // Drops the reference that libusb_open took.
  reg.unrefDeviceLocked(usbDevice);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device_handle* handle = findUsbHandle(reg, dev_handle);
  // Index 0 is rejected before any device check.
  if (handle == nullptr || data == nullptr || length <= 0 || desc_index == 0) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const Device& device = *handle->device->device;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  if (const int error = fault(device, VUSB_FAULT_LIBUSB_GET_STRING_DESCRIPTOR)) return error;
  const std::optional<std::wstring>* text = nullptr;
  switch (desc_index) {
    case kManufacturerIndex:
      text = &device.manufacturer;
      break;
    case kProductIndex:
      text = &device.product;
      break;
    case kSerialIndex:
      text = &device.serialNumber;
      break;
    default:
      break;
  }
  if (text == nullptr || !text->has_value()) return LIBUSB_ERROR_PIPE;  // the device stalls
  const std::string ascii = toAscii(**text);
  // One byte is kept for the terminating zero. "Widget" with length 4 writes "Wid" plus NUL and
  // returns 3.
  const std::size_t count = std::min(ascii.size(), static_cast<std::size_t>(length - 1));
  std::memcpy(data, ascii.data(), count);
  data[count] = 0;
  return static_cast<int>(count);
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device* usbDevice = findUsbDevice(reg, dev);
  if (usbDevice == nullptr || config == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  const Device& device = *usbDevice->device;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  if (const int error = fault(device, VUSB_FAULT_LIBUSB_GET_CONFIG_DESCRIPTOR)) return error;
  // Each call builds a new tree. It stays alive in reg.configs, keyed by its config address, until
  // libusb_free_config_descriptor.
  auto tree = buildConfigTree(device);
  *config = &tree->config;
  reg.configs.emplace(&tree->config, std::move(tree));
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  if (config == nullptr) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.configs.erase(config);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device_handle* handle = findUsbHandle(reg, dev_handle);
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Device& device = *handle->device->device;
  if (!device.present) return LIBUSB_ERROR_NO_DEVICE;
  if (const int error = fault(device, VUSB_FAULT_LIBUSB_CLAIM_INTERFACE)) return error;
  if (!device.hasInterface(interface_number)) return LIBUSB_ERROR_NOT_FOUND;
  // Claiming again through the same handle succeeds and is not counted twice.
  if (handle->claimedInterfaces.contains(interface_number)) return LIBUSB_SUCCESS;
  // Another handle holding the interface makes it busy, as the kernel does.
  for (const auto& [raw, other] : reg.usbHandles) {
    // Only claims through other handles of the same device conflict.
    if (other->device->device.get() == &device && other->claimedInterfaces.contains(interface_number)) {
      return LIBUSB_ERROR_BUSY;
    }
  }
  handle->claimedInterfaces.insert(interface_number);
  ++device.stats.claimed_interfaces;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  libusb_device_handle* handle = findUsbHandle(reg, dev_handle);
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Device& device = *handle->device->device;
  // The release happens even on an unplugged device, and then NO_DEVICE is reported.
  if (handle->claimedInterfaces.erase(interface_number) == 0) return LIBUSB_ERROR_NOT_FOUND;
  --device.stats.claimed_interfaces;
  return device.present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* actual_length, unsigned int timeout) {
  // Cleared first, so every early return leaves *actual_length at 0.
  if (actual_length != nullptr) *actual_length = 0;
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  libusb_device_handle* handle = findUsbHandle(reg, dev_handle);
  if (handle == nullptr || length < 0 || (data == nullptr && length > 0)) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Only the device is used from here on: the handle may be closed while we wait.
  const DevicePtr device = handle->device->device;
  if (const auto remote = device->remote) {
    // Served by another process: its own host does the transfer there.
    if (device->findBulkEndpoint(endpoint) == nullptr) return LIBUSB_ERROR_IO;
    lock.unlock();
    return remote->bulkTransfer(endpoint, data, length, actual_length, timeout);
  }
  // Constructed before the checks below, so rejected transfers are logged too.
  BulkTransfer transfer(reg, lock, device, endpoint, data, length, actual_length, timeout);
  if (!device->present) return transfer.finish(LIBUSB_ERROR_NO_DEVICE, 0);
  if (device->findBulkEndpoint(endpoint) == nullptr) return transfer.finish(LIBUSB_ERROR_IO, 0);
  // The direction bit 0x80 of the endpoint address selects reading or writing.
  return (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? transfer.in() : transfer.out();
}

const char* LIBUSB_CALL libusb_error_name(int errcode) {
  switch (errcode) {
    case LIBUSB_SUCCESS:
      return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
      return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
      return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
      return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
      return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    default:
      // Any code not listed above, positive ones included, maps to "**UNKNOWN**".
      return "**UNKNOWN**";
  }
}

}  // extern "C"

namespace vusb::detail {

// Performs a bulk transfer on a device chosen by id, with no handle, no claim and no remote
// forwarding. An unknown id returns NO_DEVICE before the parameters are checked, and nothing is
// logged in that case.
int bulkTransferOnDevice(vusb_device_id id, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                         unsigned int timeout) {
  if (transferred != nullptr) *transferred = 0;
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  const DevicePtr device = reg.findDevice(id);
  if (!device) return LIBUSB_ERROR_NO_DEVICE;
  if (length < 0 || (data == nullptr && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
  BulkTransfer transfer(reg, lock, device, endpoint, data, length, transferred, timeout);
  if (!device->present) return transfer.finish(LIBUSB_ERROR_NO_DEVICE, 0);
  if (device->findBulkEndpoint(endpoint) == nullptr) return transfer.finish(LIBUSB_ERROR_IO, 0);
  return (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? transfer.in() : transfer.out();
}

}  // namespace vusb::detail
