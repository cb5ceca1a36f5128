// The usbdevfs player of libvirtual_usb_umockdev.so, driven through the
// system's real libusb-1.0: enumeration and descriptors, the HID pipes, bulk
// transfers on a second context, exclusive claims and unplugging while a
// transfer waits. Runs under umockdev-wrapper (the ctest entry adds it).
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "sim/umockdev/virtual_usb_umockdev.h"

namespace {

// open() picks out the virtual device by this vendor and product pair, which SetUp also writes
// into the spec; if they differ, open() returns null.
constexpr uint16_t kVendorId = 0x1209;
constexpr uint16_t kProductId = 0x0001;
// The HID endpoints report this as wMaxPacketSize, and an input read always comes back at this
// length, zero-padded.
constexpr uint32_t kReportSize = 64;
// Bit 7 marks the direction (0x81 is IN, endpoint 1; 0x02 is OUT, endpoint 2). SetUp registers
// both on interface 1.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
// The HID interface comes first in the configuration, as the descriptor test checks. SetUp adds
// the bulk interface as number 1.
constexpr int kHidInterface = 0;
constexpr int kBulkInterface = 1;
// Bounds every blocking transfer and OutputSink::waitFor, so a lost report fails the test instead
// of hanging it.
constexpr unsigned kWaitMs = 2000;

using Bytes = std::vector<uint8_t>;

// Collects output reports, which arrive on the library's delivery thread.
struct OutputSink {
  // Guards reports. The handler thread appends to it while the test thread reads it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Bytes> reports;

  // The context is the OutputSink passed to vusb_set_output_handler. The report is copied into an
  // owned vector under the lock, and every waiter is woken to recheck its count.
  static void onReport(void* context, vusb_device_id, const uint8_t* report, size_t length, size_t) {
    auto* sink = static_cast<OutputSink*>(context);
    std::lock_guard lock(sink->mutex);
    sink->reports.emplace_back(report, report + length);
    sink->arrived.notify_all();
  }

  // The predicate form also counts reports that arrived before the wait began. It returns true
  // once at least count reports are stored, or false after kWaitMs.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return reports.size() >= count; });
  }
};

class UmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside umockdev-wrapper the test is skipped, not failed. vusb_reset clears any device an
    // earlier test left.
    if (vusb_umockdev_ready() == 0) GTEST_SKIP() << "needs umockdev-wrapper";
    vusb_reset();
    // The spec is initialised to defaults before the fields are set. The serial number is read
    // back through libusb in the descriptor test.
    vusb_device_spec spec;
    vusb_device_spec_init(&spec);
    spec.vendor_id = kVendorId;
    spec.product_id = kProductId;
    spec.path = "unused";
    spec.serial_number = L"SN-7";
    spec.product = L"Trevet";
    spec.report_size = kReportSize;
    // A zero id means the device was not added. Every later vusb_ call needs this id.
    device = vusb_add_device(&spec);
    ASSERT_NE(device, 0u);
    // Only the vendor-class (0xFF) interface is added here, and the HID interface 0 comes with the
    // device. Attribute 0x02 selects the bulk transfer type, with 512-byte packets.
    ASSERT_EQ(vusb_add_interface(device, kBulkInterface, 0, 0xFF), 0);
    ASSERT_EQ(vusb_add_endpoint(device, kBulkIn, 0x02, 512), 0);
    ASSERT_EQ(vusb_add_endpoint(device, kBulkOut, 0x02, 512), 0);
    // Two contexts let two handles on the same device act like separate processes. The claim tests
    // rely on this.
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_init(&secondContext), LIBUSB_SUCCESS);
  }

  void TearDown() override {
    // Handles are closed before their contexts exit. The reset then drops the device.
    for (libusb_device_handle* handle : handles) libusb_close(handle);
    if (secondContext != nullptr) libusb_exit(secondContext);
    if (context != nullptr) libusb_exit(context);
    vusb_reset();
  }

  // Opens the adapter on a context; null when it is not listed.
  libusb_device_handle* open(libusb_context* on) {
    // The loop stops at the first match. A negative count from a failed enumeration skips the
    // loop, so the method returns null.
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(on, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == kVendorId &&
          descriptor.idProduct == kProductId && libusb_open(list[i], &handle) == 0) {
        // The handle is kept in handles so that TearDown closes it.
        handles.push_back(handle);
      }
    }
    // This unreferences the listed devices. The opened handle still holds a reference to its own
    // device.
    libusb_free_device_list(list, 1);
    return handle;
  }

  // The HID interface's interrupt endpoints (IN, OUT).
  std::pair<uint8_t, uint8_t> hidEndpoints(libusb_device_handle* handle) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. Only
    // altsetting 0 of each HID-class interface is scanned, and the direction bit sorts each
    // address into IN or OUT; {0, 0} means none was found.
    libusb_config_descriptor* config = nullptr;
    EXPECT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle), &config), 0);
    std::pair<uint8_t, uint8_t> found{0, 0};
    for (int i = 0; config != nullptr && i < config->bNumInterfaces; ++i) {
      const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
      if (setting.bInterfaceClass != LIBUSB_CLASS_HID) continue;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const uint8_t address = setting.endpoint[e].bEndpointAddress;
        (address & LIBUSB_ENDPOINT_IN ? found.first : found.second) = address;
      }
    }
    libusb_free_config_descriptor(config);
    return found;
  }

  vusb_device_id device = 0;
  libusb_context* context = nullptr;
  libusb_context* secondContext = nullptr;
  std::vector<libusb_device_handle*> handles;
};

TEST_F(UmockdevTest, ListsTheDescribedInterfacesAndStrings) {
  libusb_device_handle* handle = open(context);
  ASSERT_NE(handle, nullptr);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle), &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  const libusb_interface_descriptor& hid = config->interface[0].altsetting[0];
  EXPECT_EQ(hid.bInterfaceClass, LIBUSB_CLASS_HID);
  ASSERT_EQ(hid.bNumEndpoints, 2);
  EXPECT_EQ(hid.endpoint[0].wMaxPacketSize, kReportSize);
  EXPECT_EQ(hid.endpoint[0].bmAttributes & 0x03, LIBUSB_TRANSFER_TYPE_INTERRUPT);
  const libusb_interface_descriptor& vendor = config->interface[1].altsetting[0];
  EXPECT_EQ(vendor.bInterfaceClass, 0xFF);
  ASSERT_EQ(vendor.bNumEndpoints, 2);
  EXPECT_EQ(vendor.endpoint[0].bEndpointAddress, kBulkIn);
  EXPECT_EQ(vendor.endpoint[1].bEndpointAddress, kBulkOut);
  libusb_free_config_descriptor(config);

  libusb_device_descriptor descriptor{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle), &descriptor), 0);
  unsigned char text[64] = {};
  ASSERT_GT(libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "SN-7");
  char path[32] = {};
  ASSERT_GT(vusb_device_path(device, path, sizeof path), 0u);
  // The path is the sysfs interface name: bus 1, the device's port, configuration 1, interface 0.
  // For example, port 3 gives "1-3:1.0".
  EXPECT_EQ(std::string(path), "1-" + std::to_string(libusb_get_port_number(libusb_get_device(handle))) + ":1.0");
}

TEST_F(UmockdevTest, OutputReportsReachTheDeviceAndInputReportsTheHost) {
  OutputSink sink;
  // The handler is registered before the host writes, so the first output report is not missed.
  ASSERT_EQ(vusb_set_output_handler(device, &OutputSink::onReport, &sink), 0);
  libusb_device_handle* handle = open(context);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(libusb_claim_interface(handle, kHidInterface), 0);
  const auto [in, out] = hidEndpoints(handle);

  Bytes report(kReportSize);
  // The report holds bytes 1 to 64, so a dropped or shifted byte shows in the comparison.
  std::iota(report.begin(), report.end(), uint8_t{1});
  int transferred = 0;
  ASSERT_EQ(
      libusb_interrupt_transfer(handle, out, report.data(), static_cast<int>(report.size()), &transferred, kWaitMs), 0);
  EXPECT_EQ(transferred, static_cast<int>(kReportSize));
  // The report reaches the sink on the library's thread, after the transfer has already returned.
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_EQ(sink.reports[0], report);

  const Bytes answer = {0x03, 0x00, 0xAA};
  ASSERT_EQ(vusb_queue_input_report(device, answer.data(), answer.size()), 0);
  Bytes received(kReportSize);
  ASSERT_EQ(
      libusb_interrupt_transfer(handle, in, received.data(), static_cast<int>(received.size()), &transferred, kWaitMs),
      0);
  ASSERT_EQ(transferred, static_cast<int>(kReportSize));  // zero-filled to the report size
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 3), answer);
  // The handler is cleared with the same function and context pair it was registered with.
  EXPECT_EQ(vusb_clear_output_handler(device, &OutputSink::onReport, &sink), 0);
}

TEST_F(UmockdevTest, BulkRoundTripOnASecondContextBesideTheHidHandle) {
  libusb_device_handle* hid = open(context);
  libusb_device_handle* bulk = open(secondContext);
  ASSERT_TRUE(hid != nullptr && bulk != nullptr);
  ASSERT_EQ(libusb_claim_interface(hid, kHidInterface), 0);
  ASSERT_EQ(libusb_claim_interface(bulk, kBulkInterface), 0);

  Bytes data(4096);
  // The bytes wrap 0 to 255 sixteen times over 4096.
  std::iota(data.begin(), data.end(), uint8_t{0});
  int transferred = 0;
  ASSERT_EQ(libusb_bulk_transfer(bulk, kBulkOut, data.data(), static_cast<int>(data.size()), &transferred, kWaitMs), 0);
  EXPECT_EQ(transferred, 4096);
  Bytes sink(data.size());
  // vusb_bulk_out_data returns how many bytes it copied, which here is all 4096 the host sent.
  EXPECT_EQ(vusb_bulk_out_data(device, sink.data(), sink.size()), data.size());
  EXPECT_EQ(sink, data);

  // The same bytes are queued on the IN side and must come back unchanged through one 4096-byte
  // read.
  ASSERT_EQ(vusb_bulk_in_queue(device, data.data(), data.size()), 0);
  Bytes received(data.size());
  ASSERT_EQ(
      libusb_bulk_transfer(bulk, kBulkIn, received.data(), static_cast<int>(received.size()), &transferred, kWaitMs),
      0);
  EXPECT_EQ(transferred, 4096);
  EXPECT_EQ(received, data);
}

// Scripted bulk steps as libusb reports them: (step, expected result, expected bytes).
struct BulkInCase {
  const char* name;
  void (*script)(vusb_device_id);
  // The libusb return code the transfer must end with.
  int result;
  // The byte count libusb must report. The test starts it at -1, so an expected 0 proves it was
  // written.
  int transferred;
};

// Inheriting the fixture gives every case the same device, contexts and cleanup.
class UmockdevBulkInTest : public UmockdevTest, public ::testing::WithParamInterface<BulkInCase> {};

TEST_P(UmockdevBulkInTest, EndsAsScripted) {
  libusb_device_handle* bulk = open(secondContext);
  ASSERT_NE(bulk, nullptr);
  ASSERT_EQ(libusb_claim_interface(bulk, kBulkInterface), 0);
  // The script runs before the read, so queued data or errors are in place when it starts. The 100
  // ms timeout keeps the timeout cases short.
  GetParam().script(device);
  Bytes received(64);
  int transferred = -1;
  EXPECT_EQ(libusb_bulk_transfer(bulk, kBulkIn, received.data(), static_cast<int>(received.size()), &transferred, 100),
            GetParam().result);
  EXPECT_EQ(transferred, GetParam().transferred);
}

// Ten bytes against a 64-byte buffer produce a short read of 10.
const uint8_t kTen[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

INSTANTIATE_TEST_SUITE_P(
    Steps, UmockdevBulkInTest,
    ::testing::Values(BulkInCase{"nothing_queued_times_out", [](vusb_device_id) {}, LIBUSB_ERROR_TIMEOUT, 0},
                      BulkInCase{"short_chunk_is_a_short_read",
                                 [](vusb_device_id d) { vusb_bulk_in_queue(d, kTen, sizeof kTen); }, 0, 10},
                      BulkInCase{"stall_is_a_pipe_error",
                                 [](vusb_device_id d) { vusb_bulk_in_error(d, LIBUSB_ERROR_PIPE); }, LIBUSB_ERROR_PIPE,
                                 0},
                      BulkInCase{"timeout_after_some_bytes_keeps_them",
                                 [](vusb_device_id d) {
                                   // After 4 bytes the read ends in a timeout, and libusb still
                                   // reports those 4 bytes as transferred.
                                   vusb_bulk_in_timeout_after(d, 4);
                                   vusb_bulk_in_queue(d, kTen, sizeof kTen);
                                 },
                                 LIBUSB_ERROR_TIMEOUT, 4}),
    [](const ::testing::TestParamInfo<BulkInCase>& param) { return std::string(param.param.name); });

// Claims are per interface. A busy HID claim does not block the bulk interface on the same second
// handle.
TEST_F(UmockdevTest, AnInterfaceIsClaimedByOneHandleAtATime) {
  libusb_device_handle* first = open(context);
  libusb_device_handle* second = open(secondContext);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  ASSERT_EQ(libusb_claim_interface(first, kHidInterface), 0);
  EXPECT_EQ(libusb_claim_interface(second, kHidInterface), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(second, kBulkInterface), 0);
  // Closing the first node releases its claim, as the kernel does.
  libusb_close(first);
  // The handle is removed so TearDown does not close it a second time.
  std::erase(handles, first);
  EXPECT_EQ(libusb_claim_interface(second, kHidInterface), 0);
}

TEST_F(UmockdevTest, UnplugEndsAWaitingBulkReadAndTheDeviceLeavesTheList) {
  libusb_device_handle* bulk = open(secondContext);
  ASSERT_NE(bulk, nullptr);
  ASSERT_EQ(libusb_claim_interface(bulk, kBulkInterface), 0);
  auto waiting = std::async(std::launch::async, [bulk] {
    Bytes received(64);
    int transferred = 0;
    return libusb_bulk_transfer(bulk, kBulkIn, received.data(), static_cast<int>(received.size()), &transferred,
                                0);  // no timeout: only the unplug can end it
  });
  // The pause lets the read start waiting, so the unplug lands during a wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(vusb_remove_device(device), 0);
  // The read must end within kWaitMs of the removal.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), LIBUSB_ERROR_NO_DEVICE);
  // After removal, enumeration no longer finds the device.
  EXPECT_EQ(open(context), nullptr);
  int transferred = 0;
  uint8_t byte = 0;
  // The handle that is still open fails every later transfer with LIBUSB_ERROR_NO_DEVICE,
  // including on the OUT endpoint.
  EXPECT_EQ(libusb_bulk_transfer(bulk, kBulkOut, &byte, 1, &transferred, 100), LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace
