// The umockdev side: the testbed and the ioctl handler type of the nodes,
// plugging and unplugging the sysfs entries, the delivery thread, and the
// Backend that the vusb_ registry reports its devices to.
#include <dlfcn.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>

#include "sim/umockdev/backend.h"
#include "sim/umockdev/usb_descriptors.h"
#include "sim/umockdev/virtual_usb_umockdev.h"

namespace vusb::umockdev {

namespace {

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

}  // namespace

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

Backend& backend() {
  // Never destroyed: umockdev's thread may call the handler until the
  // process is gone.
  static Backend* const instance = std::make_unique<Backend>().release();
  return *instance;
}

namespace {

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
