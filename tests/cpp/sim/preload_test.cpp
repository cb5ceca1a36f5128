// Proof that libvirtual_usb.so, preloaded in front of the system's
// libhidapi-libusb and libusb-1.0, takes their place. This binary links the
// real libraries and reaches the control API only through dlsym, so it runs
// as any production binary would under LD_PRELOAD.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hidapi.h>
#include <libusb.h>

#include <cstring>
#include <string>
#include <vector>

// For the types only; every vusb_ function is looked up at run time.
#include "sim/usb/virtual_usb.h"

namespace {

// Looks the name up in the process's global symbol scope with RTLD_DEFAULT, so the call succeeds
// only when some loaded object exports it, here the preloaded library; otherwise dlsym returns
// null and so does this.
template <typename Fn>
Fn* lookup(const char* name) {
  return reinterpret_cast<Fn*>(dlsym(RTLD_DEFAULT, name));
}

// The control API as found in the running process.
struct ControlApi {
  // Each pointer is resolved when a ControlApi is built and stays null when its symbol is absent;
  // a bare dlsym result is used so that the binary never links against these symbols itself.
  decltype(&vusb_device_spec_init) specInit = lookup<decltype(vusb_device_spec_init)>("vusb_device_spec_init");
  decltype(&vusb_add_device) addDevice = lookup<decltype(vusb_add_device)>("vusb_add_device");
  decltype(&vusb_reset) reset = lookup<decltype(vusb_reset)>("vusb_reset");
  decltype(&vusb_set_output_handler) setOutputHandler =
      lookup<decltype(vusb_set_output_handler)>("vusb_set_output_handler");
  decltype(&vusb_queue_input_report) queueInputReport =
      lookup<decltype(vusb_queue_input_report)>("vusb_queue_input_report");
  decltype(&vusb_add_interface) addInterface = lookup<decltype(vusb_add_interface)>("vusb_add_interface");
  decltype(&vusb_add_endpoint) addEndpoint = lookup<decltype(vusb_add_endpoint)>("vusb_add_endpoint");
  decltype(&vusb_bulk_in_queue) bulkInQueue = lookup<decltype(vusb_bulk_in_queue)>("vusb_bulk_in_queue");
  decltype(&vusb_bulk_out_data) bulkOutData = lookup<decltype(vusb_bulk_out_data)>("vusb_bulk_out_data");
  decltype(&vusb_get_device_stats) deviceStats = lookup<decltype(vusb_get_device_stats)>("vusb_get_device_stats");

  // True only when all ten lookups succeeded; SetUp skips the test otherwise, and TearDown checks
  // it again before it calls reset.
  bool complete() const {
    return specInit && addDevice && reset && setOutputHandler && queueInputReport && addInterface && addEndpoint &&
           bulkInQueue && bulkOutData && deviceStats;
  }
};

constexpr uint16_t kVendorId = 0x7A11;
constexpr uint16_t kProductId = 0x0B0B;
constexpr const char* kPath = "virtual-preload-0";

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!api.complete()) {
      GTEST_SKIP() << "the virtual USB control API is not in this process: run with "
                      "LD_PRELOAD=<path>/libvirtual_usb.so (ctest sets it)";
    }
    // Clearing the registry first makes the device added below the only one, which the libusb test
    // relies on when it asserts a device count of 1.
    api.reset();
    vusb_device_spec spec;
    // specInit fills the defaults first; only the fields set below are changed, so the report size
    // the HID test reads (64 bytes) comes from those defaults.
    api.specInit(&spec);
    spec.vendor_id = kVendorId;
    spec.product_id = kProductId;
    spec.path = kPath;
    spec.serial_number = L"PRELOAD-1";
    // addDevice hands back the new device's id; 0 is treated as failure, and every later call
    // names the device by this id.
    device = api.addDevice(&spec);
    ASSERT_NE(device, 0u);
  }
  void TearDown() override {
    // A skipped test never had its pointers filled, so calling reset without this check would call
    // through a null pointer.
    if (api.complete()) api.reset();
  }

  ControlApi api;
  vusb_device_id device = 0;
};

// The device echoes every output report as an input report.
void echo(void* context, vusb_device_id device, const uint8_t* report, size_t length, size_t) {
  // context is the ControlApi that was passed to setOutputHandler; the report goes straight back
  // to the device that sent it, and the last argument is ignored.
  static_cast<const ControlApi*>(context)->queueInputReport(device, report, length);
}

TEST_F(PreloadTest, HidapiCallsReachTheVirtualDevice) {
  ASSERT_EQ(hid_init(), 0);
  hid_device_info* list = hid_enumerate(kVendorId, kProductId);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->path, kPath);
  ASSERT_NE(list->serial_number, nullptr);
  EXPECT_EQ(std::wcscmp(list->serial_number, L"PRELOAD-1"), 0);
  EXPECT_EQ(list->next, nullptr);
  hid_free_enumeration(list);

  // The handler is installed before the write so that hid_write triggers echo and the reply is
  // already queued when the read runs.
  ASSERT_EQ(api.setOutputHandler(device, &echo, &api), 0);
  hid_device* handle = hid_open_path(kPath);
  ASSERT_NE(handle, nullptr);
  // hid_write takes report id 0 in byte 0 followed by 64 report bytes, and its count includes that
  // id byte, hence 65; the read returns the 64 bytes without it, so raw[1] comes back as
  // report[0].
  std::vector<uint8_t> raw(65, 0);
  raw[1] = 0x3C;
  raw[2] = 0x5A;
  EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), 65);
  std::vector<uint8_t> report(64, 0);
  ASSERT_EQ(hid_read_timeout(handle, report.data(), report.size(), 1000), 64);
  EXPECT_EQ(report[0], 0x3C);
  EXPECT_EQ(report[1], 0x5A);

  // Stats are kept per device, so one open and one write of this test show up as exactly one call
  // each.
  vusb_device_stats stats{};
  ASSERT_EQ(api.deviceStats(device, &stats), 0);
  EXPECT_EQ(stats.hid_write_calls, 1u);
  EXPECT_EQ(stats.hid_open_calls, 1u);
  hid_close(handle);
  hid_exit();
}

TEST_F(PreloadTest, LibusbBulkTransfersReachTheVirtualDevice) {
  ASSERT_EQ(api.addInterface(device, 1, 0, 0xFF), 0);
  // 0x81 has the direction bit set (IN) and 0x01 does not (OUT); both are bulk endpoints with
  // 512-byte packets on vendor-class interface 1.
  ASSERT_EQ(api.addEndpoint(device, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 512), 0);
  ASSERT_EQ(api.addEndpoint(device, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 512), 0);

  libusb_context* context = nullptr;
  ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
  libusb_device** list = nullptr;
  // SetUp reset the registry before adding one device, so exactly one entry is expected.
  const ssize_t count = libusb_get_device_list(context, &list);
  ASSERT_EQ(count, 1);
  libusb_device_descriptor descriptor{};
  ASSERT_EQ(libusb_get_device_descriptor(list[0], &descriptor), LIBUSB_SUCCESS);
  EXPECT_EQ(descriptor.idVendor, kVendorId);
  EXPECT_EQ(descriptor.idProduct, kProductId);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(list[0], &handle), LIBUSB_SUCCESS);
  // Freeing the list with unref 1 is allowed here because libusb_open took its own reference to
  // the device for the handle.
  libusb_free_device_list(list, 1);
  // The interface that owns endpoints 0x01 and 0x81 is claimed before any transfer on them.
  ASSERT_EQ(libusb_claim_interface(handle, 1), LIBUSB_SUCCESS);

  std::vector<uint8_t> out{1, 2, 3, 4, 5};
  int transferred = 0;
  EXPECT_EQ(libusb_bulk_transfer(handle, 0x01, out.data(), static_cast<int>(out.size()), &transferred, 100),
            LIBUSB_SUCCESS);
  EXPECT_EQ(transferred, 5);
  std::vector<uint8_t> sink(16, 0);
  // bulkOutData drains what the host wrote to the OUT endpoint into sink and returns the count, so
  // 5 of the 16 bytes are filled.
  ASSERT_EQ(api.bulkOutData(device, sink.data(), sink.size()), 5u);
  EXPECT_EQ(std::vector<uint8_t>(sink.begin(), sink.begin() + 5), out);

  const std::vector<uint8_t> in{9, 8, 7};
  ASSERT_EQ(api.bulkInQueue(device, in.data(), in.size()), 0);
  std::vector<uint8_t> received(512, 0);
  // The buffer allows 512 bytes but only the 3 queued bytes arrive, so the transfer ends short
  // with 3 transferred rather than waiting for the timeout.
  EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, received.data(), 512, &transferred, 100), LIBUSB_SUCCESS);
  ASSERT_EQ(transferred, 3);
  EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 3), in);
  // Checks that libusb_error_name still gives the standard name while the preload is in place.
  EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");

  // The interface, handle and context are released in the reverse order of acquisition.
  libusb_release_interface(handle, 1);
  libusb_close(handle);
  libusb_exit(context);
}

}  // namespace
