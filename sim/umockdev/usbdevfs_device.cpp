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
#include <dlfcn.h>
#include <glib-object.h>
#include <glib/gstdio.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "sim/umockdev/virtual_usb_umockdev.h"
#include "sim/usb/registry.h"
#include "sim/usb/virtual_usb.h"

namespace vusb::umockdev {

using detail::BulkInStep;
using detail::BulkOutStep;
using detail::Device;
using detail::DevicePtr;
using detail::registry;

namespace {

constexpr int kBusNumber = 1;
constexpr int kFirstDevnum = 2;  // 1 is the root hub's address
constexpr int kLastDevnum = 127;
constexpr int kConfigurationValue = 1;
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

constexpr uint8_t kDescriptorDevice = 0x01;
constexpr uint8_t kDescriptorConfig = 0x02;
constexpr uint8_t kDescriptorString = 0x03;
constexpr uint8_t kDescriptorInterface = 0x04;
constexpr uint8_t kDescriptorEndpoint = 0x05;
constexpr uint8_t kDescriptorHid = 0x21;
constexpr uint8_t kDescriptorReport = 0x22;
constexpr uint8_t kRequestGetStatus = 0x00;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestGetConfiguration = 0x08;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kTransferInterrupt = 0x03;
constexpr std::size_t kSetupSize = 8;
constexpr uint16_t kLanguageEnUs = 0x0409;

void putU16(std::vector<uint8_t>& out, unsigned value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// A string descriptor: UTF-16LE of the wide (UTF-32) text, at most 126 units.
std::vector<uint8_t> stringDescriptor(const std::wstring& text) {
  std::vector<uint16_t> units;
  for (const wchar_t ch : text) {
    const auto code = static_cast<uint32_t>(ch);
    if (code >= 0x10000 && code <= 0x10FFFF) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
  }
  constexpr std::size_t kMaxUnits = 126;
  if (units.size() > kMaxUnits) units.resize(kMaxUnits);
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * units.size()), kDescriptorString};
  for (const uint16_t unit : units) putU16(out, unit);
  return out;
}

// libusb's view of a failed transfer, as the kernel reports it in the URB.
int urbStatusFor(int libusbError) {
  switch (libusbError) {
    case LIBUSB_ERROR_PIPE:
      return -EPIPE;
    case LIBUSB_ERROR_NO_DEVICE:
      return -ENODEV;
    case LIBUSB_ERROR_OVERFLOW:
      return -EOVERFLOW;
    default:
      return -EPROTO;  // libusb: LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO
  }
}

int libusbResultFor(int urbStatus) {
  switch (urbStatus) {
    case 0:
    case -EREMOTEIO:
      return LIBUSB_SUCCESS;
    case -ENOENT:
      return LIBUSB_ERROR_TIMEOUT;  // discarded by libusb, in these tests on a timeout
    case -EPIPE:
      return LIBUSB_ERROR_PIPE;
    case -ENODEV:
    case -ESHUTDOWN:
      return LIBUSB_ERROR_NO_DEVICE;
    case -EOVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    default:
      return LIBUSB_ERROR_IO;
  }
}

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

gboolean onHandleIoctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer devnum) {
  return backend().handleIoctl(GPOINTER_TO_INT(devnum), client);
}

constexpr const char* kDevnumKey = "vusb-devnum";

// A handler type of our own: umockdev reports opening and closing of the
// node through virtual methods (not signals), which only a subclass sees.
void onClientConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client) {
  backend().clientConnected(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(handler), kDevnumKey)), client);
}

void onClientVanished(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client) { backend().clientVanished(client); }

void handlerClassInit(gpointer klass, gpointer /*data*/) {
  auto* base = static_cast<UMockdevIoctlBaseClass*>(klass);
  base->client_connected = &onClientConnected;
  base->client_vanished = &onClientVanished;
}

GType handlerType() {
  static const GType type = [] {
    GTypeQuery query{};
    g_type_query(UMOCKDEV_TYPE_IOCTL_BASE, &query);
    return g_type_register_static_simple(UMOCKDEV_TYPE_IOCTL_BASE, "VusbUsbdevfsHandler", query.class_size,
                                         &handlerClassInit, query.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

Backend::Backend() {
  if (const char* wait = std::getenv("VUSB_UMOCKDEV_REAP_WAIT_US"); wait != nullptr) {
    reapWait_ = std::chrono::microseconds(std::strtol(wait, nullptr, 10));
  }
  // The preload library must already be in the process (umockdev-wrapper
  // puts it into LD_PRELOAD); it redirects /sys and /dev into the testbed.
  if (dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD) == nullptr) {
    std::fprintf(stderr,
                 "libvirtual_usb_umockdev: not running under umockdev-wrapper; the virtual devices stay invisible\n");
    return;
  }
  testbed_ = umockdev_testbed_new();
  // libusb looks for device nodes under /dev/bus/usb when it initialises; the
  // bus directory must exist before the first device is plugged.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  g_mkdir_with_parents((root_ + "/dev/bus/usb/001").c_str(), 0755);
  if (libusb_init(&watcher_) != 0) watcher_ = nullptr;
  delivery_ = std::thread([this] { deliveryLoop(); });
}

void Backend::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
  }
  jobsChanged_.notify_one();
}

void Backend::deliveryLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMutex_);
      jobsChanged_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

// ---------------------------------------------------------------------------
// Plugging

int Backend::freePortLocked(const DevicePtr& device) const {
  std::set<int> used;
  for (const auto& [id, plug] : plugs_) {
    if (id != device->id) used.insert(plug->port);
  }
  int port = 1;
  while (used.count(port) != 0) ++port;
  return port;
}

int Backend::freeDevnumLocked() {
  std::set<int> used;
  for (const auto& [id, plug] : plugs_) used.insert(plug->devnum);
  for (int tries = 0; tries <= kLastDevnum; ++tries) {
    const int candidate = nextDevnum_;
    nextDevnum_ = nextDevnum_ >= kLastDevnum ? kFirstDevnum : nextDevnum_ + 1;
    if (used.count(candidate) == 0) return candidate;
  }
  return 0;
}

PlugPtr Backend::describe(const DevicePtr& device, int port, int devnum) {
  auto plug = std::make_shared<Plug>();
  plug->device = device;
  plug->port = port;
  plug->devnum = devnum;
  const Device& d = *device;
  plug->reportSize = d.reportSize;
  plug->hidInterface = static_cast<uint8_t>(d.interfaceNumber);

  // The HID endpoints take the lowest numbers the described interfaces leave free.
  std::set<uint8_t> usedAddresses;
  for (const auto& setting : d.settings) {
    for (const auto& endpoint : setting.endpoints) usedAddresses.insert(endpoint.address);
  }
  for (uint8_t n = 1; n < 16; ++n) {
    if (plug->hidIn == 0 && usedAddresses.count(static_cast<uint8_t>(kDirectionIn | n)) == 0) {
      plug->hidIn = static_cast<uint8_t>(kDirectionIn | n);
    }
    if (plug->hidOut == 0 && usedAddresses.count(n) == 0) plug->hidOut = n;
  }

  uint8_t stringIndex = 0;
  auto addString = [&](const std::optional<std::wstring>& text) -> uint8_t {
    if (!text) return 0;
    plug->strings[++stringIndex] = stringDescriptor(*text);
    return stringIndex;
  };
  const uint8_t iManufacturer = addString(d.manufacturer);
  const uint8_t iProduct = addString(d.product);
  const uint8_t iSerial = addString(d.serialNumber);

  auto& dev = plug->deviceDescriptor;
  dev = {18, kDescriptorDevice};
  putU16(dev, 0x0200);               // bcdUSB
  dev.insert(dev.end(), {0, 0, 0});  // class, subclass, protocol: per interface
  dev.push_back(64);                 // bMaxPacketSize0
  putU16(dev, d.vendorId);
  putU16(dev, d.productId);
  putU16(dev, d.releaseNumber);
  dev.insert(dev.end(), {iManufacturer, iProduct, iSerial, 1});

  // A vendor-defined report of reportSize bytes in each direction.
  auto& report = plug->reportDescriptor;
  report = {0x06};
  putU16(report, d.usagePage);
  report.push_back(0x0A);
  putU16(report, d.usage);
  report.insert(report.end(), {0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96});
  putU16(report, d.reportSize);
  report.push_back(0x0A);
  putU16(report, d.usage);
  report.insert(report.end(), {0x81, 0x02, 0x96});
  putU16(report, d.reportSize);
  report.push_back(0x0A);
  putU16(report, d.usage);
  report.insert(report.end(), {0x91, 0x02, 0xC0});

  plug->hidDescriptor = {9, kDescriptorHid, 0x11, 0x01, 0x00, 0x01, kDescriptorReport};
  putU16(plug->hidDescriptor, static_cast<unsigned>(report.size()));

  std::vector<uint8_t> body;
  plug->interfaces.insert(plug->hidInterface);
  body.insert(body.end(), {9, kDescriptorInterface, plug->hidInterface, 0, 2, 0x03, 0, 0, 0});
  body.insert(body.end(), plug->hidDescriptor.begin(), plug->hidDescriptor.end());
  for (const uint8_t address : {plug->hidIn, plug->hidOut}) {
    body.insert(body.end(), {7, kDescriptorEndpoint, address, kTransferInterrupt});
    putU16(body, d.reportSize);
    body.push_back(1);  // bInterval
  }
  for (const auto& setting : d.settings) {
    plug->interfaces.insert(setting.interfaceNumber);
    body.insert(body.end(), {9, kDescriptorInterface, setting.interfaceNumber, setting.alternateSetting,
                             static_cast<uint8_t>(setting.endpoints.size()), setting.interfaceClass, 0, 0, 0});
    for (const auto& endpoint : setting.endpoints) {
      body.insert(body.end(), {7, kDescriptorEndpoint, endpoint.address, endpoint.attributes});
      putU16(body, endpoint.maxPacketSize);
      body.push_back(0);
      if ((endpoint.attributes & 0x03) == 0x02) {
        (endpoint.address & kDirectionIn ? plug->bulkIn : plug->bulkOut).insert(endpoint.address);
      }
    }
  }
  auto& config = plug->configDescriptor;
  config = {9, kDescriptorConfig};
  putU16(config, static_cast<unsigned>(9 + body.size()));
  config.insert(config.end(), {static_cast<uint8_t>(plug->interfaces.size()), kConfigurationValue, 0, 0x80, 50});
  config.insert(config.end(), body.begin(), body.end());
  return plug;
}

void Backend::attachNode(int devnum) {
  {
    std::lock_guard lock(registry().mutex);
    if (attachedNodes_.count(devnum) != 0) return;
  }
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBusNumber, devnum);
  auto* handler = static_cast<UMockdevIoctlBase*>(g_object_new(handlerType(), nullptr));
  g_object_set_data(G_OBJECT(handler), kDevnumKey, GINT_TO_POINTER(devnum));
  g_signal_connect(handler, "handle-ioctl", reinterpret_cast<GCallback>(&onHandleIoctl), GINT_TO_POINTER(devnum));
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, node, handler, &error)) {
    std::fprintf(stderr, "libvirtual_usb_umockdev: cannot serve %s: %s\n", node, error ? error->message : "?");
    g_clear_error(&error);
  }
  // The testbed keeps its own reference; the handler stays for the process.
  g_object_unref(handler);
  std::lock_guard lock(registry().mutex);
  attachedNodes_.insert(devnum);
}

bool Backend::waitForHost(int devnum, bool visible) {
  if (watcher_ == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + kHotplugWait;
  do {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(watcher_, &list);
    bool seen = false;
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_bus_number(list[i]) == kBusNumber && libusb_get_device_address(list[i]) == devnum) seen = true;
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (seen == visible) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void Backend::insert(const PlugPtr& plug) {
  attachNode(plug->devnum);
  char name[64];
  std::snprintf(name, sizeof name, "pci0000:00/usb%d/%d-%d", kBusNumber, kBusNumber, plug->port);
  const std::string busnum = std::to_string(kBusNumber) + "\n";
  const std::string devnum = std::to_string(plug->devnum) + "\n";
  const std::string devpath = std::to_string(plug->port) + "\n";
  char devname[32];
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/%03d/%03d", kBusNumber, plug->devnum);
  char busnumPadded[8];
  char devnumPadded[8];
  std::snprintf(busnumPadded, sizeof busnumPadded, "%03d", kBusNumber);
  std::snprintf(devnumPadded, sizeof devnumPadded, "%03d", plug->devnum);
  const gchar* attributes[] = {"busnum", busnum.c_str(),        "devnum", devnum.c_str(), "speed",
                               "480\n",  "bConfigurationValue", "1\n",    "devpath",      devpath.c_str(),
                               nullptr};
  const gchar* properties[] = {"DEVNAME",    devname,  "DEVTYPE",    "usb_device", "BUSNUM",
                               busnumPadded, "DEVNUM", devnumPadded, nullptr};
  gchar* sysfs = umockdev_testbed_add_devicev(testbed_, "usb", name, nullptr, const_cast<gchar**>(attributes),
                                              const_cast<gchar**>(properties));
  if (sysfs == nullptr) return;
  // The node itself: the preload library connects an open of it to the
  // ioctl handler attached above.
  g_file_set_contents((root_ + devname).c_str(), "", 0, nullptr);
  plug->sysfsPath = sysfs;
  g_free(sysfs);
  std::vector<uint8_t> descriptors = plug->deviceDescriptor;
  descriptors.insert(descriptors.end(), plug->configDescriptor.begin(), plug->configDescriptor.end());
  umockdev_testbed_set_attribute_binary(testbed_, plug->sysfsPath.c_str(), "descriptors", descriptors.data(),
                                        static_cast<gint>(descriptors.size()));
  // The add event went out before the descriptors were there; libusb skips a
  // device whose descriptors it cannot read, so announce it again.
  umockdev_testbed_uevent(testbed_, plug->sysfsPath.c_str(), "add");
  if (!waitForHost(plug->devnum, true)) {
    std::fprintf(stderr, "libvirtual_usb_umockdev: libusb did not see device %d appear\n", plug->devnum);
  }
}

void Backend::remove(const PlugPtr& plug) {
  if (plug->sysfsPath.empty()) return;
  umockdev_testbed_uevent(testbed_, plug->sysfsPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, plug->sysfsPath.c_str());
  char devname[32];
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/%03d/%03d", kBusNumber, plug->devnum);
  g_unlink((root_ + devname).c_str());
  if (!waitForHost(plug->devnum, false)) {
    std::fprintf(stderr, "libvirtual_usb_umockdev: libusb did not see device %d go\n", plug->devnum);
  }
}

void Backend::plugged(const DevicePtr& device) {
  if (!ready()) return;
  std::lock_guard testbedLock(testbedMutex_);
  PlugPtr plug;
  {
    std::lock_guard lock(registry().mutex);
    if (!device->present) return;
    plug = describe(device, freePortLocked(device), freeDevnumLocked());
    plugs_[device->id] = plug;
    nodes_[plug->devnum] = plug;
  }
  insert(plug);
}

void Backend::described(const DevicePtr& device) {
  if (!ready()) return;
  // New descriptors are read by libusb only when a device appears: replug it
  // at the same port, as a device that re-enumerates does.
  std::lock_guard testbedLock(testbedMutex_);
  PlugPtr old;
  PlugPtr fresh;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto it = plugs_.find(device->id);
    if (it == plugs_.end() || !device->present) return;
    old = it->second;
    old->gone = true;
    fresh = describe(device, old->port, freeDevnumLocked());
    it->second = fresh;
    nodes_[fresh->devnum] = fresh;
    reg.changed.notify_all();
  }
  remove(old);
  insert(fresh);
}

void Backend::unplugged(const DevicePtr& device) {
  if (!ready()) return;
  std::lock_guard testbedLock(testbedMutex_);
  PlugPtr plug;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto it = plugs_.find(device->id);
    if (it == plugs_.end()) return;
    plug = it->second;
    plugs_.erase(it);
    // Pending URBs end with -ESHUTDOWN at their next reap, as the kernel
    // kills them on a disconnect; further calls fail with ENODEV.
    plug->gone = true;
    reg.changed.notify_all();
  }
  remove(plug);
}

std::string Backend::hidPath(const DevicePtr& device) {
  std::lock_guard lock(registry().mutex);
  const auto it = plugs_.find(device->id);
  if (it == plugs_.end()) return device->path;
  return std::to_string(kBusNumber) + "-" + std::to_string(it->second->port) + ":" +
         std::to_string(kConfigurationValue) + "." + std::to_string(it->second->hidInterface);
}

// ---------------------------------------------------------------------------
// The usbdevfs ioctls

Client& Backend::clientFor(UMockdevIoctlClient* client, int devnum) {
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    Client fresh;
    const auto node = nodes_.find(devnum);
    if (node != nodes_.end()) fresh.plug = node->second;
    // Our own reference keeps the address from being reused while the entry
    // exists; pruneLocked drops it once the client has closed the node.
    g_object_ref(client);
    it = clients_.emplace(client, std::move(fresh)).first;
    if (it->second.plug) updateStatsLocked(it->second.plug);
  }
  return it->second;
}

void Backend::updateStatsLocked(const PlugPtr& plug) {
  Device& device = *plug->device;
  uint32_t handles = 0;
  for (const auto& [ioctlClient, client] : clients_) {
    if (client.plug == plug) ++handles;
  }
  device.stats.libusb_open_handles = handles;
  device.stats.claimed_interfaces = static_cast<uint32_t>(plug->claims.size());
  device.stats.hid_open_handles = plug->claims.count(plug->hidInterface) != 0 ? 1 : 0;
  registry().changed.notify_all();
}

void Backend::completeClaimLocked(Client& client, UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber) {
  Plug& plug = *client.plug;
  if (plug.claims.count(interfaceNumber) == 0 && interfaceNumber == plug.hidInterface) {
    ++plug.device->stats.hid_open_calls;
    // An injected open fault: the HID interface cannot be claimed.
    if (plug.device->failOpen) {
      umockdev_ioctl_client_complete(ioctlClient, -1, EIO);
      return;
    }
  }
  plug.claims[interfaceNumber] = ioctlClient;
  client.claimed.insert(interfaceNumber);
  updateStatsLocked(client.plug);
  umockdev_ioctl_client_complete(ioctlClient, 0, 0);
}

namespace {

// How long a claim of a held interface waits for the holder's close to be seen.
constexpr auto kClaimGrace = std::chrono::milliseconds(200);
constexpr guint kClaimRetryMs = 2;

struct ClaimRetry {
  UMockdevIoctlClient* client;  // one reference, dropped with the retry
  uint8_t interfaceNumber;
  std::chrono::steady_clock::time_point deadline;
};

gboolean runClaimRetry(gpointer data) {
  const auto* retry = static_cast<const ClaimRetry*>(data);
  return backend().retryClaim(retry->client, retry->interfaceNumber, retry->deadline) ? G_SOURCE_CONTINUE
                                                                                      : G_SOURCE_REMOVE;
}

void dropClaimRetry(gpointer data) {
  std::unique_ptr<ClaimRetry> retry(static_cast<ClaimRetry*>(data));
  g_object_unref(retry->client);
}

}  // namespace

void Backend::scheduleClaimRetry(UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber) {
  g_object_ref(ioctlClient);
  auto retry = std::make_unique<ClaimRetry>(
      ClaimRetry{ioctlClient, interfaceNumber, std::chrono::steady_clock::now() + kClaimGrace});
  GSource* source = g_timeout_source_new(kClaimRetryMs);
  g_source_set_callback(source, &runClaimRetry, retry.release(), &dropClaimRetry);
  // The handler runs inside umockdev's loop; the retry joins the same loop.
  GMainContext* loop = g_main_context_get_thread_default();
  g_source_attach(source, loop != nullptr ? loop : g_main_context_default());
  g_source_unref(source);
}

bool Backend::retryClaim(UMockdevIoctlClient* ioctlClient, uint8_t interfaceNumber,
                         std::chrono::steady_clock::time_point deadline) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  pruneLocked();
  const auto it = clients_.find(ioctlClient);
  if (it == clients_.end() || !it->second.plug || it->second.plug->gone) {
    umockdev_ioctl_client_complete(ioctlClient, -1, ENODEV);
    return false;
  }
  Client& client = it->second;
  const auto claim = client.plug->claims.find(interfaceNumber);
  if (claim == client.plug->claims.end() || claim->second == ioctlClient) {
    completeClaimLocked(client, ioctlClient, interfaceNumber);
    return false;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    umockdev_ioctl_client_complete(ioctlClient, -1, EBUSY);
    return false;
  }
  return true;
}

void Backend::releaseLocked(Client& client, uint8_t interfaceNumber) {
  client.claimed.erase(interfaceNumber);
  if (client.plug) {
    client.plug->claims.erase(interfaceNumber);
    updateStatsLocked(client.plug);
  }
}

void Backend::clientConnected(int devnum, UMockdevIoctlClient* client) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  pruneLocked();
  clientFor(client, devnum);
}

void Backend::pruneLocked() {
  std::vector<UMockdevIoctlClient*> closed;
  for (const auto& [client, state] : clients_) {
    if (!umockdev_ioctl_client_get_connected(client)) closed.push_back(client);
  }
  for (UMockdevIoctlClient* client : closed) dropLocked(client);
}

void Backend::clientVanished(UMockdevIoctlClient* client) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  dropLocked(client);
}

void Backend::dropLocked(UMockdevIoctlClient* client) {
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  const PlugPtr plug = it->second.plug;
  if (plug) {
    // Closing the node releases its interfaces, as the kernel does.
    for (const uint8_t interfaceNumber : it->second.claimed) {
      const auto claim = plug->claims.find(interfaceNumber);
      if (claim != plug->claims.end() && claim->second == client) plug->claims.erase(claim);
    }
  }
  clients_.erase(it);
  g_object_unref(client);
  if (plug) updateStatsLocked(plug);
}

void Backend::finish(Urb& urb, int status) {
  usbdevfs_urb* header = urb.header();
  header->status = status;
  header->actual_length = static_cast<int>(urb.done);
}

void Backend::recordBulk(Device& device, const Urb& urb, int status) {
  vusb_bulk_transfer_record record{};
  record.endpoint = urb.endpoint;
  record.requested = static_cast<uint32_t>(urb.length);
  record.timeout_ms = 0;  // libusb keeps the timeout to itself
  record.result = libusbResultFor(status);
  record.transferred = static_cast<int32_t>(urb.done);
  device.transfers.push_back(record);
}

bool Backend::serveBulkIn(Device& device, Urb& urb) {
  while (!device.bulkIn.empty()) {
    BulkInStep& step = device.bulkIn.front();
    switch (step.kind) {
      case BulkInStep::Kind::Data: {
        const std::size_t count = std::min(urb.length - urb.done, step.data.size() - step.offset);
        if (count > 0) std::memcpy(urb.bytes() + urb.done, step.data.data() + step.offset, count);
        urb.done += count;
        step.offset += count;
        if (step.offset >= step.data.size()) device.bulkIn.pop_front();
        finish(urb, 0);
        recordBulk(device, urb, 0);
        return true;
      }
      case BulkInStep::Kind::TimeoutAfter: {
        // Take up to the step's bytes from the chunks behind it, then hold the
        // URB until libusb's timeout discards it.
        std::size_t budget = std::min(step.bytes, urb.length);
        device.bulkIn.pop_front();
        while (budget > 0 && !device.bulkIn.empty() && device.bulkIn.front().kind == BulkInStep::Kind::Data) {
          BulkInStep& chunk = device.bulkIn.front();
          const std::size_t count = std::min(budget, chunk.data.size() - chunk.offset);
          std::memcpy(urb.bytes() + urb.done, chunk.data.data() + chunk.offset, count);
          urb.done += count;
          chunk.offset += count;
          budget -= count;
          if (chunk.offset >= chunk.data.size()) device.bulkIn.pop_front();
        }
        urb.held = true;
        return false;
      }
      case BulkInStep::Kind::Error: {
        const int status = urbStatusFor(step.error);
        device.bulkIn.pop_front();
        finish(urb, status);
        recordBulk(device, urb, status);
        return true;
      }
    }
  }
  return false;
}

bool Backend::serveBulkOut(const DevicePtr& target, Urb& urb) {
  Device& device = *target;
  std::size_t accepted = urb.length;
  bool hold = false;
  int status = 0;
  if (!device.bulkOut.empty()) {
    const BulkOutStep step = device.bulkOut.front();
    device.bulkOut.pop_front();
    switch (step.kind) {
      case BulkOutStep::Kind::AcceptAtMost:
        accepted = std::min(step.bytes, urb.length);
        break;
      case BulkOutStep::Kind::TimeoutAfter:
        accepted = std::min(step.bytes, urb.length);
        hold = true;
        break;
      case BulkOutStep::Kind::Error:
        accepted = 0;
        status = urbStatusFor(step.error);
        break;
    }
  } else if (device.bulkOutPaused) {
    return false;  // NAKed until unpaused or discarded
  }
  if (accepted > 0) {
    const uint8_t* data = urb.bytes();
    device.bulkOutSink.insert(device.bulkOutSink.end(), data, data + accepted);
    std::vector<uint8_t> bytes(data, data + accepted);
    post([target, bytes = std::move(bytes)] {
      auto& reg = registry();
      std::unique_lock lock(reg.mutex);
      if (!target->present || target->bulkOutHandler == nullptr) return;
      const auto handler = target->bulkOutHandler;
      void* context = target->bulkOutContext;
      reg.callUnlocked(lock, target->id, [&] { handler(context, target->id, bytes.data(), bytes.size()); });
    });
  }
  urb.done = accepted;
  if (hold) {
    urb.held = true;
    return false;
  }
  finish(urb, status);
  recordBulk(device, urb, status);
  return true;
}

bool Backend::tryComplete(Client& client, Urb& urb) {
  const PlugPtr& plug = client.plug;
  if (!plug || plug->gone) {
    finish(urb, -ESHUTDOWN);
    return true;
  }
  if (urb.held) return false;
  Device& device = *plug->device;
  if (urb.endpoint == plug->hidIn) {
    if (device.inputReports.empty()) return false;
    const std::vector<uint8_t> report = std::move(device.inputReports.front());
    device.inputReports.pop_front();
    urb.done = std::min(urb.length, report.size());
    if (urb.done > 0) std::memcpy(urb.bytes(), report.data(), urb.done);
    finish(urb, 0);
    return true;
  }
  if (plug->bulkIn.count(urb.endpoint) != 0) return serveBulkIn(device, urb);
  if (plug->bulkOut.count(urb.endpoint) != 0) return serveBulkOut(plug->device, urb);
  finish(urb, -EPIPE);
  return true;
}

void Backend::serviceLocked(Client& client) {
  for (auto it = client.pending.begin(); it != client.pending.end();) {
    if (tryComplete(client, *it)) {
      client.completed.push_back(std::move(*it));
      it = client.pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Answers a control transfer the way the device's firmware would: standard
// descriptor requests and the HID report descriptor; other IN requests stall,
// OUT requests are accepted.
void answerControl(const Plug& plug, Urb& urb) {
  uint8_t* buffer = urb.bytes();
  if (buffer == nullptr || urb.length < kSetupSize) {
    urb.header()->status = -EPIPE;
    urb.header()->actual_length = 0;
    return;
  }
  const uint8_t requestType = buffer[0];
  const uint8_t request = buffer[1];
  const unsigned value = static_cast<unsigned>(buffer[2] | (buffer[3] << 8));
  const unsigned index = static_cast<unsigned>(buffer[4] | (buffer[5] << 8));
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<std::size_t>(buffer[6] | (buffer[7] << 8)), urb.length - kSetupSize);
  if ((requestType & kDirectionIn) == 0) {
    urb.header()->status = 0;
    urb.header()->actual_length = static_cast<int>(wanted);
    return;
  }
  const std::vector<uint8_t>* answer = nullptr;
  std::vector<uint8_t> scratch;
  const uint8_t type = static_cast<uint8_t>(value >> 8);
  const uint8_t descriptorIndex = static_cast<uint8_t>(value & 0xFF);
  const bool toInterface = (requestType & kRecipientMask) == kRecipientInterface;
  if (request == kRequestGetDescriptor && !toInterface) {
    if (type == kDescriptorDevice) {
      answer = &plug.deviceDescriptor;
    } else if (type == kDescriptorConfig && descriptorIndex == 0) {
      answer = &plug.configDescriptor;
    } else if (type == kDescriptorString && descriptorIndex == 0) {
      scratch = {4, kDescriptorString};
      putU16(scratch, kLanguageEnUs);
      answer = &scratch;
    } else if (type == kDescriptorString) {
      const auto it = plug.strings.find(descriptorIndex);
      if (it != plug.strings.end()) answer = &it->second;
    }
  } else if (request == kRequestGetDescriptor && toInterface && index == plug.hidInterface) {
    if (type == kDescriptorReport) answer = &plug.reportDescriptor;
    if (type == kDescriptorHid) answer = &plug.hidDescriptor;
  } else if (request == kRequestGetStatus) {
    scratch = {0, 0};
    answer = &scratch;
  } else if (request == kRequestGetConfiguration) {
    scratch = {kConfigurationValue};
    answer = &scratch;
  }
  if (answer == nullptr) {
    urb.header()->status = -EPIPE;
    urb.header()->actual_length = 0;
    return;
  }
  const std::size_t count = std::min(wanted, answer->size());
  std::memcpy(buffer + kSetupSize, answer->data(), count);
  urb.header()->status = 0;
  urb.header()->actual_length = static_cast<int>(count);
}

void Backend::submit(Client& client, UMockdevIoctlClient* ioctlClient, UMockdevIoctlData* arg) {
  DataRef urbData(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
  if (urbData.data == nullptr) {
    umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
    return;
  }
  const auto* header = reinterpret_cast<const usbdevfs_urb*>(urbData.data->data);
  Urb urb;
  urb.type = header->type;
  urb.endpoint = header->endpoint;
  urb.length = header->buffer_length > 0 ? static_cast<std::size_t>(header->buffer_length) : 0;
  if (urb.length > 0) {
    urb.buffer =
        DataRef(umockdev_ioctl_data_resolve(urbData.data, offsetof(usbdevfs_urb, buffer), urb.length, nullptr));
    if (urb.buffer.data == nullptr) {
      umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
      return;
    }
  }
  urb.urb = std::move(urbData);
  const Plug& plug = *client.plug;

  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    answerControl(plug, urb);
    client.completed.push_back(std::move(urb));
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
    return;
  }
  const bool known = urb.endpoint == plug.hidIn || urb.endpoint == plug.hidOut ||
                     plug.bulkIn.count(urb.endpoint) != 0 || plug.bulkOut.count(urb.endpoint) != 0;
  if (!known || urb.type == USBDEVFS_URB_TYPE_ISO) {
    umockdev_ioctl_client_complete(ioctlClient, -1, ENOENT);
    return;
  }
  if (urb.endpoint == plug.hidOut) {
    // The device takes one report per transfer; it acknowledges at once and
    // handles the report on its own time.
    Device& device = *plug.device;
    const std::size_t length = std::min<std::size_t>(urb.length, plug.reportSize);
    std::vector<uint8_t> report(urb.bytes(), urb.bytes() + length);
    // hidapi strips report id 0 before the transfer; the raw length the host
    // passed to hid_write was one byte more.
    const std::size_t rawLength = urb.length + 1;
    ++device.stats.hid_write_calls;
    device.stats.last_write_length = static_cast<uint32_t>(rawLength);
    if (device.failWrites != 0) {
      // An injected write fault: the endpoint stalls, so hid_write fails.
      if (device.failWrites > 0) --device.failWrites;
      finish(urb, -EPIPE);
      client.completed.push_back(std::move(urb));
      umockdev_ioctl_client_complete(ioctlClient, 0, 0);
      return;
    }
    DevicePtr target = plug.device;
    post([target, report = std::move(report), rawLength] {
      auto& reg = registry();
      std::unique_lock lock(reg.mutex);
      if (!target->present || target->outputHandler == nullptr) return;
      const auto handler = target->outputHandler;
      void* context = target->outputContext;
      reg.callUnlocked(lock, target->id,
                       [&] { handler(context, target->id, report.data(), report.size(), rawLength); });
    });
    urb.done = urb.length;
    finish(urb, 0);
    client.completed.push_back(std::move(urb));
  } else {
    client.pending.push_back(std::move(urb));
    serviceLocked(client);
  }
  umockdev_ioctl_client_complete(ioctlClient, 0, 0);
}

bool Backend::discard(Client& client, gulong address) {
  for (auto it = client.pending.begin(); it != client.pending.end(); ++it) {
    if (it->urb.data->client_addr != address) continue;
    finish(*it, -ENOENT);
    if (client.plug &&
        (client.plug->bulkIn.count(it->endpoint) != 0 || client.plug->bulkOut.count(it->endpoint) != 0)) {
      recordBulk(*client.plug->device, *it, -ENOENT);
    }
    client.completed.push_back(std::move(*it));
    client.pending.erase(it);
    return true;
  }
  return false;
}

gboolean Backend::handleIoctl(int devnum, UMockdevIoctlClient* ioctlClient) {
  const gulong request = umockdev_ioctl_client_get_request(ioctlClient);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
  auto& reg = registry();
  std::unique_lock lock(reg.mutex);
  Client& client = clientFor(ioctlClient, devnum);
  const bool connected = client.plug && !client.plug->gone;
  auto fail = [&](int error) { umockdev_ioctl_client_complete(ioctlClient, -1, error); };
  auto succeed = [&] { umockdev_ioctl_client_complete(ioctlClient, 0, 0); };

  switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      serviceLocked(client);
      if (client.completed.empty() && connected) {
        const auto deadline = std::chrono::steady_clock::now() + reapWait_;
        while (client.completed.empty() && reg.changed.wait_until(lock, deadline) != std::cv_status::timeout) {
          serviceLocked(client);
        }
        serviceLocked(client);
      }
      if (client.completed.empty()) {
        fail(connected ? EAGAIN : ENODEV);
        return TRUE;
      }
      Urb urb = std::move(client.completed.front());
      client.completed.pop_front();
      DataRef pointer(umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr));
      if (pointer.data == nullptr) {
        fail(EFAULT);
        return TRUE;
      }
      umockdev_ioctl_data_set_ptr(pointer.data, 0, urb.urb.data);
      succeed();
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      const gulong address =
          arg->data_len >= static_cast<gint>(sizeof(gulong)) ? *reinterpret_cast<const gulong*>(arg->data) : 0;
      if (discard(client, address)) {
        succeed();
      } else {
        fail(EINVAL);
      }
      return TRUE;
    }
    default:
      break;
  }

  if (!connected) {
    fail(ENODEV);
    return TRUE;
  }
  Plug& plug = *client.plug;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      DataRef caps(umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr));
      if (caps.data == nullptr) {
        fail(EFAULT);
        return TRUE;
      }
      const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                             USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(caps.data->data, &value, sizeof value);
      succeed();
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_RELEASEINTERFACE: {
      DataRef number(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr));
      if (number.data == nullptr) {
        fail(EFAULT);
        return TRUE;
      }
      unsigned int value = 0;
      std::memcpy(&value, number.data->data, sizeof value);
      const auto interfaceNumber = static_cast<uint8_t>(value);
      if (value > 0xFF || plug.interfaces.count(interfaceNumber) == 0) {
        fail(request == USBDEVFS_RELEASEINTERFACE ? EINVAL : ENOENT);
        return TRUE;
      }
      pruneLocked();
      const auto claim = plug.claims.find(interfaceNumber);
      if (request == USBDEVFS_RELEASEINTERFACE) {
        if (claim == plug.claims.end() || claim->second != ioctlClient) {
          fail(EINVAL);
          return TRUE;
        }
        releaseLocked(client, interfaceNumber);
        succeed();
        return TRUE;
      }
      // Another open file of the same device holds it. A holder that has
      // just closed its node may not be noticed yet (umockdev sees the close
      // on this very thread, later): ask again shortly before refusing, as
      // the kernel, which releases at close, would not refuse.
      if (claim != plug.claims.end() && claim->second != ioctlClient) {
        scheduleClaimRetry(ioctlClient, interfaceNumber);
        return TRUE;
      }
      completeClaimLocked(client, ioctlClient, interfaceNumber);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
      fail(ENODATA);  // no kernel driver is bound to any interface
      return TRUE;
    case USBDEVFS_IOCTL: {
      DataRef command(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr));
      if (command.data != nullptr && reinterpret_cast<const usbdevfs_ioctl*>(command.data->data)->ioctl_code ==
                                         static_cast<int>(USBDEVFS_DISCONNECT)) {
        fail(ENODATA);
      } else {
        succeed();
      }
      return TRUE;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
    case USBDEVFS_SETCONFIGURATION:
      succeed();
      return TRUE;
    case USBDEVFS_SUBMITURB:
      submit(client, ioctlClient, arg);
      return TRUE;
    default:
      fail(ENOTTY);
      return TRUE;
  }
}

Backend& backend() {
  // Never destroyed: umockdev's thread may call the handler until the
  // process is gone.
  static Backend* const instance = std::make_unique<Backend>().release();
  return *instance;
}

// Plays every device added through the vusb_ API from the moment the library
// is loaded.
[[maybe_unused]] const bool kObserving = [] {
  registry().observer = &backend();
  return true;
}();

}  // namespace

}  // namespace vusb::umockdev

extern "C" {

int vusb_umockdev_ready(void) { return vusb::umockdev::backend().ready() ? 1 : 0; }

}  // extern "C"
