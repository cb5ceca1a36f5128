// The libusb side of the virtual layer: contexts, device lists and
// references, descriptors, string descriptors, interfaces and faults.
#include <libusb.h>

#include <string>

#include "tests/cpp/sim/sim_test_support.h"

namespace vusb::test {
namespace {

// Gives each test its own libusb context and, after libusb_exit, checks that every context, device
// reference, list, handle and config descriptor the test took was released, so a test that leaks
// one fails in TearDown.
class LibusbTest : public VirtualUsbTest {
 protected:
  void SetUp() override {
    VirtualUsbTest::SetUp();
    // A failed init stops the test before it can use a null context.
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
  }
  void TearDown() override {
    // The context is ended first, as it is itself one of the counted objects checked below.
    libusb_exit(context);
    vusb_global_stats stats{};
    vusb_get_global_stats(&stats);
    // Every test releases what it took.
    EXPECT_EQ(stats.libusb_contexts, 0u);
    EXPECT_EQ(stats.libusb_devices, 0u);
    EXPECT_EQ(stats.libusb_device_lists, 0u);
    EXPECT_EQ(stats.libusb_handles, 0u);
    EXPECT_EQ(stats.libusb_config_descriptors, 0u);
    VirtualUsbTest::TearDown();
  }

  // The device list as vendor:product pairs.
  std::vector<std::pair<uint16_t, uint16_t>> listedIds() {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    // Reads each listed device's descriptor in list order; a negative count from a failed list
    // call skips the loop and returns no ids.
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor d{};
      EXPECT_EQ(libusb_get_device_descriptor(list[i], &d), LIBUSB_SUCCESS);
      ids.emplace_back(d.idVendor, d.idProduct);
    }
    // Only a successful call gave a list, which ends with a null entry after count devices;
    // freeing with 1 drops the list's references too.
    if (count >= 0) {
      EXPECT_EQ(list[count], nullptr);
      libusb_free_device_list(list, 1);
    }
    return ids;
  }

  // Opens the first listed device; the list is freed.
  libusb_device_handle* openFirst() {
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    // Opens only when at least one device is listed; handle stays null otherwise or if the open
    // fails, and the caller must close a non-null handle.
    if (libusb_get_device_list(context, &list) > 0) libusb_open(list[0], &handle);
    libusb_free_device_list(list, 1);
    return handle;
  }

  libusb_context* context = nullptr;
};

// The device with libusbVisible false is left out, and the others keep the order they were created
// in.
TEST_F(LibusbTest, ListsVisibleDevicesInInsertionOrder) {
  VirtualDevice a(spec("a", 0x1111, 0x0001));
  DeviceSpec hidden = spec("h", 0x2222, 0x0002);
  hidden.libusbVisible = false;
  VirtualDevice h(hidden);
  VirtualDevice b(spec("b", 0x3333, 0x0003));
  const std::vector<std::pair<uint16_t, uint16_t>> expected{{0x1111, 0x0001}, {0x3333, 0x0003}};
  EXPECT_EQ(listedIds(), expected);
}

TEST_F(LibusbTest, DeviceDescriptorReflectsTheDeviceDescription) {
  DeviceSpec s = spec("a", 0xABCD, 0x0102);
  s.releaseNumber = 0x0305;
  s.serialNumber = L"S1";
  VirtualDevice withSerial(s);
  VirtualDevice without(spec("b", 0xABCD, 0x0103));

  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(context, &list), 2);
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_SUCCESS);
  EXPECT_EQ(d.bDescriptorType, LIBUSB_DT_DEVICE);
  EXPECT_EQ(d.idVendor, 0xABCD);
  EXPECT_EQ(d.idProduct, 0x0102);
  // bcdDevice takes releaseNumber.
  EXPECT_EQ(d.bcdDevice, 0x0305);
  // A serial string index is set only when the device has a serial; without one it is 0.
  EXPECT_NE(d.iSerialNumber, 0);
  ASSERT_EQ(libusb_get_device_descriptor(list[1], &d), LIBUSB_SUCCESS);
  EXPECT_EQ(d.iSerialNumber, 0);
  libusb_free_device_list(list, 1);
}

TEST_F(LibusbTest, ReferencesKeepDevicesAliveAfterTheListIsFreed) {
  VirtualDevice a(spec("a"));
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(context, &list), 1);
  // The extra reference outlives the list freed with unref, so libusb_devices stays 1 and the
  // descriptor can still be read; the unref brings it to 0.
  libusb_device* kept = libusb_ref_device(list[0]);
  libusb_free_device_list(list, 1);

  vusb_global_stats stats{};
  vusb_get_global_stats(&stats);
  EXPECT_EQ(stats.libusb_devices, 1u);
  libusb_device_descriptor d{};
  EXPECT_EQ(libusb_get_device_descriptor(kept, &d), LIBUSB_SUCCESS);
  libusb_unref_device(kept);
  vusb_get_global_stats(&stats);
  EXPECT_EQ(stats.libusb_devices, 0u);
}

TEST_F(LibusbTest, FreeingTheListWithoutUnrefLeavesTheDevicesReferenced) {
  VirtualDevice a(spec("a"));
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(context, &list), 1);
  libusb_device* device = list[0];
  // With 0 the list goes but its references stay, so the device still counts and must be unreffed
  // here or TearDown fails.
  libusb_free_device_list(list, 0);
  vusb_global_stats stats{};
  vusb_get_global_stats(&stats);
  EXPECT_EQ(stats.libusb_devices, 1u);
  libusb_unref_device(device);
}

TEST_F(LibusbTest, EmptyListIsNullTerminated) {
  libusb_device** list = nullptr;
  // With no devices the call returns 0 but still gives an array holding only the null terminator,
  // which must be freed.
  ASSERT_EQ(libusb_get_device_list(context, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  libusb_free_device_list(list, 1);
}

TEST_F(LibusbTest, DefaultContextIsCounted) {
  // Two inits of the default context and one exit leave it counted as one context next to the
  // fixture's, 2 in all; the second exit ends it before TearDown checks for 0.
  ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
  ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
  libusb_exit(nullptr);
  vusb_global_stats stats{};
  vusb_get_global_stats(&stats);
  EXPECT_EQ(stats.libusb_contexts, 2u);  // ours and the default one
  libusb_exit(nullptr);
}

TEST_F(LibusbTest, StringDescriptorsInAscii) {
  DeviceSpec s = spec("a");
  s.serialNumber = L"SN\u00e9-42";
  s.manufacturer = L"Maker";
  VirtualDevice device(s);

  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(context, &list), 1);
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), LIBUSB_SUCCESS);
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(libusb_open(list[0], &handle), LIBUSB_SUCCESS);
  libusb_free_device_list(list, 1);

  unsigned char text[256] = {};
  // The non-ASCII character becomes '?', so the 6-character serial comes back as 6 bytes.
  ASSERT_EQ(libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, 255), 6);
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "SN?-42");  // non-ASCII becomes '?'
  ASSERT_EQ(libusb_get_string_descriptor_ascii(handle, d.iManufacturer, text, 255), 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "Maker");
  // A short buffer is cut and still terminated.
  ASSERT_EQ(libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, 3), 2);
  // The result is 2 characters: buffer size 3 less one byte for the terminator.
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "SN");
  // No product string: the device stalls the request.
  EXPECT_EQ(d.iProduct, 0);
  // Index 2 names no string on this device, so the request stalls with LIBUSB_ERROR_PIPE, while
  // index 0 is refused as an invalid parameter.
  EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 2, text, 255), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 0, text, 255), LIBUSB_ERROR_INVALID_PARAM);
  libusb_close(handle);
}

TEST_F(LibusbTest, ConfigDescriptorTreeFollowsTheDeclaredInterfaces) {
  DeviceSpec s = spec("a");
  // Each entry is interface number, alternate setting, class and endpoints; the two entries for
  // number 1 become one interface with two alternate settings, so four entries give three
  // interfaces.
  s.usbInterfaces = {
      {0, 0, kInterfaceClassHid, {{0x81, kTransferTypeInterrupt, 64}}},
      {1, 0, kInterfaceClassVendor, {}},
      {1, 1, kInterfaceClassVendor, {{0x82, kTransferTypeBulk, 512}, {0x02, kTransferTypeBulk, 512}}},
      {2, 0, 0x0A, {{0x03, kTransferTypeBulk, 64}}},
  };
  VirtualDevice device(s);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(context, &list), 1);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &config), LIBUSB_SUCCESS);
  // The config descriptor is freed on its own and stays readable after the list is freed.
  libusb_free_device_list(list, 1);
  ASSERT_NE(config, nullptr);

  ASSERT_EQ(config->bNumInterfaces, 3);
  const libusb_interface& hid = config->interface[0];
  ASSERT_EQ(hid.num_altsetting, 1);
  EXPECT_EQ(hid.altsetting[0].bInterfaceNumber, 0);
  EXPECT_EQ(hid.altsetting[0].bInterfaceClass, kInterfaceClassHid);
  ASSERT_EQ(hid.altsetting[0].bNumEndpoints, 1);
  EXPECT_EQ(hid.altsetting[0].endpoint[0].bEndpointAddress, 0x81);
  // The low two bits of bmAttributes hold the transfer type in a USB endpoint descriptor.
  EXPECT_EQ(hid.altsetting[0].endpoint[0].bmAttributes & 0x03, kTransferTypeInterrupt);

  const libusb_interface& vendor = config->interface[1];
  ASSERT_EQ(vendor.num_altsetting, 2);
  // Alternate setting 0 of interface 1 was declared with no endpoints.
  EXPECT_EQ(vendor.altsetting[0].bNumEndpoints, 0);
  EXPECT_EQ(vendor.altsetting[1].bInterfaceNumber, 1);
  EXPECT_EQ(vendor.altsetting[1].bAlternateSetting, 1);
  EXPECT_EQ(vendor.altsetting[1].bInterfaceClass, kInterfaceClassVendor);
  ASSERT_EQ(vendor.altsetting[1].bNumEndpoints, 2);
  EXPECT_EQ(vendor.altsetting[1].endpoint[0].bEndpointAddress, 0x82);
  EXPECT_EQ(vendor.altsetting[1].endpoint[0].wMaxPacketSize, 512);
  EXPECT_EQ(vendor.altsetting[1].endpoint[1].bEndpointAddress, 0x02);
  EXPECT_EQ(vendor.altsetting[1].endpoint[1].bmAttributes & 0x03, kTransferTypeBulk);

  EXPECT_EQ(config->interface[2].altsetting[0].bInterfaceClass, 0x0A);
  libusb_free_config_descriptor(config);
}

TEST_F(LibusbTest, ClaimingInterfaces) {
  DeviceSpec s = spec("a");
  s.usbInterfaces = hidAndVendorBulkInterfaces();
  VirtualDevice device(s);
  libusb_device_handle* first = openFirst();
  libusb_device_handle* second = openFirst();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(device.stats().libusb_open_handles, 2u);

  // A claim is exclusive across handles, so the second handle gets LIBUSB_ERROR_BUSY; an interface
  // number the device lacks gets LIBUSB_ERROR_NOT_FOUND.
  EXPECT_EQ(libusb_claim_interface(first, 1), LIBUSB_SUCCESS);
  EXPECT_EQ(libusb_claim_interface(second, 1), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(first, 5), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(device.stats().claimed_interfaces, 1u);
  EXPECT_EQ(libusb_release_interface(first, 1), LIBUSB_SUCCESS);
  // Releasing twice fails the second time, as nothing is claimed then.
  EXPECT_EQ(libusb_release_interface(first, 1), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_claim_interface(second, 1), LIBUSB_SUCCESS);
  // Closing a handle gives up what it claimed.
  libusb_close(second);
  EXPECT_EQ(device.stats().claimed_interfaces, 0u);
  EXPECT_EQ(libusb_claim_interface(first, 1), LIBUSB_SUCCESS);
  libusb_close(first);
  EXPECT_EQ(device.stats().libusb_open_handles, 0u);
}

TEST_F(LibusbTest, UnplugMakesHandleCallsFail) {
  DeviceSpec s = spec("a");
  s.usbInterfaces = hidAndVendorBulkInterfaces();
  s.serialNumber = L"X";
  VirtualDevice device(s);
  libusb_device_handle* handle = openFirst();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(libusb_claim_interface(handle, 1), LIBUSB_SUCCESS);
  // Unplugged while interface 1 is claimed; afterwards the string, claim and release calls all
  // report LIBUSB_ERROR_NO_DEVICE, yet the handle must still be closed.
  device.unplug();
  unsigned char text[16];
  EXPECT_EQ(libusb_get_string_descriptor_ascii(handle, 3, text, sizeof text), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(handle, 1), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_release_interface(handle, 1), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(handle);
  // The unplugged device no longer appears in the list.
  EXPECT_EQ(listedIds().size(), 0u);
}

// Each per-device fault makes exactly its call fail, with the given code.
TEST_F(LibusbTest, PerDeviceFaults) {
  DeviceSpec s = spec("a");
  s.usbInterfaces = hidAndVendorBulkInterfaces();
  s.serialNumber = L"X";
  VirtualDevice device(s);

  struct Case {
    vusb_libusb_fault fault;
    int error;
  };
  // One row per fault, each with a different error code, so a code returned by the wrong call
  // would show.
  const Case cases[] = {
      {VUSB_FAULT_LIBUSB_GET_DEVICE_DESCRIPTOR, LIBUSB_ERROR_IO},
      {VUSB_FAULT_LIBUSB_OPEN, LIBUSB_ERROR_ACCESS},
      {VUSB_FAULT_LIBUSB_GET_STRING_DESCRIPTOR, LIBUSB_ERROR_PIPE},
      {VUSB_FAULT_LIBUSB_GET_CONFIG_DESCRIPTOR, LIBUSB_ERROR_NOT_FOUND},
      {VUSB_FAULT_LIBUSB_CLAIM_INTERFACE, LIBUSB_ERROR_BUSY},
  };
  // Each pass sets one fault, runs every call, and checks that only the faulted call returns the
  // code while the others return 0, or 1 for the string, the length of serial X at index 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(vusb_set_libusb_fault(device.id(), c.fault, c.error), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    libusb_device_descriptor d{};
    const int descriptor = libusb_get_device_descriptor(list[0], &d);
    libusb_device_handle* handle = nullptr;
    const int open = libusb_open(list[0], &handle);
    unsigned char text[16];
    // When the open fault leaves handle null the string and claim calls are skipped, and their
    // results are not checked.
    const int string = handle ? libusb_get_string_descriptor_ascii(handle, 3, text, sizeof text) : 0;
    libusb_config_descriptor* config = nullptr;
    const int active = libusb_get_active_config_descriptor(list[0], &config);
    const int claim = handle ? libusb_claim_interface(handle, 1) : 0;
    // config and handle may still be null after their faults, and are freed and closed all the
    // same.
    libusb_free_config_descriptor(config);
    libusb_close(handle);
    libusb_free_device_list(list, 1);

    EXPECT_EQ(descriptor, c.fault == VUSB_FAULT_LIBUSB_GET_DEVICE_DESCRIPTOR ? c.error : 0);
    EXPECT_EQ(open, c.fault == VUSB_FAULT_LIBUSB_OPEN ? c.error : 0);
    if (c.fault != VUSB_FAULT_LIBUSB_OPEN) {
      EXPECT_EQ(string, c.fault == VUSB_FAULT_LIBUSB_GET_STRING_DESCRIPTOR ? c.error : 1);
      EXPECT_EQ(claim, c.fault == VUSB_FAULT_LIBUSB_CLAIM_INTERFACE ? c.error : 0);
    }
    EXPECT_EQ(active, c.fault == VUSB_FAULT_LIBUSB_GET_CONFIG_DESCRIPTOR ? c.error : 0);
    // Clearing the fault at the end of each pass keeps one row from affecting the next.
    ASSERT_EQ(vusb_set_libusb_fault(device.id(), c.fault, 0), 0);
  }
}

TEST_F(LibusbTest, GlobalFaults) {
  VirtualDevice device(spec("a"));
  // Global faults use device id 0; the init fault makes libusb_init fail with the given code until
  // cleared.
  ASSERT_EQ(vusb_set_libusb_fault(0, VUSB_FAULT_LIBUSB_INIT, LIBUSB_ERROR_NO_MEM), 0);
  libusb_context* other = nullptr;
  EXPECT_EQ(libusb_init(&other), LIBUSB_ERROR_NO_MEM);
  vusb_set_libusb_fault(0, VUSB_FAULT_LIBUSB_INIT, 0);

  ASSERT_EQ(vusb_set_libusb_fault(0, VUSB_FAULT_LIBUSB_GET_DEVICE_LIST, LIBUSB_ERROR_IO), 0);
  libusb_device** list = nullptr;
  EXPECT_EQ(libusb_get_device_list(context, &list), LIBUSB_ERROR_IO);
  // vusb_reset clears the device-list fault, so a later init succeeds and listing works again,
  // returning no devices even though device is still in scope.
  vusb_reset();  // also clears global faults
  EXPECT_EQ(libusb_init(&other), LIBUSB_SUCCESS);
  libusb_exit(other);
  EXPECT_EQ(listedIds().size(), 0u);
}

TEST_F(LibusbTest, ErrorNames) {
  // Each known code maps to its own name; a code outside the set, negative or positive, gives
  // **UNKNOWN**.
  const std::pair<int, const char*> cases[] = {
      {LIBUSB_SUCCESS, "LIBUSB_SUCCESS"},
      {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO"},
      {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM"},
      {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS"},
      {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE"},
      {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND"},
      {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY"},
      {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT"},
      {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW"},
      {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE"},
      {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED"},
      {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM"},
      {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED"},
      {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER"},
      {-13, "**UNKNOWN**"},
      {42, "**UNKNOWN**"},
  };
  for (const auto& [code, name] : cases) EXPECT_STREQ(libusb_error_name(code), name) << code;
}

}  // namespace
}  // namespace vusb::test
