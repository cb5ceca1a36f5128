/*
 * Tests BulkTransport, the libusb bulk channel, against virtual USB devices that the fixture
 * plugs. Open looks through devices with the given vendor and product id, optionally filtered by
 * exact serial. It takes the first device it can claim that has a vendor-class interface setting
 * with both a bulk IN and a bulk OUT endpoint, then drains stale input. Every failed open leaves a
 * lastError text and releases every libusb resource. The transfer tests read the per-transfer
 * records of the virtual device: a write resends the rest after a short or timed-out transfer, and
 * a read asks for whole packets, then the remainder, then drains. The threaded suite unplugs the
 * device during a blocked read.
 */
#include "link/bulk_transport.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/link/virtual_usb_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// Short enough that tests expecting a timeout end quickly.
constexpr std::uint32_t kShortTimeoutMs = 20;
// Long enough never to expire in a passing test.
constexpr std::uint32_t kGenerousTimeoutMs = 5000;

// Consecutive byte values starting at seed and wrapping after 255. pattern(3) is {1, 2, 3}, and
// pattern(1100, 101) goes on where pattern(100) stops.
ByteBuffer pattern(std::size_t length, std::uint8_t seed = 1) {
  ByteBuffer bytes(length);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

// Sizes the sink with a null call, then copies it. Unlike VirtualDevice::bulkOutData it does not
// retry, which is enough once the write under test has returned.
ByteBuffer outSink(vusb_device_id device) {
  ByteBuffer sink(vusb_bulk_out_data(device, nullptr, 0));
  vusb_bulk_out_data(device, sink.data(), sink.size());
  return sink;
}

class BulkTransportOpen : public VirtualUsbTest {
 protected:
  BulkTransport bulk;
};

// One vendor interface with 512-byte packets: open must report that size, leave lastError empty
// and claim exactly one interface.
TEST_F(BulkTransportOpen, ClaimsTheVendorInterface) {
  const vusb_device_id device = plugDevice({});
  addVendorBulkInterface(device, 1, 512);
  ASSERT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  EXPECT_TRUE(bulk.isOpen());
  EXPECT_EQ(bulk.lastError(), "");
  EXPECT_EQ(bulk.maxPacketSize(), 512);
  EXPECT_EQ(statsOf(device).claimed_interfaces, 1u);
}

// 100 stale bytes are waiting before open. Open must drain them, and every transfer it made must
// be a drain read on IN endpoint 0x81 with the drain timeout.
TEST_F(BulkTransportOpen, DrainsStaleDataAfterOpening) {
  const vusb_device_id device = plugDevice({});
  addVendorBulkInterface(device);
  const ByteBuffer stale = pattern(100);
  vusb_bulk_in_queue(device, stale.data(), stale.size());
  ASSERT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  EXPECT_EQ(statsOf(device).bulk_in_pending, 0u);
  for (const auto& record : bulkTransfers(device)) {
    EXPECT_EQ(record.endpoint, 0x81);
    EXPECT_EQ(record.timeout_ms, BulkTransport::kDrainTransferTimeoutMs);
  }
}

// How the device's configuration is laid out, and what open makes of it.
struct InterfaceLayoutCase {
  std::string name;
  std::function<void(vusb_device_id)> describe;
  // Whether open succeeds; the endpoint and packet-size fields are checked only when it does.
  bool opens;
  std::uint8_t inEndpoint;
  std::uint8_t outEndpoint;
  std::uint16_t maxPacketSize;
};

class BulkInterfaceSearch : public VirtualUsbTest, public ::testing::WithParamInterface<InterfaceLayoutCase> {};

// After open comes one write and one read; the first two records from before show which OUT and IN
// endpoints open picked.
TEST_P(BulkInterfaceSearch, FindsTheFirstUsableVendorSetting) {
  const InterfaceLayoutCase& c = GetParam();
  const vusb_device_id device = plugDevice({});
  c.describe(device);
  BulkTransport bulk;
  ASSERT_EQ(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""), c.opens);
  if (!c.opens) {
    EXPECT_EQ(bulk.lastError(), "no vendor bulk interface found");
    // A failed search leaves no libusb handle open on the device.
    EXPECT_EQ(statsOf(device).libusb_open_handles, 0u);
    return;
  }
  EXPECT_EQ(bulk.maxPacketSize(), c.maxPacketSize);
  vusb_bulk_out_clear(device);
  const ByteBuffer data = pattern(3);
  const std::size_t before = vusb_bulk_transfer_count(device);
  ASSERT_TRUE(bulk.writePayload(data.data(), data.size(), kGenerousTimeoutMs));
  ByteBuffer back(3);
  // Queued before the read, so the read completes at once.
  vusb_bulk_in_queue(device, data.data(), data.size());
  ASSERT_TRUE(bulk.readPayload(back.data(), back.size(), kGenerousTimeoutMs));
  const auto records = bulkTransfers(device);
  // At least two, because drain reads follow the read.
  ASSERT_GE(records.size(), before + 2);
  EXPECT_EQ(records[before].endpoint, c.outEndpoint);
  EXPECT_EQ(records[before + 1].endpoint, c.inEndpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BulkInterfaceSearch,
    ::testing::Values(InterfaceLayoutCase{"HidInterfaceOnly",
                                          [](vusb_device_id d) {
                                            // Only a HID-class interface with interrupt endpoints.
                                            vusb_add_interface(d, 0, 0, 0x03);
                                            vusb_add_endpoint(d, 0x81, 0x03, 64);
                                            vusb_add_endpoint(d, 0x01, 0x03, 64);
                                          },
                                          false, 0, 0, 0},
                      InterfaceLayoutCase{"NoInterfacesAtAll", [](vusb_device_id) {}, false, 0, 0, 0},
                      InterfaceLayoutCase{"VendorInterfaceWithoutOut",
                                          [](vusb_device_id d) {
                                            // A vendor setting with a bulk IN endpoint but no OUT
                                            // endpoint.
                                            vusb_add_interface(d, 0, 0, 0xFF);
                                            vusb_add_endpoint(d, 0x81, 0x02, 512);
                                          },
                                          false, 0, 0, 0},
                      InterfaceLayoutCase{"VendorInterfaceWithInterruptEndpointsOnly",
                                          [](vusb_device_id d) {
                                            // Vendor class, but its endpoints are interrupt
                                            // endpoints, not bulk.
                                            vusb_add_interface(d, 0, 0, 0xFF);
                                            vusb_add_endpoint(d, 0x81, 0x03, 64);
                                            vusb_add_endpoint(d, 0x01, 0x03, 64);
                                          },
                                          false, 0, 0, 0},
                      InterfaceLayoutCase{"VendorInterfaceAfterHid",
                                          [](vusb_device_id d) {
                                            vusb_add_interface(d, 0, 0, 0x03);
                                            vusb_add_endpoint(d, 0x81, 0x03, 64);
                                            // Vendor interface 1 comes after HID interface 0, with
                                            // its OUT endpoint at 0x03.
                                            addVendorBulkInterface(d, 1, 512, 0x82, 0x03);
                                          },
                                          true, 0x82, 0x03, 512},
                      InterfaceLayoutCase{"SecondAlternateSettingOfTheSameInterface",
                                          [](vusb_device_id d) {
                                            vusb_add_interface(d, 0, 0, 0xFF);  // no endpoints
                                            // Alternate setting 1 of the same interface has both
                                            // bulk endpoints and is the one taken.
                                            vusb_add_interface(d, 0, 1, 0xFF);
                                            vusb_add_endpoint(d, 0x83, 0x02, 256);
                                            vusb_add_endpoint(d, 0x04, 0x02, 256);
                                          },
                                          true, 0x83, 0x04, 256},
                      InterfaceLayoutCase{"HalfUsableSettingIsPassedOver",
                                          [](vusb_device_id d) {
                                            // Setting 0 of interface 0 is passed over for its
                                            // interrupt OUT endpoint, so interface 1 with 128-byte
                                            // packets is used.
                                            vusb_add_interface(d, 0, 0, 0xFF);
                                            vusb_add_endpoint(d, 0x81, 0x02, 64);
                                            vusb_add_endpoint(d, 0x01, 0x03, 64);  // interrupt OUT
                                            addVendorBulkInterface(d, 1, 128, 0x85, 0x06);
                                          },
                                          true, 0x85, 0x06, 128},
                      InterfaceLayoutCase{"LaterEndpointOfSameDirectionWins",
                                          [](vusb_device_id d) {
                                            // Two bulk IN endpoints: the later 0x83 replaces 0x81,
                                            // and 0x01 is the OUT endpoint.
                                            vusb_add_interface(d, 0, 0, 0xFF);
                                            vusb_add_endpoint(d, 0x81, 0x02, 512);
                                            vusb_add_endpoint(d, 0x01, 0x02, 512);
                                            vusb_add_endpoint(d, 0x83, 0x02, 512);
                                          },
                                          true, 0x83, 0x01, 512},
                      InterfaceLayoutCase{"ZeroMaxPacketSizeKeepsDefault",
                                          [](vusb_device_id d) { addVendorBulkInterface(d, 0, 0); }, true, 0x81, 0x02,
                                          BulkTransport::kDefaultMaxPacketSize}),
    [](const auto& testInfo) { return testInfo.param.name; });

struct SerialCase {
  std::string name;
  std::string requested;
  int expectedDevice;  // index into the plugged devices, -1: none
};

class BulkSerialFilter : public VirtualUsbTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(BulkSerialFilter, AcceptsOnlyAnExactSerial) {
  // Plugged in this order: no serial, "ABC123", "abc123".
  std::vector<vusb_device_id> devices{
      plugDevice(AdapterOptions().at("p0")),
      plugDevice(AdapterOptions().at("p1").withSerial(L"ABC123")),
      plugDevice(AdapterOptions().at("p2").withSerial(L"abc123")),
  };
  // Every device has a usable vendor interface, so only the serial decides.
  for (vusb_device_id device : devices) addVendorBulkInterface(device);

  BulkTransport bulk;
  const bool opened = bulk.open(kAdapterVendorId, kSmallAdapterProductId, GetParam().requested);
  EXPECT_EQ(opened, GetParam().expectedDevice >= 0);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Only the expected device has its interface claimed; the others stay unclaimed.
    EXPECT_EQ(statsOf(devices[i]).claimed_interfaces, static_cast<int>(i) == GetParam().expectedDevice ? 1u : 0u)
        << "device " << i;
  }
}

// An empty request takes the first device in plug order, the one without a serial. Any other
// request must match exactly, case included.
INSTANTIATE_TEST_SUITE_P(Serials, BulkSerialFilter,
                         ::testing::Values(SerialCase{"EmptyTakesFirstInList", "", 0},
                                           SerialCase{"ExactUpperCase", "ABC123", 1},
                                           SerialCase{"ExactLowerCase", "abc123", 2},
                                           SerialCase{"PrefixDoesNotMatch", "ABC12", -1},
                                           SerialCase{"LongerDoesNotMatch", "ABC1234", -1},
                                           SerialCase{"MixedCaseDoesNotMatch", "Abc123", -1}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST_F(BulkTransportOpen, IgnoresDevicesWithOtherIds) {
  // The only device is plugged with large(); open for kSmallAdapterProductId passes it over.
  const vusb_device_id other = plugDevice(AdapterOptions().at("other").large());
  addVendorBulkInterface(other);
  EXPECT_FALSE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  EXPECT_EQ(bulk.lastError(), "no vendor bulk interface found");
}

// A failing libusb call during open, and the text it leaves behind.
struct OpenFaultCase {
  std::string name;
  vusb_libusb_fault fault;
  // Whether the fault is installed with device id 0 rather than the plugged device; the Init and
  // DeviceList cases use it.
  bool global;
  std::string error;
};

class BulkOpenFault : public VirtualUsbTest, public ::testing::WithParamInterface<OpenFaultCase> {};

TEST_P(BulkOpenFault, FailsWithItsText) {
  // The device has serial S1 and open asks for it, so the serial string is read.
  const vusb_device_id device = plugDevice(AdapterOptions().withSerial(L"S1"));
  addVendorBulkInterface(device);
  ASSERT_EQ(vusb_set_libusb_fault(GetParam().global ? 0 : device, GetParam().fault, LIBUSB_ERROR_ACCESS), 0);
  BulkTransport bulk;
  EXPECT_FALSE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, "S1"));
  EXPECT_FALSE(bulk.isOpen());
  EXPECT_EQ(bulk.lastError(), GetParam().error);
  // Whatever step failed, no libusb handle, context, device list or config descriptor is left
  // behind.
  const vusb_global_stats global = globalStats();
  EXPECT_EQ(global.libusb_handles, 0u);
  EXPECT_EQ(global.libusb_contexts, 0u);
  EXPECT_EQ(global.libusb_device_lists, 0u);
  EXPECT_EQ(global.libusb_config_descriptors, 0u);
}

// A fault on one device's descriptor, serial or configuration only makes that device unusable, so
// the generic search text remains. Init, list, open and claim failures each have their own text.
INSTANTIATE_TEST_SUITE_P(
    Faults, BulkOpenFault,
    ::testing::Values(
        OpenFaultCase{"Init", VUSB_FAULT_LIBUSB_INIT, true, "libusb_init failed"},
        OpenFaultCase{"DeviceList", VUSB_FAULT_LIBUSB_GET_DEVICE_LIST, true, "libusb_get_device_list failed"},
        OpenFaultCase{"DeviceDescriptor", VUSB_FAULT_LIBUSB_GET_DEVICE_DESCRIPTOR, false,
                      "no vendor bulk interface found"},
        OpenFaultCase{"Open", VUSB_FAULT_LIBUSB_OPEN, false,
                      "libusb_open failed (is the vendor interface bound to WinUSB?)"},
        OpenFaultCase{"SerialString", VUSB_FAULT_LIBUSB_GET_STRING_DESCRIPTOR, false, "no vendor bulk interface found"},
        OpenFaultCase{"ConfigDescriptor", VUSB_FAULT_LIBUSB_GET_CONFIG_DESCRIPTOR, false,
                      "no vendor bulk interface found"},
        OpenFaultCase{"Claim", VUSB_FAULT_LIBUSB_CLAIM_INTERFACE, false, "could not claim the vendor interface"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The first device's claim fails as busy. Open goes on to the second, closes the first's handle
// and ends with an empty lastError.
TEST_F(BulkTransportOpen, SearchGoesOnPastADeviceThatCannotBeClaimed) {
  const vusb_device_id first = plugDevice(AdapterOptions().at("p0"));
  const vusb_device_id second = plugDevice(AdapterOptions().at("p1"));
  addVendorBulkInterface(first);
  addVendorBulkInterface(second);
  vusb_set_libusb_fault(first, VUSB_FAULT_LIBUSB_CLAIM_INTERFACE, LIBUSB_ERROR_BUSY);
  ASSERT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  EXPECT_EQ(bulk.lastError(), "");
  EXPECT_EQ(statsOf(first).libusb_open_handles, 0u);
  EXPECT_EQ(statsOf(second).claimed_interfaces, 1u);
}

// The first open fails in libusb_init. The second finds only a device without a vendor interface
// and leaves that text in place.
TEST_F(BulkTransportOpen, EarlierTextStaysWhenNothingMoreSpecificIsFound) {
  vusb_set_libusb_fault(0, VUSB_FAULT_LIBUSB_INIT, LIBUSB_ERROR_OTHER);
  EXPECT_FALSE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  vusb_set_libusb_fault(0, VUSB_FAULT_LIBUSB_INIT, 0);
  plugDevice({});  // no vendor interface
  EXPECT_FALSE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  EXPECT_EQ(bulk.lastError(), "libusb_init failed");
}

// After two closes in a row, no claim, handle, context or device remains. maxPacketSize keeps 512,
// and the transport can open again.
TEST_F(BulkTransportOpen, CloseReleasesEverythingAndIsIdempotent) {
  const vusb_device_id device = plugDevice({});
  addVendorBulkInterface(device);
  ASSERT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  bulk.close();
  bulk.close();
  EXPECT_FALSE(bulk.isOpen());
  EXPECT_EQ(bulk.maxPacketSize(), 512) << "close keeps the packet size";
  EXPECT_EQ(statsOf(device).claimed_interfaces, 0u);
  const vusb_global_stats global = globalStats();
  EXPECT_EQ(global.libusb_handles, 0u);
  EXPECT_EQ(global.libusb_contexts, 0u);
  EXPECT_EQ(global.libusb_devices, 0u);
  // And it opens again.
  EXPECT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
}

// A second open on an open transport closes the first, so one handle and one context remain.
TEST_F(BulkTransportOpen, OpeningAgainClosesFirst) {
  const vusb_device_id device = plugDevice({});
  addVendorBulkInterface(device);
  ASSERT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  ASSERT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  EXPECT_EQ(statsOf(device).libusb_open_handles, 1u);
  EXPECT_EQ(globalStats().libusb_contexts, 1u);
}

// With no device plugged, open fails; close afterwards must do nothing.
TEST_F(BulkTransportOpen, CloseAfterFailedOpenIsHarmless) {
  EXPECT_FALSE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
  bulk.close();
  bulk.close();
  EXPECT_FALSE(bulk.isOpen());
  EXPECT_EQ(globalStats().libusb_contexts, 0u);
}

// On a transport that never opened, both transfers fail with the same text, and maxPacketSize is
// the default.
TEST(BulkTransportClosed, TransfersFailWithNotOpen) {
  BulkTransport bulk;
  ByteBuffer buffer(8);
  EXPECT_FALSE(bulk.writePayload(buffer.data(), buffer.size(), kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk transport not open");
  // Even a zero-length read fails here, so the not-open check comes before the zero-length
  // shortcut.
  EXPECT_FALSE(bulk.readPayload(buffer.data(), 0, kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk transport not open");
  bulk.drain(kShortTimeoutMs);  // nothing to do, nothing to break
  EXPECT_EQ(bulk.maxPacketSize(), BulkTransport::kDefaultMaxPacketSize);
}

// An open transport on a device with 512-byte bulk packets.
class BulkTransfer : public VirtualUsbTest {
 protected:
  // firstTransfer is taken after open, so open's drain reads are left out of transfersSinceOpen.
  void SetUp() override {
    VirtualUsbTest::SetUp();
    device = plugDevice({});
    addVendorBulkInterface(device, 1, 512);
    ASSERT_TRUE(bulk.open(kAdapterVendorId, kSmallAdapterProductId, ""));
    firstTransfer = vusb_bulk_transfer_count(device);
  }
  // Drops the records made before firstTransfer.
  std::vector<vusb_bulk_transfer_record> transfersSinceOpen() const {
    const auto all = bulkTransfers(device);
    return {all.begin() + static_cast<std::ptrdiff_t>(firstTransfer), all.end()};
  }
  // Leaves a failure text behind so that a test can see it emptied.
  void recordAFailure() {
    // The pipe error makes the next write fail.
    vusb_bulk_out_error(device, LIBUSB_ERROR_PIPE);
    const ByteBuffer one{1};
    ASSERT_FALSE(bulk.writePayload(one.data(), one.size(), kShortTimeoutMs));
    ASSERT_FALSE(bulk.lastError().empty());
    // The failed transfer is left out of what the test inspects next.
    firstTransfer = vusb_bulk_transfer_count(device);
  }

  vusb_device_id device = 0;
  BulkTransport bulk;
  // Index of the first transfer record a test inspects.
  std::size_t firstTransfer = 0;
};

// The 1000 bytes go in one transfer of 1000 to OUT endpoint 0x02, with kTransferTimeoutMs.
TEST_F(BulkTransfer, WriteSendsEverythingInOneTransfer) {
  const ByteBuffer data = pattern(1000);
  ASSERT_TRUE(bulk.writePayload(data.data(), data.size(), kGenerousTimeoutMs));
  EXPECT_EQ(outSink(device), data);
  const auto records = transfersSinceOpen();
  ASSERT_EQ(records.size(), 1u) << "no zero-length packet follows";
  EXPECT_EQ(records[0].endpoint, 0x02);
  EXPECT_EQ(records[0].requested, 1000u);
  EXPECT_EQ(records[0].timeout_ms, BulkTransport::kTransferTimeoutMs);
}

TEST_F(BulkTransfer, WriteContinuesAfterShortAndTimedOutTransfers) {
  // The device takes 300 bytes of the first 1000, then 200 of 700 before timing out. Each new
  // transfer asks for the rest: 1000, 700, 500.
  vusb_bulk_out_accept_at_most(device, 300);
  vusb_bulk_out_timeout_after(device, 200);
  const ByteBuffer data = pattern(1000);
  ASSERT_TRUE(bulk.writePayload(data.data(), data.size(), kGenerousTimeoutMs));
  EXPECT_EQ(outSink(device), data);
  const auto records = transfersSinceOpen();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].requested, 1000u);
  EXPECT_EQ(records[1].requested, 700u);
  EXPECT_EQ(records[2].requested, 500u);
}

// The libusb error name is part of the text, and the transport stays open.
TEST_F(BulkTransfer, WriteErrorNamesTheLibusbError) {
  vusb_bulk_out_error(device, LIBUSB_ERROR_PIPE);
  const ByteBuffer data = pattern(10);
  EXPECT_FALSE(bulk.writePayload(data.data(), data.size(), kGenerousTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk write failed: LIBUSB_ERROR_PIPE");
  EXPECT_TRUE(bulk.isOpen()) << "a failed transfer leaves the transport open";
}

TEST_F(BulkTransfer, WriteToAStalledDeviceTimesOut) {
  // A paused OUT endpoint accepts nothing, so the write ends with the timeout text after
  // kShortTimeoutMs.
  vusb_bulk_out_pause(device, 1);
  const ByteBuffer data = pattern(10);
  EXPECT_FALSE(bulk.writePayload(data.data(), data.size(), kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk write timed out");
}

// Zero-length transfers succeed and clear lastError. The write makes no transfer at all, while the
// read still drains what is queued.
TEST_F(BulkTransfer, ZeroLengthTransfersSucceedAndClearTheError) {
  recordAFailure();
  EXPECT_TRUE(bulk.writePayload(nullptr, 0, kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "");
  EXPECT_TRUE(transfersSinceOpen().empty());

  recordAFailure();
  const ByteBuffer stale = pattern(10);
  vusb_bulk_in_queue(device, stale.data(), stale.size());
  EXPECT_TRUE(bulk.readPayload(nullptr, 0, kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "");
  EXPECT_EQ(statsOf(device).bulk_in_pending, 0u) << "a zero-length read still drains";
}

// A null buffer with a nonzero length fails, with INVALID_PARAM named in each direction's text.
TEST_F(BulkTransfer, NullBufferIsRefused) {
  EXPECT_FALSE(bulk.writePayload(nullptr, 4, kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk write failed: LIBUSB_ERROR_INVALID_PARAM");
  EXPECT_FALSE(bulk.readPayload(nullptr, 4, kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk read failed: LIBUSB_ERROR_INVALID_PARAM");
}

// 1000 bytes with 512-byte packets: the first request is the whole packets, 512, then the
// remainder, 488; after that the drain reads one packet at a time.
TEST_F(BulkTransfer, ReadAsksForWholePacketsThenTheRemainder) {
  const ByteBuffer data = pattern(1000);
  vusb_bulk_in_queue(device, data.data(), data.size());
  ByteBuffer received(1000);
  ASSERT_TRUE(bulk.readPayload(received.data(), received.size(), kGenerousTimeoutMs));
  EXPECT_EQ(received, data);
  EXPECT_EQ(bulk.lastError(), "");
  const auto records = transfersSinceOpen();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].requested, 512u);
  EXPECT_EQ(records[0].endpoint, 0x81);
  EXPECT_EQ(records[1].requested, 488u);
  // Then the short drain: packet-sized, 1 ms reads.
  EXPECT_EQ(records[2].requested, 512u);
  EXPECT_EQ(records[2].timeout_ms, BulkTransport::kDrainTransferTimeoutMs);
}

struct ReadSizeCase {
  std::size_t length;
  // The expected leading request sizes; drain reads follow them.
  std::vector<std::uint32_t> requests;
};

class BulkReadSizes : public BulkTransfer, public ::testing::WithParamInterface<ReadSizeCase> {};

TEST_P(BulkReadSizes, RequestsArePacketMultiplesUntilTheLastPacket) {
  const ByteBuffer data = pattern(GetParam().length);
  vusb_bulk_in_queue(device, data.data(), data.size());
  ByteBuffer received(data.size());
  ASSERT_TRUE(bulk.readPayload(received.data(), received.size(), kGenerousTimeoutMs));
  EXPECT_EQ(received, data);
  const auto records = transfersSinceOpen();
  // ASSERT_GT because drain reads come after the listed requests.
  ASSERT_GT(records.size(), GetParam().requests.size());
  for (std::size_t i = 0; i < GetParam().requests.size(); ++i) {
    EXPECT_EQ(records[i].requested, GetParam().requests[i]) << "transfer " << i;
  }
}

// Each request is the largest packet multiple not above what is missing, and the remainder once
// less than a packet is missing. 4000 gives 3584 (7 × 512) then 416; 1 gives 1.
INSTANTIATE_TEST_SUITE_P(Sizes, BulkReadSizes,
                         ::testing::Values(ReadSizeCase{1, {1}}, ReadSizeCase{512, {512}}, ReadSizeCase{513, {512, 1}},
                                           ReadSizeCase{1024, {1024}}, ReadSizeCase{4000, {3584, 416}}));

TEST_F(BulkTransfer, ReadFollowsShortDevicePackets) {
  // The device hands out its data in two chunks; the second request is for
  // whole packets of what is still missing.
  const ByteBuffer first = pattern(100);
  const ByteBuffer second = pattern(1100, 101);
  vusb_bulk_in_queue(device, first.data(), first.size());
  vusb_bulk_in_queue(device, second.data(), second.size());
  ByteBuffer received(1200);
  ASSERT_TRUE(bulk.readPayload(received.data(), received.size(), kGenerousTimeoutMs));
  ByteBuffer expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(received, expected);
  const auto records = transfersSinceOpen();
  ASSERT_GE(records.size(), 3u);
  // 1200 wanted: 1024 asked, 100 received.
  EXPECT_EQ(records[0].requested, 1024u);
  EXPECT_EQ(records[1].requested, 1024u);  // 1100 wanted
  // 1100 - 1024 = 76, what is left after the second request.
  EXPECT_EQ(records[2].requested, 76u);
}

// 512 of 4096 bytes arrive before the short timeout. The text gives both counts, and the received
// bytes stay in the buffer.
TEST_F(BulkTransfer, PartialReadTimesOutWithCounts) {
  const ByteBuffer data = pattern(512);
  vusb_bulk_in_queue(device, data.data(), data.size());
  ByteBuffer received(4096);
  EXPECT_FALSE(bulk.readPayload(received.data(), received.size(), kShortTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk read timed out with 512 of 4096 bytes");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin()));
}

// The IN endpoint fails with an IO error while 700 bytes wait behind it. The read fails, and the
// 700 bytes are drained instead of being left for the next read.
TEST_F(BulkTransfer, ReadErrorNamesTheLibusbErrorAndDrainsTheRest) {
  vusb_bulk_in_error(device, LIBUSB_ERROR_IO);
  const ByteBuffer leftover = pattern(700);
  vusb_bulk_in_queue(device, leftover.data(), leftover.size());
  ByteBuffer received(64);
  EXPECT_FALSE(bulk.readPayload(received.data(), received.size(), kGenerousTimeoutMs));
  EXPECT_EQ(bulk.lastError(), "bulk read failed: LIBUSB_ERROR_IO");
  EXPECT_EQ(statsOf(device).bulk_in_pending, 0u);
  // The next read starts clean and succeeds.
  const ByteBuffer next = pattern(64, 9);
  vusb_bulk_in_queue(device, next.data(), next.size());
  ASSERT_TRUE(bulk.readPayload(received.data(), received.size(), kGenerousTimeoutMs));
  EXPECT_EQ(received, next);
  EXPECT_EQ(bulk.lastError(), "");
}

// 600 bytes are queued and 520 wanted: the read takes 512, then 8, and the 80 bytes that follow
// are drained.
TEST_F(BulkTransfer, ReadDrainsWhatFollowsTheAnswer) {
  const ByteBuffer data = pattern(600);
  vusb_bulk_in_queue(device, data.data(), data.size());
  ByteBuffer received(520);
  ASSERT_TRUE(bulk.readPayload(received.data(), received.size(), kGenerousTimeoutMs));
  EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
  EXPECT_EQ(statsOf(device).bulk_in_pending, 0u);
}

TEST_F(BulkTransfer, DrainStopsAtTheFirstEmptyRead) {
  // With nothing queued there is one drain read, which times out, and no more.
  bulk.drain(10000);
  const auto records = transfersSinceOpen();
  ASSERT_EQ(records.size(), 1u) << "at least one read, and no more once nothing came";
  EXPECT_EQ(records[0].result, LIBUSB_ERROR_TIMEOUT);
}

TEST_F(BulkTransfer, UnplugFailsTheNextTransfers) {
  // After unplug both directions fail with a libusb error, and rfind(..., 0) == 0 checks the
  // text's prefix. close then releases the handle.
  vusb_remove_device(device);
  ByteBuffer buffer(16);
  EXPECT_FALSE(bulk.writePayload(buffer.data(), buffer.size(), kGenerousTimeoutMs));
  EXPECT_EQ(bulk.lastError().rfind("bulk write failed: ", 0), 0u) << bulk.lastError();
  EXPECT_FALSE(bulk.readPayload(buffer.data(), buffer.size(), kGenerousTimeoutMs));
  EXPECT_EQ(bulk.lastError().rfind("bulk read failed: ", 0), 0u) << bulk.lastError();
  bulk.close();
  EXPECT_EQ(globalStats().libusb_handles, 0u);
}

// Suites named *Threaded* are the ones the ThreadSanitizer build runs.
class BulkTransferThreaded : public BulkTransfer {};

TEST_F(BulkTransferThreaded, UnplugDuringBlockedReadEndsIt) {
  ByteBuffer buffer(4096);
  bool result = true;
  // A read with a 60 s timeout blocks on another thread until unplug ends it with
  // LIBUSB_ERROR_NO_DEVICE.
  std::thread reader([&] { result = bulk.readPayload(buffer.data(), buffer.size(), 60000); });
  // Unplug once the read is under way (its first transfers were made).
  EXPECT_TRUE(waitUntil([&] { return vusb_bulk_transfer_count(device) >= firstTransfer + 2; }));
  vusb_remove_device(device);
  // Joined before result is checked, because the reader thread writes it.
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(bulk.lastError(), "bulk read failed: LIBUSB_ERROR_NO_DEVICE");
}

}  // namespace
}  // namespace velmo
