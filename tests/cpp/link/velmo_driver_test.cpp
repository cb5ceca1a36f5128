/*
 * Exercises the adapter driver against a virtual USB layer. That layer counts handles, open calls,
 * writes and queued input reports, and it can inject faults or unplug a device. The tests cover
 * the table of supported models, matching a UTF-8 serial against a wide one, which plugged device
 * open() takes and which bulk interface goes with it, zero-filled report writes, reopen and close,
 * and the reader thread that passes input reports to the response callback. The last group takes
 * the reading over to the caller's thread. The reader yields only after a report whose callback
 * asks it to stand aside, and close waits until the caller gives the reading back.
 */
#include "link/velmo_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/link/virtual_usb_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// The two models share a vendor id and differ by product id, and the 64-byte entry comes first.
TEST(VelmoDriverTable, ListsBothModelsSmallEndpointFirst) {
  const auto& table = VelmoDriver::darvekDeviceList;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].vendorId, table[1].vendorId);
  EXPECT_NE(table[0].productId, table[1].productId);
  EXPECT_EQ(table[0].endpointSize, 64u);
  EXPECT_EQ(table[1].endpointSize, 1024u);
}

// A lookup returns a pointer into the table itself. Vendor id and product id must both match the
// same entry; either one alone, or zero ids, gives nullptr.
TEST(VelmoDriverTable, FindsEntriesOnlyByBothIds) {
  for (const auto& entry : VelmoDriver::darvekDeviceList) {
    EXPECT_EQ(VelmoDriver::findDarvekDeviceCharacteristics(entry.vendorId, entry.productId), &entry);
  }
  const auto& first = VelmoDriver::darvekDeviceList.front();
  EXPECT_EQ(VelmoDriver::findDarvekDeviceCharacteristics(first.vendorId, 0x7777), nullptr);
  EXPECT_EQ(
      VelmoDriver::findDarvekDeviceCharacteristics(static_cast<std::uint16_t>(first.vendorId + 1), first.productId),
      nullptr);
  EXPECT_EQ(VelmoDriver::findDarvekDeviceCharacteristics(0, 0), nullptr);
}

// One serial comparison: a UTF-8 serial, the wide string a HID device reports (or none), and
// whether the two must count as equal.
struct SerialCompareCase {
  std::string name;
  std::string serial;
  std::optional<std::wstring> wide;  // nullopt: null pointer
  bool matches;
};

class CompareSerial : public ::testing::TestWithParam<SerialCompareCase> {};

TEST_P(CompareSerial, MatchesExactlyAndNeverThrows) {
  const SerialCompareCase& c = GetParam();
  // The result starts as the opposite of the expected value, so a call that throws and never
  // assigns it still fails the check below.
  bool result = !c.matches;
  EXPECT_NO_THROW(result = compareSerial(c.serial, c.wide ? c.wide->c_str() : nullptr));
  EXPECT_EQ(result, c.matches);
}

// Matching is exact, so case, length and a trailing space all count. A multi-byte UTF-8 sequence
// must correspond to the single wide character holding the same code point. A surrogate code
// point, a value above 0x10FFFF or a negative wide character never matches, and none of them may
// throw.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareSerial,
    ::testing::Values(
        SerialCompareCase{"Equal", "ABC123", L"ABC123", true}, SerialCompareCase{"BothEmpty", "", L"", true},
        SerialCompareCase{"NullNeverMatches", "", std::nullopt, false},
        SerialCompareCase{"CaseDiffers", "abc123", L"ABC123", false},
        SerialCompareCase{"ProperPrefix", "ABC12", L"ABC123", false},
        SerialCompareCase{"Longer", "ABC1234", L"ABC123", false},
        SerialCompareCase{"NoTrimming", "ABC123", L"ABC123 ", false},
        SerialCompareCase{"TwoByteUtf8", "Z\xC3\xBCrich", L"Z\u00FCrich", true},
        SerialCompareCase{"ThreeByteUtf8", "\xE2\x82\xAC-1", L"\u20AC-1", true},
        SerialCompareCase{"FourByteUtf8", "\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600)), true},
        SerialCompareCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", std::wstring(1, static_cast<wchar_t>(0x10FFFF)),
                          true},
        SerialCompareCase{"LoneSurrogate", "\xED\xA0\x80", std::wstring(1, static_cast<wchar_t>(0xD800)), false},
        SerialCompareCase{"AboveUnicode", "x", std::wstring{L'x', static_cast<wchar_t>(0x110000)}, false},
        SerialCompareCase{"NegativeValue", "x", std::wstring{L'x', static_cast<wchar_t>(-1)}, false}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Plugged for every selection case, in this order.
const std::vector<AdapterOptions> kSelectionDevices{
    AdapterOptions().at("unsupported-0").withSerial(L"U0").withIds(0x1234, 0x0001),
    AdapterOptions().at("adapter-1").withSerial(L"SER-1"),
    AdapterOptions().at("adapter-2").withSerial(L"SER-2").large(),
    AdapterOptions().at("adapter-3"),
    AdapterOptions().at("unsupported-4").withSerial(L"SER-4").withIds(kAdapterVendorId, 0x0003),
};

// One open() request and the index of the plugged device it should end up holding.
struct SelectionCase {
  std::string name;
  std::string path;
  std::string serial;
  int expected;  // index into kSelectionDevices, -1: open fails
};

class DriverOpenSelection : public VirtualUsbTest, public ::testing::WithParamInterface<SelectionCase> {};

// Each device is plugged in list order. Counting open HID handles per device shows that the
// expected device was opened and that no other was left open; the endpoint size then shows which
// model was taken.
TEST_P(DriverOpenSelection, OpensTheFirstSupportedMatch) {
  std::vector<vusb_device_id> devices;
  for (const AdapterOptions& options : kSelectionDevices) devices.push_back(plugDevice(options));
  VelmoDriver driver;
  const int expected = GetParam().expected;
  ASSERT_EQ(driver.open(GetParam().path, GetParam().serial), expected >= 0);
  EXPECT_EQ(driver.isOpen(), expected >= 0);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(statsOf(devices[i]).hid_open_handles, static_cast<int>(i) == expected ? 1u : 0u) << "device " << i;
  }
  if (expected >= 0) {
    EXPECT_EQ(driver.getEndpointSize(), kSelectionDevices[static_cast<std::size_t>(expected)].reportSize);
  }
}

// An empty path or serial places no condition, and a non-empty one must match exactly, so
// "adapter" does not name "adapter-1" and "ser-1" does not name "SER-1". Given both, they must
// name the same device. A device without a serial never matches a serial. A device whose ids are
// not in the table is never opened, even when named, so an empty request skips device 0 and takes
// device 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOpenSelection,
    ::testing::Values(
        SelectionCase{"NeitherTakesFirstSupported", "", "", 1}, SelectionCase{"ByPath", "adapter-2", "", 2},
        SelectionCase{"BySerial", "", "SER-2", 2}, SelectionCase{"BothOnTheSameDevice", "adapter-1", "SER-1", 1},
        SelectionCase{"BothOnDifferentDevices", "adapter-1", "SER-2", -1},
        SelectionCase{"PathOfDeviceWithoutSerial", "adapter-3", "", 3},
        SelectionCase{"SerialNeverMatchesDeviceWithoutOne", "adapter-3", "SER-3", -1},
        SelectionCase{"SerialCaseDiffers", "", "ser-1", -1}, SelectionCase{"SerialPrefix", "", "SER-", -1},
        SelectionCase{"PathOfUnsupportedDevice", "unsupported-0", "", -1},
        SelectionCase{"SerialOfUnsupportedDevice", "", "SER-4", -1}, SelectionCase{"PathPrefix", "adapter", "", -1},
        SelectionCase{"UnknownPath", "adapter-9", "", -1}),
    [](const auto& testInfo) { return testInfo.param.name; });

// A driver made fresh for each test on an empty virtual bus; each test plugs what it needs.
class VelmoDriverTest : public VirtualUsbTest {
 protected:
  VelmoDriver driver;
};

TEST_F(VelmoDriverTest, OpenFailsWithoutDevices) {
  EXPECT_FALSE(driver.open("", ""));
  EXPECT_FALSE(driver.isOpen());
  // With nothing open, the endpoint size reads 0.
  EXPECT_EQ(driver.getEndpointSize(), 0u);
}

TEST_F(VelmoDriverTest, OpenFailsWhenOnlyUnsupportedDevicesExist) {
  plugDevice(AdapterOptions().withIds(0x0483, 0x5740));
  EXPECT_FALSE(driver.open("", ""));
}

TEST_F(VelmoDriverTest, OpenFailsWhenTheDeviceCannotBeOpened) {
  const vusb_device_id device = plugDevice({});
  // The only supported device refuses to open, so the search ends with nothing open.
  vusb_set_hid_fault(device, VUSB_FAULT_HID_OPEN, 1);
  EXPECT_FALSE(driver.open("", ""));
  EXPECT_FALSE(driver.isOpen());
  EXPECT_EQ(globalStats().hid_enumerations, 0u) << "the enumeration was freed";
}

// open() on an open driver returns true and keeps the current device whatever it is asked for. The
// second device is never even opened, including for a path and serial that match nothing.
TEST_F(VelmoDriverTest, OpenWhileOpenKeepsTheCurrentDevice) {
  const vusb_device_id first = plugDevice(AdapterOptions().at("a").withSerial(L"A"));
  const vusb_device_id second = plugDevice(AdapterOptions().at("b").withSerial(L"B"));
  ASSERT_TRUE(driver.open("a", ""));
  EXPECT_TRUE(driver.open("b", "B"));
  EXPECT_TRUE(driver.open("nowhere", "nothing"));
  EXPECT_EQ(statsOf(first).hid_open_handles, 1u);
  EXPECT_EQ(statsOf(second).hid_open_calls, 0u);
}

// Close also drops the endpoint size to 0 and makes sends fail. A later open on the same device
// starts over with exactly one handle.
TEST_F(VelmoDriverTest, CloseIsIdempotentAndOpenWorksAgain) {
  const vusb_device_id device = plugDevice({});
  driver.close();  // closed: nothing happens
  ASSERT_TRUE(driver.open("", ""));
  driver.close();
  driver.close();
  EXPECT_FALSE(driver.isOpen());
  EXPECT_EQ(driver.getEndpointSize(), 0u);
  EXPECT_EQ(globalStats().hid_handles, 0u);
  EXPECT_FALSE(driver.sendCommand({0x03, 0x00}));
  ASSERT_TRUE(driver.open("", ""));
  EXPECT_EQ(statsOf(device).hid_open_handles, 1u);
  EXPECT_TRUE(driver.sendCommand({0x03, 0x00}));
}

// Besides the HID handle, close must release the libusb handle and context behind the bulk
// interface.
TEST_F(VelmoDriverTest, CloseReleasesTheBulkInterfaceToo) {
  const vusb_device_id device = plugDevice({});
  addVendorBulkInterface(device);
  ASSERT_TRUE(driver.open("", ""));
  EXPECT_TRUE(driver.bulkTransport().isOpen());
  driver.close();
  EXPECT_FALSE(driver.bulkTransport().isOpen());
  const vusb_global_stats global = globalStats();
  EXPECT_EQ(global.hid_handles, 0u);
  EXPECT_EQ(global.libusb_handles, 0u);
  EXPECT_EQ(global.libusb_contexts, 0u);
}

TEST_F(VelmoDriverTest, MissingBulkInterfaceDoesNotFailTheConnection) {
  plugDevice({});
  ASSERT_TRUE(driver.open("", ""));
  EXPECT_FALSE(driver.bulkTransport().isOpen());
  // The bulk interface is optional: open still succeeds without one, and the reason is kept in
  // lastError.
  EXPECT_EQ(driver.bulkTransport().lastError(), "no vendor bulk interface found");
}

TEST_F(VelmoDriverTest, BulkInterfaceIsChosenBySerialToo) {
  // Two adapters with the same ids: the bulk side must follow the serial.
  const vusb_device_id first = plugDevice(AdapterOptions().at("a").withSerial(L"A"));
  const vusb_device_id second = plugDevice(AdapterOptions().at("b").withSerial(L"B"));
  addVendorBulkInterface(first);
  addVendorBulkInterface(second);
  ASSERT_TRUE(driver.open("", "B"));
  // claimed_interfaces shows whose bulk interface was taken: only the adapter with serial B.
  EXPECT_EQ(statsOf(first).claimed_interfaces, 0u);
  EXPECT_EQ(statsOf(second).claimed_interfaces, 1u);
}

TEST_F(VelmoDriverTest, BulkInterfaceFollowsTheHidDeviceOpenedByPath) {
  // Two adapters of one model, neither with a serial number: only where they
  // sit on the bus tells them apart. The HID path names the second one.
  const vusb_device_id first = plugDevice(AdapterOptions().at("1-4:1.0"));
  const vusb_device_id second = plugDevice(AdapterOptions().at("1-5.2:1.0"));
  addVendorBulkInterface(first);
  addVendorBulkInterface(second);
  ASSERT_TRUE(driver.open("1-5.2:1.0", ""));
  EXPECT_EQ(statsOf(first).claimed_interfaces, 0u);
  EXPECT_EQ(statsOf(second).claimed_interfaces, 1u);
}

TEST_F(VelmoDriverTest, BulkInterfaceFollowsTheSerialOfTheHidDeviceOpenedByPath) {
  const vusb_device_id first = plugDevice(AdapterOptions().at("a").withSerial(L"A"));
  const vusb_device_id second = plugDevice(AdapterOptions().at("b").withSerial(L"B"));
  addVendorBulkInterface(first);
  addVendorBulkInterface(second);
  // Opened by path alone, the bulk interface still comes from the same adapter, the one whose
  // serial is B.
  ASSERT_TRUE(driver.open("b", ""));
  EXPECT_EQ(statsOf(first).claimed_interfaces, 0u);
  EXPECT_EQ(statsOf(second).claimed_interfaces, 1u);
}

// Which device "open(path, serial)" names, asked of a driver open on the
// adapter at "here" with serial "S1".
struct OpenOnCase {
  std::string name;
  std::string path;
  std::string serial;
  // Whether isOpenOn must return true for this path and serial.
  bool named;
};

class DriverOpenOn : public VirtualUsbTest, public ::testing::WithParamInterface<OpenOnCase> {};

TEST_P(DriverOpenOn, TellsWhetherTheOpenDeviceIsTheOneNamed) {
  plugDevice(AdapterOptions().at("here").withSerial(L"S1"));
  VelmoDriver driver;
  // A closed driver names no device, whatever it is asked.
  EXPECT_FALSE(driver.isOpenOn(GetParam().path, GetParam().serial));
  ASSERT_TRUE(driver.open("", ""));
  EXPECT_EQ(driver.isOpenOn(GetParam().path, GetParam().serial), GetParam().named);
}

// Empty fields are wildcards and non-empty ones must match exactly. Given both, both must hold, so
// the right path with the wrong serial is no match.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOpenOn,
    ::testing::Values(OpenOnCase{"AnyAdapter", "", "", true}, OpenOnCase{"SamePath", "here", "", true},
                      OpenOnCase{"SameSerial", "", "S1", true}, OpenOnCase{"Both", "here", "S1", true},
                      OpenOnCase{"OtherPath", "there", "", false}, OpenOnCase{"OtherSerial", "", "S2", false},
                      OpenOnCase{"SerialPrefix", "", "S", false},
                      OpenOnCase{"PathMatchesSerialNot", "here", "S2", false}),
    [](const auto& testInfo) { return testInfo.param.name; });

struct WriteLengthCase {
  std::string name;
  bool large;
  std::uint32_t reportSize;
};

class DriverReportWrite : public VirtualUsbTest, public ::testing::WithParamInterface<WriteLengthCase> {};

// Each write is one byte longer than the endpoint: the report id, then a report of exactly
// endpoint size. A five-byte packet is zero-filled to 64 or 1024 bytes.
TEST_P(DriverReportWrite, WritesReportIdPacketAndZeroFill) {
  const AdapterOptions small;
  const vusb_device_id device = plugDevice(GetParam().large ? small.large() : small);
  OutputRecorder recorder(device);
  VelmoDriver driver;
  ASSERT_TRUE(driver.open("", ""));
  ASSERT_EQ(driver.getEndpointSize(), GetParam().reportSize);

  const ByteBuffer packet{0x0F, 0x00, 0xA1, 0xA2, 0xA3};
  ASSERT_TRUE(driver.sendCommand(packet));
  EXPECT_EQ(statsOf(device).last_write_length, GetParam().reportSize + 1);
  ByteBuffer expected(GetParam().reportSize, 0);
  // The recorded report holds the packet followed by zeros up to reportSize.
  std::copy(packet.begin(), packet.end(), expected.begin());

  // A packet longer than the endpoint is cut at the endpoint size.
  ByteBuffer oversized(GetParam().reportSize + 10, 0x5A);
  ASSERT_TRUE(driver.sendCommand(oversized));
  EXPECT_EQ(statsOf(device).last_write_length, GetParam().reportSize + 1);

  const auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], expected);
  // Only the first reportSize bytes of the oversized packet go out; the two recorded reports show
  // the extra 10 bytes were not sent in a further write.
  EXPECT_EQ(reports[1], ByteBuffer(GetParam().reportSize, 0x5A));
}

INSTANTIATE_TEST_SUITE_P(Models, DriverReportWrite,
                         ::testing::Values(WriteLengthCase{"Endpoint64", false, 64},
                                           WriteLengthCase{"Endpoint1024", true, 1024}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// A failed write is not remembered: the next send on the same handle succeeds, unlike after a
// failed read.
TEST_F(VelmoDriverTest, WriteFailureReturnsFalseAndLeavesTheDriverUsable) {
  const vusb_device_id device = plugDevice({});
  ASSERT_TRUE(driver.open("", ""));
  vusb_set_hid_fault(device, VUSB_FAULT_HID_WRITE, 1);
  EXPECT_FALSE(driver.sendCommand({0x03, 0x00}));
  EXPECT_TRUE(driver.sendCommand({0x03, 0x00}));
}

// reopen works only on an open driver; before the first open or after a close there is nothing to
// reopen.
TEST_F(VelmoDriverTest, ReopenRefusesWhenClosed) {
  plugDevice({});
  EXPECT_FALSE(driver.reopen());
  ASSERT_TRUE(driver.open("", ""));
  driver.close();
  EXPECT_FALSE(driver.reopen());
  EXPECT_FALSE(driver.isOpen());
}

// The old handle is closed before the new open (a real device lets one
// handle claim its HID interface); when the open fails, sends fail until a
// later reopen succeeds.
TEST_F(VelmoDriverTest, ReopenFailingLeavesNoHandleUntilALaterReopen) {
  const vusb_device_id device = plugDevice({});
  ASSERT_TRUE(driver.open("", ""));
  vusb_set_hid_fault(device, VUSB_FAULT_HID_OPEN, 1);
  // The hook runs only when the reopen succeeds, so here it must stay unset.
  bool hookRan = false;
  EXPECT_FALSE(driver.reopen([&] { hookRan = true; }));
  EXPECT_FALSE(hookRan);
  EXPECT_EQ(statsOf(device).hid_open_handles, 0u);
  // The driver still counts as open and keeps its device, so a later reopen knows what to open
  // even while sends fail.
  EXPECT_TRUE(driver.isOpen());
  EXPECT_FALSE(driver.sendCommand({0x03, 0x00}));
  vusb_set_hid_fault(device, VUSB_FAULT_HID_OPEN, 0);
  ASSERT_TRUE(driver.reopen());
  EXPECT_EQ(statsOf(device).hid_open_handles, 1u);
  EXPECT_TRUE(driver.sendCommand({0x03, 0x00}));
}

// Two open calls against one open handle show that the old handle was closed and a new one put in
// its place.
TEST_F(VelmoDriverTest, ReopenSwapsInANewHandle) {
  const vusb_device_id device = plugDevice({});
  ASSERT_TRUE(driver.open("", ""));
  bool hookRan = false;
  ASSERT_TRUE(driver.reopen([&] { hookRan = true; }));
  EXPECT_TRUE(hookRan);
  const vusb_device_stats stats = statsOf(device);
  EXPECT_EQ(stats.hid_open_calls, 2u);
  EXPECT_EQ(stats.hid_open_handles, 1u);
  EXPECT_TRUE(driver.sendCommand({0x03, 0x00}));
}

// Collects input reports delivered on the reader thread.
class ReportSink {
 public:
  // The callback runs on the reader thread while the test thread polls count() and reports(), so
  // every access takes the mutex.
  ResponseCallback callback() {
    return [this](const ByteBuffer& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  std::vector<ByteBuffer> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ByteBuffer> reports_;
};

// Suites named *Threaded* are the ones the ThreadSanitizer build runs.
class VelmoDriverThreaded : public VirtualUsbTest {
 protected:
  // Closed first: the reader thread calls into the sink and the fixtures'
  // members, which go before the driver would.
  void TearDown() override {
    driver.close();
    VirtualUsbTest::TearDown();
  }

  VelmoDriver driver;
  ReportSink sink;
};

// Input reports reach the callback in the order they were queued, zero-filled to the 64-byte
// endpoint.
TEST_F(VelmoDriverThreaded, ReaderHandsEachInputReportToTheCallback) {
  const vusb_device_id device = plugDevice({});
  driver.onResponse(sink.callback());
  ASSERT_TRUE(driver.open("", ""));
  const ByteBuffer first{0x0B, 0x00, 0x11, 0x22};
  const ByteBuffer second{0x07, 0x00, 0x33};
  vusb_queue_input_report(device, first.data(), first.size());
  vusb_queue_input_report(device, second.data(), second.size());
  ASSERT_TRUE(waitUntil([&] { return sink.count() == 2; }));
  const auto reports = sink.reports();
  ByteBuffer expectedFirst(64, 0);
  std::copy(first.begin(), first.end(), expectedFirst.begin());
  ByteBuffer expectedSecond(64, 0);
  std::copy(second.begin(), second.end(), expectedSecond.begin());
  EXPECT_EQ(reports[0], expectedFirst);
  EXPECT_EQ(reports[1], expectedSecond);
}

TEST_F(VelmoDriverThreaded, ReadFailureBlocksWritesUntilReopen) {
  const vusb_device_id device = plugDevice({});
  ASSERT_TRUE(driver.open("", ""));
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 1);
  // The reader notices within one read; from then on nothing is written.
  ASSERT_TRUE(waitUntil([&] { return !driver.sendCommand({0x03, 0x00}); }));
  // The write count at the moment sends started failing; the next refused send must leave it as it
  // is.
  const std::uint32_t writes = statsOf(device).hid_write_calls;
  EXPECT_FALSE(driver.sendCommand({0x03, 0x00}));
  EXPECT_EQ(statsOf(device).hid_write_calls, writes) << "refused without writing";

  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 0);
  EXPECT_FALSE(driver.sendCommand({0x03, 0x00})) << "the flag stays until a reopen";
  ASSERT_TRUE(driver.reopen());
  EXPECT_TRUE(driver.sendCommand({0x03, 0x00}));
  // And the new reader delivers again.
  driver.close();
  driver.onResponse(sink.callback());
  ASSERT_TRUE(driver.open("", ""));
  const ByteBuffer report{0x07, 0x00, 0x44};
  vusb_queue_input_report(device, report.data(), report.size());
  // A report queued on the new handle reaches the sink through the callback set before this open.
  EXPECT_TRUE(waitUntil([&] { return sink.count() == 1; }));
}

TEST_F(VelmoDriverThreaded, ReadFailureIsReportedOncePerFailure) {
  const vusb_device_id device = plugDevice({});
  std::atomic<int> reports{0};
  driver.onReadFailure([&] { ++reports; });
  ASSERT_TRUE(driver.open("", ""));
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 1);
  ASSERT_TRUE(waitUntil([&] { return reports == 1; }));
  // Reads keep failing during the sleep. A count still at 1 shows the callback fires when reads
  // start to fail, not on every failed read.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // further failing reads
  EXPECT_EQ(reports, 1);
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 0);
  // A reopen clears the failure, so the next failing read is reported afresh.
  ASSERT_TRUE(driver.reopen());
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 1);
  EXPECT_TRUE(waitUntil([&] { return reports == 2; }));
}

TEST_F(VelmoDriverThreaded, ConcurrentSendsAndReopensNeverStartTwoReaders) {
  // Sends from two threads while a third keeps reopening: the driver's own
  // lock makes them take turns, so no reader thread is ever overwritten.
  const vusb_device_id device = plugDevice({});
  ASSERT_TRUE(driver.open("", ""));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) (void)driver.sendCommand({0x03, 0x00});
    });
  }
  threads.emplace_back([&] {
    // Every one of the twenty reopens must succeed although sends keep arriving from the other two
    // threads.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(driver.reopen());
    stop = true;
  });
  for (auto& thread : threads) thread.join();
  driver.close();
  // After the close no handle remains open, so no reopen left a handle behind.
  EXPECT_EQ(statsOf(device).hid_open_handles, 0u);
}

TEST_F(VelmoDriverThreaded, ReopenAndCloseAreRefusedFromTheCallback) {
  const vusb_device_id device = plugDevice({});
  std::atomic<int> calls{0};
  std::atomic<bool> reopenResult{true};
  driver.onResponse([&](const ByteBuffer&) {
    reopenResult = driver.reopen();
    driver.close();  // must neither join itself nor close
    ++calls;
  });
  ASSERT_TRUE(driver.open("", ""));
  const ByteBuffer report{0x07, 0x00, 0x01};
  vusb_queue_input_report(device, report.data(), report.size());
  ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
  // Called from the reader thread, reopen returns false and close does nothing, because either
  // would have to stop the very thread making the call. The single open call shows no reopen took
  // place.
  EXPECT_FALSE(reopenResult);
  EXPECT_TRUE(driver.isOpen());
  EXPECT_EQ(statsOf(device).hid_open_calls, 1u);
  // The reader is still alive and the driver still writes.
  vusb_queue_input_report(device, report.data(), report.size());
  ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
  EXPECT_TRUE(driver.sendCommand({0x03, 0x00}));
  driver.close();
  EXPECT_FALSE(driver.isOpen());
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

TEST_F(VelmoDriverThreaded, UnplugWhilePollingFailsCleanlyAndCloseReturns) {
  const vusb_device_id device = plugDevice({});
  addVendorBulkInterface(device);
  driver.onResponse(sink.callback());
  ASSERT_TRUE(driver.open("", ""));
  vusb_remove_device(device);
  ASSERT_TRUE(waitUntil([&] { return !driver.sendCommand({0x03, 0x00}); }));
  // Once the device is gone, its reads fail and sends stop, and a reopen finds nothing to open.
  EXPECT_FALSE(driver.reopen()) << "the path is gone";
  // After an unplug the driver still counts as open; only close releases it.
  EXPECT_TRUE(driver.isOpen());
  driver.close();
  EXPECT_FALSE(driver.isOpen());
  const vusb_global_stats global = globalStats();
  EXPECT_EQ(global.hid_handles, 0u);
  EXPECT_EQ(global.libusb_handles, 0u);
}

TEST_F(VelmoDriverThreaded, CloseDuringTheReadErrorPauseReleasesEverything) {
  // Repeated open/close while the reader pauses after failed reads: each
  // close must stop it and leave nothing behind.
  const vusb_device_id device = plugDevice({});
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(driver.open("", ""));
    vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 1);
    // Waiting until sends fail makes sure the reader has seen the failure, so the close lands
    // while it is pausing after failed reads.
    ASSERT_TRUE(waitUntil([&] { return !driver.sendCommand({0x03, 0x00}); }));
    driver.close();
    vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 0);
  }
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

TEST_F(VelmoDriverThreaded, DestructorStopsTheReader) {
  const vusb_device_id device = plugDevice({});
  {
    VelmoDriver scoped;
    scoped.onResponse(sink.callback());
    ASSERT_TRUE(scoped.open("", ""));
    const ByteBuffer report{0x07, 0x00, 0x01};
    vusb_queue_input_report(device, report.data(), report.size());
    ASSERT_TRUE(waitUntil([&] { return sink.count() == 1; }));
  }
  // Leaving the scope runs the destructor, which must stop the reader and release the HID handle
  // just as close does.
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

// ---- Reading on the caller's thread ---------------------------------------------

// The reader thread reads in slices and only lets the reading go while it
// stands aside, which it does after a report whose callback asks for it (as
// the SDK's does after an answer). Feeds such reports until the reading can
// be taken; the stand-aside is short, so a slow machine may need a few.
class VelmoDriverThreadedStandAside : public VelmoDriverThreaded {
 protected:
  // Call from the response callback: the reader stands aside after it.
  void primed() {
    // Asks the reader to stand aside once this callback returns; the counter then tells the test
    // thread that the request was made.
    driver.standAsideAfterThisReport();
    ++primes_;
  }
  // Returns true once the reading is held. Each attempt queues a one-byte 0x01 report, waits for
  // its callback to ask for the stand-aside, then calls takeReading. A call that misses the short
  // window is retried with a fresh report, up to 100 times. Returns false as soon as a callback
  // fails to run in time.
  bool takeReadingAfterAReport(vusb_device_id device) {
    const ByteBuffer prime{0x01};
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int before = primes_;
      vusb_queue_input_report(device, prime.data(), prime.size());
      if (!waitUntil([&] { return primes_ > before; })) return false;
      if (driver.takeReading()) return true;
    }
    return false;
  }
  // Atomic because the reader thread raises it while the test thread reads it.
  std::atomic<int> primes_{0};
};

TEST_F(VelmoDriverThreadedStandAside, CallerHoldingTheReadingGetsTheReportsOnItsOwnThread) {
  const vusb_device_id device = plugDevice({});
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  driver.onResponse([&](const ByteBuffer& report) {
    // Reports starting with 0x01 are the priming reports; only the others are recorded, with the
    // thread that delivered them.
    if (report[0] == 0x01) return primed();
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  });
  ASSERT_TRUE(driver.open("", ""));
  ASSERT_TRUE(takeReadingAfterAReport(device));
  EXPECT_FALSE(driver.takeReading()) << "held already";
  const ByteBuffer report{0x07, 0x00, 0x01};
  vusb_queue_input_report(device, report.data(), report.size());
  // readInput runs the callback on the calling thread. It returns a positive value after
  // delivering a report, 0 when the timeout passes with nothing queued, -1 when the read fails,
  // and kReadingStopped when the reading is not held or a close wants it back.
  EXPECT_GT(driver.readInput(1000), 0);
  EXPECT_EQ(driver.readInput(0), 0) << "nothing more queued";
  driver.giveBackReading();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(threads.size(), 1u);
    // The report was delivered on this test thread, inside readInput.
    EXPECT_EQ(threads[0], std::this_thread::get_id());
  }
  // Given back: the reader thread delivers again, on its own thread.
  vusb_queue_input_report(device, report.data(), report.size());
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return threads.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(threads[1], std::this_thread::get_id());
  }
  driver.close();  // before the locals the callback uses go
}

TEST_F(VelmoDriverThreadedStandAside, ReaderThreadStaysAsideWhileACallerHoldsTheReading) {
  const vusb_device_id device = plugDevice({});
  // Priming reports go to primed() and all others to the sink, so sink.count() counts only the
  // report that has to wait.
  driver.onResponse([this, forward = sink.callback()](const ByteBuffer& report) {
    if (report[0] == 0x01) return primed();
    forward(report);
  });
  ASSERT_TRUE(driver.open("", ""));
  ASSERT_TRUE(takeReadingAfterAReport(device));
  const ByteBuffer report{0x07, 0x00, 0x02};
  vusb_queue_input_report(device, report.data(), report.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sink.count(), 0u) << "the report waits for the caller";
  // The report is still queued in the device: while a caller holds the reading, the reader thread
  // does not read at all.
  EXPECT_EQ(statsOf(device).input_reports_queued, 1u);
  driver.giveBackReading();
  EXPECT_TRUE(waitUntil([&] { return sink.count() == 1; }));
}

TEST_F(VelmoDriverThreaded, ReadingCannotBeTakenWhileClosed) {
  plugDevice({});
  // takeReading refuses before the first open and again after a close.
  EXPECT_FALSE(driver.takeReading());
  EXPECT_EQ(driver.readInput(0), VelmoDriver::kReadingStopped) << "not held";
  ASSERT_TRUE(driver.open("", ""));
  driver.close();
  EXPECT_FALSE(driver.takeReading());
}

TEST_F(VelmoDriverThreadedStandAside, CloseFromAnotherThreadTakesTheReadingBack) {
  const vusb_device_id device = plugDevice({});
  driver.onResponse([this](const ByteBuffer&) { primed(); });
  ASSERT_TRUE(driver.open("", ""));
  ASSERT_TRUE(takeReadingAfterAReport(device));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    driver.close();
    closed = true;
  });
  // The caller's reads end with "stopped" once the close asks for the reading.
  int result = 0;
  // Reads with a 1 ms timeout until the close's request for the reading shows up as
  // kReadingStopped.
  ASSERT_TRUE(waitUntil([&] {
    result = driver.readInput(1);
    return result == VelmoDriver::kReadingStopped;
  }));
  EXPECT_FALSE(closed) << "the close waits until the reading is given back";
  // Giving the reading back lets the waiting close stop the reader and release the handle, which
  // the handle count then confirms.
  driver.giveBackReading();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

TEST_F(VelmoDriverThreadedStandAside, ReadFailureOnTheCallersThreadIsReportedOnce) {
  const vusb_device_id device = plugDevice({});
  std::atomic<int> failures{0};
  driver.onReadFailure([&] { ++failures; });
  driver.onResponse([this](const ByteBuffer&) { primed(); });
  ASSERT_TRUE(driver.open("", ""));
  ASSERT_TRUE(takeReadingAfterAReport(device));
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 1);
  // A failed read returns -1 on the caller's thread too, and the second failure does not call
  // onReadFailure again.
  EXPECT_EQ(driver.readInput(1), -1);
  EXPECT_EQ(driver.readInput(1), -1);
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(driver.sendCommand({0x03, 0x00})) << "as after a failure seen by the reader thread";
  driver.giveBackReading();
  // A reopen by the caller itself while holding the reading keeps it held.
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 0);
  ASSERT_TRUE(driver.reopen());
  // The reopen cleared the failure, so priming works again and the caller can take the reading
  // once more.
  ASSERT_TRUE(takeReadingAfterAReport(device));
  ASSERT_TRUE(driver.reopen());
  EXPECT_EQ(driver.readInput(0), 0);
  driver.giveBackReading();
  driver.close();  // before `failures` goes: the reader may still report
}

}  // namespace
}  // namespace velmo
