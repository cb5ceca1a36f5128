// Internal state of the virtual USB layer: the devices, the host-side objects
// (hidapi handles, libusb contexts, devices, handles, lists and descriptor
// trees) and the one mutex that guards them all.
//
// Errors: none here; the exported functions turn lookups that fail into the
// error value of the call they implement.
// Threading: every member is guarded by Registry::mutex. Waiting calls block
// on Registry::changed, which is notified on every state change that a waiter
// may care about. Handlers run with the mutex released (callUnlocked).
#pragma once

#include <hidapi.h>
#include <libusb.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb/virtual_usb.h"

namespace vusb::detail {

class RemoteLink;

// hidapi's libusb backend keeps this many input reports per device and drops
// the oldest beyond it.
inline constexpr std::size_t kInputQueueLimit = 30;

struct EndpointDescription {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t maxPacketSize = 0;
};

struct SettingDescription {
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  std::vector<EndpointDescription> endpoints;
};

struct BulkInStep {
  enum class Kind { Data, TimeoutAfter, Error };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;  // Data: the chunk
  std::size_t offset = 0;     // Data: bytes already delivered
  std::size_t bytes = 0;      // TimeoutAfter: bytes delivered before the timeout
  int error = 0;              // Error: the libusb result
};

struct BulkOutStep {
  enum class Kind { AcceptAtMost, TimeoutAfter, Error };
  Kind kind = Kind::AcceptAtMost;
  std::size_t bytes = 0;
  int error = 0;
};

// Index into Device::libusbFaults; values of vusb_libusb_fault.
inline constexpr std::size_t kLibusbFaultSlots = 8;

struct Device {
  vusb_device_id id = 0;
  bool present = true;

  // Identity, as enumerated.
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

  // HID side.
  std::deque<std::vector<uint8_t>> inputReports;
  vusb_output_report_handler outputHandler = nullptr;
  void* outputContext = nullptr;
  bool failOpen = false;
  int failWrites = 0;  // > 0: count of writes still to fail; < 0: all
  bool failReads = false;

  // libusb side.
  std::array<int, kLibusbFaultSlots> libusbFaults{};
  std::deque<BulkInStep> bulkIn;
  std::deque<BulkOutStep> bulkOut;
  bool bulkOutPaused = false;
  std::vector<uint8_t> bulkOutSink;
  vusb_bulk_out_handler bulkOutHandler = nullptr;
  void* bulkOutContext = nullptr;
  std::vector<vusb_bulk_transfer_record> transfers;

  vusb_device_stats stats{};

  // Notified (with Registry::mutex) on every change a waiter on this device
  // may care about: a host reading its reports, a device waiting for room
  // in them, a bulk transfer waiting for data. Waiters of one device are not
  // woken by another's traffic.
  std::condition_variable changed;

  // Set for a device served by another process (sim/usb/remote.h): its
  // device side is there, and the stand-ins hand opens, closes and bulk
  // transfers to this link.
  std::shared_ptr<RemoteLink> remote;

  // Finds the bulk endpoint with this address, or null.
  const EndpointDescription* findBulkEndpoint(uint8_t address) const;
  bool hasInterface(int number) const;
  uint64_t bulkInPending() const;
};

using DevicePtr = std::shared_ptr<Device>;

// A host side other than the in-process hidapi and libusb stand-ins (the
// umockdev testbed that plays the devices under the real libraries) follows
// the device list through this. Every call comes without the registry mutex
// held, from the thread of the vusb_ call.
class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  // After vusb_add_device.
  virtual void plugged(const DevicePtr& device) = 0;
  // After vusb_add_interface / vusb_add_endpoint changed the descriptors.
  virtual void described(const DevicePtr& device) = 0;
  // After the device was unplugged (vusb_remove_device, vusb_reset).
  virtual void unplugged(const DevicePtr& device) = 0;
  // The path under which hidapi lists the device's HID interface.
  virtual std::string hidPath(const DevicePtr& device) = 0;
  // Before device stats are read: bring the host-side counters up to date.
  virtual void refreshStats() = 0;
};

// The owner of one hid_enumerate result; the nodes keep the strings the
// hid_device_info records point into.
struct EnumerationNode {
  hid_device_info info{};
  std::string path;
  std::wstring serialNumber;
  std::wstring manufacturer;
  std::wstring product;
};
using Enumeration = std::vector<std::unique_ptr<EnumerationNode>>;

// The owner of one libusb_config_descriptor tree.
struct ConfigTree {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> settings;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;

  vusb_device_id nextId = 1;
  std::vector<DevicePtr> devices;  // present devices, in insertion order

  // Host-side objects, owned here so a stale or foreign pointer is detected
  // instead of dereferenced.
  std::map<hid_device*, std::unique_ptr<hid_device>> hidHandles;
  std::map<hid_device_info*, Enumeration> enumerations;
  std::map<libusb_context*, std::unique_ptr<libusb_context>> contexts;
  libusb_context* defaultContext = nullptr;
  int defaultContextUsers = 0;
  std::map<libusb_device*, std::unique_ptr<libusb_device>> usbDevices;
  std::map<libusb_device**, std::vector<libusb_device*>> deviceLists;
  std::map<libusb_device_handle*, std::unique_ptr<libusb_device_handle>> usbHandles;
  std::map<libusb_config_descriptor*, std::unique_ptr<ConfigTree>> configs;

  // Set once, before the first device is added, by a library that plays the
  // devices to a host stack of its own; null in the preload layer.
  DeviceObserver* observer = nullptr;

  // Global faults (vusb_libusb_fault INIT and GET_DEVICE_LIST).
  int failInit = 0;
  int failGetDeviceList = 0;
  uint32_t hidInitCalls = 0;
  uint32_t hidExitCalls = 0;

  // Handler calls in progress, so that replacing a handler can wait for
  // calls on other threads to finish before the caller frees its context.
  struct HandlerCall {
    vusb_device_id device;
    std::thread::id thread;
  };
  std::vector<HandlerCall> handlerCalls;

  DevicePtr findDevice(vusb_device_id id) const;
  DevicePtr findDeviceByPath(const char* path) const;

  // Marks the device gone, drops it from the list and wakes every waiter.
  void unplugLocked(const DevicePtr& device);
  // Wakes the waiters of `device` and the registry's own (those waiting for
  // handlers, and hosts that watch every device).
  void notifyLocked(Device& device) {
    device.changed.notify_all();
    changed.notify_all();
  }

  // Blocks until no handler of the device runs on another thread.
  void waitForHandlers(std::unique_lock<std::mutex>& lock, vusb_device_id device);

  // Runs fn with the mutex released, registered as a handler call.
  template <typename Fn>
  void callUnlocked(std::unique_lock<std::mutex>& lock, vusb_device_id device, Fn&& fn) {
    const auto self = std::this_thread::get_id();
    handlerCalls.push_back({device, self});
    lock.unlock();
    fn();
    lock.lock();
    for (auto it = handlerCalls.begin(); it != handlerCalls.end(); ++it) {
      if (it->device == device && it->thread == self) {
        handlerCalls.erase(it);
        break;
      }
    }
    changed.notify_all();
  }

  // Drops one reference of a libusb_device; frees it at zero.
  void unrefDeviceLocked(libusb_device* device);
};

Registry& registry();

}  // namespace vusb::detail

// The opaque types of hidapi and libusb, defined here for the virtual layer.
struct hid_device_ {
  vusb::detail::DevicePtr device;
  const wchar_t* lastError = nullptr;  // static text, for hid_error
};

struct libusb_context {
  bool isDefault = false;
};

struct libusb_device {
  vusb::detail::DevicePtr device;
  int references = 1;
};

struct libusb_device_handle {
  libusb_device* device = nullptr;
  std::set<int> claimedInterfaces;
};
