// The virtual devices of the vusb_ registry played as Linux usbdevfs devices
// through a umockdev testbed, so that the system's real libhidapi-libusb and
// libusb-1.0 enumerate, open and drive them.
//
// Each plugged device becomes a sysfs entry /sys/devices/pci0000:00/usb1/1-<port>
// (busnum 1, a devnum of its own, high speed) whose "descriptors" attribute
// holds the device and configuration descriptors: a HID interface with an
// interrupt IN and an interrupt OUT endpoint of the report size (and a HID
// class descriptor naming the report descriptor), followed by the interfaces
// and endpoints that vusb_add_interface/vusb_add_endpoint described. Its node
// /dev/bus/usb/001/<devnum> is served by an ioctl handler that plays what the
// kernel's usbdevfs does: capabilities, claiming, control transfers for the
// descriptors, interrupt and bulk URBs, reaping and discarding. Completed URBs
// are queued per open file descriptor (per umockdev client): hidapi's reader
// and the bulk transport's own libusb context open the same node at once.
//
// Errors: a process not running under umockdev-wrapper gets no testbed; then
// devices are accepted by the vusb_ API but never appear to the host, and
// vusb_umockdev_ready() returns 0.
// Threading: the ioctl handler runs on umockdev's own thread; all URB and
// claim state is guarded by the registry mutex, like the device state it
// serves. Output-report and bulk-OUT handlers run on a delivery thread of
// this library (not on the host's writer thread, which cannot be reached
// from here), one call at a time and in the order the host sent the data.
//
// What the units of libvirtual_usb_umockdev.so share: the state of the
// devices in the testbed and of the open files of their nodes, and the one
// Backend that plays them. Its parts live in units by role:
// usb_descriptors.cpp builds and answers the descriptors, testbed.cpp plugs
// the devices into the testbed, usbdevfs_device.cpp serves the ioctls.
#ifndef VUSB_UMOCKDEV_BACKEND_H
#define VUSB_UMOCKDEV_BACKEND_H

#include <glib-object.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/usb/registry.h"
#include "sim/usb/virtual_usb.h"

namespace vusb::umockdev {

using detail::BulkInStep;
using detail::BulkOutStep;
using detail::Device;
using detail::DevicePtr;
using detail::registry;

constexpr int kBusNumber = 1;
constexpr int kFirstDevnum = 2;  // 1 is the root hub's address
constexpr int kLastDevnum = 127;
// How long a plug or unplug waits for libusb's hotplug monitor to follow.
constexpr auto kHotplugWait = std::chrono::seconds(5);
// An empty REAPURBNDELAY waits this long for a completion before it answers
// EAGAIN. libusb polls a usbdevfs node for POLLOUT, and the testbed's socket
// is always writable, so without this pause every waiting libusb event loop
// would spin on the ioctl. The pause is short because the emulated ioctls of
// the process pass one at a time: while a reap waits here, a writer's
// SUBMITURB waits behind it (a status-only round trip took about 0.7 ms with
// no pause, 1.2 ms with this one, 1.4 ms with 500 us).
// VUSB_UMOCKDEV_REAP_WAIT_US overrides it (0: answer at once, and spin).
constexpr auto kDefaultReapWait = std::chrono::microseconds(100);

// One device as it sits in the testbed. Guarded by the registry mutex,
// except the fields fixed before it is published.
struct Plug {
  DevicePtr device;
  int port = 0;
  int devnum = 0;
  std::string sysfsPath;
  uint8_t hidInterface = 0;
  uint8_t hidIn = 0;
  uint8_t hidOut = 0;
  uint32_t reportSize = 0;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;
  std::vector<uint8_t> hidDescriptor;
  std::vector<uint8_t> reportDescriptor;
  std::map<uint8_t, std::vector<uint8_t>> strings;  // index -> descriptor
  std::set<uint8_t> interfaces;
  std::set<uint8_t> bulkIn;
  std::set<uint8_t> bulkOut;
  bool gone = false;
  std::map<uint8_t, UMockdevIoctlClient*> claims;  // interface -> claiming client
};
using PlugPtr = std::shared_ptr<Plug>;

// Owns one reference of a UMockdevIoctlData.
struct DataRef {
  UMockdevIoctlData* data = nullptr;
  DataRef() = default;
  explicit DataRef(UMockdevIoctlData* owned) : data(owned) {}
  DataRef(DataRef&& other) noexcept : data(std::exchange(other.data, nullptr)) {}
  DataRef& operator=(DataRef&& other) noexcept {
    if (this != &other) {
      reset();
      data = std::exchange(other.data, nullptr);
    }
    return *this;
  }
  DataRef(const DataRef&) = delete;
  DataRef& operator=(const DataRef&) = delete;
  ~DataRef() { reset(); }
  void reset() {
    if (data != nullptr) g_object_unref(data);
    data = nullptr;
  }
};

struct Urb {
  DataRef urb;     // the client's struct usbdevfs_urb
  DataRef buffer;  // its data buffer (none for a zero-length transfer)
  uint8_t type = 0;
  uint8_t endpoint = 0;
  std::size_t length = 0;
  std::size_t done = 0;  // bytes moved so far
  bool held = false;     // a scripted timeout: only a discard ends it

  usbdevfs_urb* header() const { return reinterpret_cast<usbdevfs_urb*>(urb.data->data); }
  uint8_t* bytes() const { return buffer.data != nullptr ? buffer.data->data : nullptr; }
};

// One open file descriptor of a device node.
struct Client {
  PlugPtr plug;
  std::deque<Urb> pending;
  std::deque<Urb> completed;
  std::set<uint8_t> claimed;
};

class Backend final : public detail::DeviceObserver {
 public:
  Backend();

  bool ready() const { return testbed_ != nullptr; }

  void plugged(const DevicePtr& device) override;
  void described(const DevicePtr& device) override;
  void unplugged(const DevicePtr& device) override;
  std::string hidPath(const DevicePtr& device) override;
  void refreshStats() override {
    std::lock_guard lock(registry().mutex);
    pruneLocked();
  }

  gboolean handleIoctl(int devnum, UMockdevIoctlClient* client);
  void clientConnected(int devnum, UMockdevIoctlClient* client);
  // One retry of a claim that found its interface held; false once the
  // claim was answered.
  bool retryClaim(UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber,
                  std::chrono::steady_clock::time_point deadline);
  void clientVanished(UMockdevIoctlClient* client);
  // Forgets clients whose file descriptor was closed: their claims end.
  void pruneLocked();
  void dropLocked(UMockdevIoctlClient* client);

 private:
  PlugPtr describe(const DevicePtr& device, int port, int devnum);
  void insert(const PlugPtr& plug);
  void remove(const PlugPtr& plug);
  void attachNode(int devnum);
  bool waitForHost(int devnum, bool visible);
  int freePortLocked(const DevicePtr& device) const;
  int freeDevnumLocked();

  Client& clientFor(UMockdevIoctlClient* client, int devnum);
  void submit(Client& client, UMockdevIoctlClient* ioctlClient, UMockdevIoctlData* arg);
  bool discard(Client& client, gulong address);
  void serviceLocked(Client& client);
  bool tryComplete(Client& client, Urb& urb);
  bool serveBulkIn(Device& device, Urb& urb);
  bool serveBulkOut(const DevicePtr& target, Urb& urb);
  void finish(Urb& urb, int status);
  void recordBulk(Device& device, const Urb& urb, int status);
  void releaseLocked(Client& client, uint8_t interfaceNumber);
  // Grants a claim of a free interface (or fails an injected open fault) and
  // completes the ioctl.
  void completeClaimLocked(Client& client, UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber);
  // Answers a claim of a held interface later, on umockdev's thread.
  void scheduleClaimRetry(UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber);

  void updateStatsLocked(const PlugPtr& plug);

  void post(std::function<void()> job);
  void deliveryLoop();

  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;                   // the testbed's directory
  libusb_context* watcher_ = nullptr;  // follows the hotplug events like the host's contexts
  std::chrono::microseconds reapWait_ = kDefaultReapWait;

  std::mutex testbedMutex_;  // one testbed change at a time

  // Guarded by the registry mutex.
  std::map<vusb_device_id, PlugPtr> plugs_;
  std::map<int, PlugPtr> nodes_;  // devnum -> plug currently behind the node
  std::set<int> attachedNodes_;
  std::map<UMockdevIoctlClient*, Client> clients_;
  int nextDevnum_ = kFirstDevnum;

  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::deque<std::function<void()>> jobs_;
  std::thread delivery_;
};

Backend& backend();

}  // namespace vusb::umockdev

#endif  // VUSB_UMOCKDEV_BACKEND_H
