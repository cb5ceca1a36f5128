// The hidapi side of the virtual layer: enumeration, opening, writes, reads,
// the input queue limit, faults and unplug.
#include <hidapi.h>

#include <atomic>
#include <cwchar>
#include <future>
#include <thread>

#include "tests/cpp/sim/sim_test_support.h"

namespace vusb::test {
namespace {

using HidEnumerationTest = VirtualUsbTest;

// Walks the linked list from hid_enumerate through next and copies each path in list order, then
// frees the list so no caller holds it; when hid_enumerate returns null the loop body never runs
// and the result is empty.
std::vector<std::string> enumeratedPaths(unsigned short vendorId, unsigned short productId) {
  std::vector<std::string> paths;
  hid_device_info* list = hid_enumerate(vendorId, productId);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) paths.emplace_back(d->path);
  hid_free_enumeration(list);
  return paths;
}

// Three devices give every mix of a shared and a distinct id; for example vid 0 with pid 0x0001
// matches a and c, since a zero id is not compared.
TEST_F(HidEnumerationTest, FiltersByIdsWithZeroMeaningAny) {
  VirtualDevice a(spec("a", 0x1111, 0x0001));
  VirtualDevice b(spec("b", 0x1111, 0x0002));
  VirtualDevice c(spec("c", 0x2222, 0x0001));

  struct Case {
    unsigned short vendorId;
    unsigned short productId;
    std::vector<std::string> paths;
  };
  // Expected paths are in creation order a, b, c; the last two rows check that a vendor match
  // alone, or an unknown vendor, gives an empty result.
  const Case cases[] = {
      {0, 0, {"a", "b", "c"}}, {0x1111, 0, {"a", "b"}}, {0, 0x0001, {"a", "c"}},
      {0x1111, 0x0002, {"b"}}, {0x2222, 0x0002, {}},    {0x3333, 0, {}},
  };
  // Named c2 so it does not hide device c; the ids are streamed so a failing row shows which
  // filter it was.
  for (const Case& c2 : cases) {
    EXPECT_EQ(enumeratedPaths(c2.vendorId, c2.productId), c2.paths) << "vid " << c2.vendorId << " pid " << c2.productId;
  }
}

// With no devices, and with a device the filter rejects, the result is null rather than an empty
// list, so callers must handle null.
TEST_F(HidEnumerationTest, ReturnsNullWhenNothingMatches) {
  EXPECT_EQ(hid_enumerate(0, 0), nullptr);
  VirtualDevice a(spec("a", 0x1111, 0x0001));
  EXPECT_EQ(hid_enumerate(0x9999, 0), nullptr);
}

TEST_F(HidEnumerationTest, FillsEveryFieldOfTheRecord) {
  // Every field gets a value that differs from what spec supplies, so a field left uncopied would
  // show; the serial holds a non-ASCII character to check that wide strings pass through
  // unchanged.
  DeviceSpec s = spec("/dev/virtual/7", 0xABCD, 0x0042);
  s.serialNumber = L"SN-\u00e9-01";
  s.manufacturer = L"Maker";
  s.product = L"Gadget";
  s.releaseNumber = 0x0213;
  s.interfaceNumber = 3;
  s.usagePage = 0xFF42;
  s.usage = 0x0007;
  s.busType = HID_API_BUS_I2C;
  VirtualDevice device(s);

  hid_device_info* list = hid_enumerate(0, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->path, "/dev/virtual/7");
  EXPECT_EQ(list->vendor_id, 0xABCD);
  EXPECT_EQ(list->product_id, 0x0042);
  ASSERT_NE(list->serial_number, nullptr);
  EXPECT_EQ(std::wcscmp(list->serial_number, L"SN-\u00e9-01"), 0);
  EXPECT_EQ(list->release_number, 0x0213);
  ASSERT_NE(list->manufacturer_string, nullptr);
  EXPECT_EQ(std::wcscmp(list->manufacturer_string, L"Maker"), 0);
  ASSERT_NE(list->product_string, nullptr);
  EXPECT_EQ(std::wcscmp(list->product_string, L"Gadget"), 0);
  EXPECT_EQ(list->usage_page, 0xFF42);
  EXPECT_EQ(list->usage, 0x0007);
  EXPECT_EQ(list->interface_number, 3);
  EXPECT_EQ(list->bus_type, HID_API_BUS_I2C);
  // Only one device is plugged, so the list has exactly one record.
  EXPECT_EQ(list->next, nullptr);
  hid_free_enumeration(list);
}

TEST_F(HidEnumerationTest, MissingStringsAreNull) {
  // spec alone sets no serial, manufacturer or product, and the record carries null pointers for
  // them, so readers must check before calling wcscmp.
  VirtualDevice device(spec("a"));
  hid_device_info* list = hid_enumerate(0, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->serial_number, nullptr);
  EXPECT_EQ(list->manufacturer_string, nullptr);
  EXPECT_EQ(list->product_string, nullptr);
  hid_free_enumeration(list);
}

TEST_F(HidEnumerationTest, DevicePathIsTheSpecPathCutToTheBuffer) {
  VirtualDevice device(spec("/dev/virtual/path"));
  char buffer[8] = {'x'};
  // Like snprintf, the result is the full length of the path, 17 for this one, whatever the buffer
  // size; a null buffer of size 0 only asks for that length.
  EXPECT_EQ(vusb_device_path(device.id(), nullptr, 0), 17u);
  EXPECT_EQ(vusb_device_path(device.id(), buffer, sizeof buffer), 17u);
  // With 8 bytes the copy stops at 7 characters plus the terminator.
  EXPECT_STREQ(buffer, "/dev/vi");
  const vusb_device_id gone = device.id();
  device.unplug();
  // The id taken while plugged no longer names a device, so the call reports length 0.
  EXPECT_EQ(vusb_device_path(gone, buffer, sizeof buffer), 0u);
}

TEST_F(HidEnumerationTest, UnpluggedDevicesDisappearAndListsAreTracked) {
  VirtualDevice a(spec("a"));
  VirtualDevice b(spec("b"));
  hid_device_info* before = hid_enumerate(0, 0);
  a.unplug();
  EXPECT_EQ(enumeratedPaths(0, 0), std::vector<std::string>{"b"});
  // A list taken before the unplug stays readable until freed.
  ASSERT_NE(before, nullptr);
  EXPECT_STREQ(before->path, "a");

  // hid_enumerations counts lists not yet freed: enumeratedPaths freed its own, so only before is
  // live, and freeing it brings the count to 0.
  vusb_global_stats stats{};
  vusb_get_global_stats(&stats);
  EXPECT_EQ(stats.hid_enumerations, 1u);
  hid_free_enumeration(before);
  vusb_get_global_stats(&stats);
  EXPECT_EQ(stats.hid_enumerations, 0u);
}

TEST_F(HidEnumerationTest, InitAndExitAreCounted) {
  // Each call is counted on its own: a second init still returns 0, and one exit after two inits
  // leaves the counts at 2 and 1.
  EXPECT_EQ(hid_init(), 0);
  EXPECT_EQ(hid_init(), 0);
  EXPECT_EQ(hid_exit(), 0);
  vusb_global_stats stats{};
  vusb_get_global_stats(&stats);
  EXPECT_EQ(stats.hid_init_calls, 2u);
  EXPECT_EQ(stats.hid_exit_calls, 1u);
}

// ---------------------------------------------------------------------------

using HidOpenTest = VirtualUsbTest;

TEST_F(HidOpenTest, OpensByPathAndCountsCalls) {
  VirtualDevice device(spec("p"));
  // An unknown path and a null path both fail with null, and hid_error with a null handle then
  // gives a message.
  EXPECT_EQ(hid_open_path("missing"), nullptr);
  EXPECT_NE(hid_error(nullptr), nullptr);
  EXPECT_EQ(hid_open_path(nullptr), nullptr);

  // The same path can be open twice at once; each open adds to both hid_open_calls and
  // hid_open_handles.
  hid_device* first = hid_open_path("p");
  hid_device* second = hid_open_path("p");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(device.stats().hid_open_calls, 2u);
  EXPECT_EQ(device.stats().hid_open_handles, 2u);
  hid_close(first);
  hid_close(second);
  // Closing null is accepted and leaves the handle count at 0 after the two real closes.
  hid_close(nullptr);
  EXPECT_EQ(device.stats().hid_open_handles, 0u);
}

TEST_F(HidOpenTest, OpenFaultHoldsUntilCleared) {
  VirtualDevice device(spec("p"));
  // For opens a value of 1 holds across calls until set back to 0; failed opens still count as
  // calls but never as handles.
  ASSERT_EQ(vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_OPEN, 1), 0);
  EXPECT_EQ(hid_open_path("p"), nullptr);
  EXPECT_EQ(hid_open_path("p"), nullptr);
  EXPECT_EQ(device.stats().hid_open_calls, 2u);
  EXPECT_EQ(device.stats().hid_open_handles, 0u);

  ASSERT_EQ(vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_OPEN, 0), 0);
  hid_device* handle = hid_open_path("p");
  EXPECT_NE(handle, nullptr);
  hid_close(handle);
}

TEST_F(HidOpenTest, OpenFaultIsPerDevice) {
  VirtualDevice broken(spec("broken"));
  VirtualDevice fine(spec("fine"));
  // The fault is set only on broken, so the device at the other path still opens.
  vusb_set_hid_fault(broken.id(), VUSB_FAULT_HID_OPEN, 1);
  EXPECT_EQ(hid_open_path("broken"), nullptr);
  hid_device* handle = hid_open_path("fine");
  EXPECT_NE(handle, nullptr);
  hid_close(handle);
}

TEST_F(HidOpenTest, OpenByIdsAndSerial) {
  DeviceSpec s = spec("with-serial", 0x1111, 0x0002);
  s.serialNumber = L"ABC";
  VirtualDevice noSerial(spec("no-serial", 0x1111, 0x0002));
  VirtualDevice withSerial(s);

  // With a null serial the first device with matching ids is opened, noSerial here as it was
  // created first; the handle counts show which device was chosen.
  hid_device* any = hid_open(0x1111, 0x0002, nullptr);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(noSerial.stats().hid_open_handles, 1u);
  hid_device* bySerial = hid_open(0x1111, 0x0002, L"ABC");
  ASSERT_NE(bySerial, nullptr);
  EXPECT_EQ(withSerial.stats().hid_open_handles, 1u);
  // Serials compare case by case, so lower-case abc matches neither device.
  EXPECT_EQ(hid_open(0x1111, 0x0002, L"abc"), nullptr);
  hid_close(any);
  hid_close(bySerial);
}

// ---------------------------------------------------------------------------

class HidIoTest : public VirtualUsbTest {
 protected:
  // Each test starts with a device at path io and an open handle to it; the ASSERT stops the test
  // if the open fails.
  void SetUp() override {
    VirtualUsbTest::SetUp();
    device = VirtualDevice(spec("io"));
    handle = hid_open_path("io");
    ASSERT_NE(handle, nullptr);
  }
  // Runs after every test, including those that unplugged io, so hid_close here also meets a
  // handle whose device is gone.
  void TearDown() override {
    hid_close(handle);
    VirtualUsbTest::TearDown();
  }

  // Default-constructed, then replaced in SetUp by the plugged io device.
  VirtualDevice device;
  hid_device* handle = nullptr;
};

TEST_F(HidIoTest, WriteHandsTheReportWithoutItsIdToTheHandler) {
  std::vector<uint8_t> seen;
  std::size_t seenRaw = 0;
  device.onOutputReport([&](std::span<const uint8_t> report, std::size_t raw) {
    seen.assign(report.begin(), report.end());
    seenRaw = raw;
  });
  // 65 bytes is report id 0 followed by a full 64-byte report; the id byte is dropped before the
  // handler, which also gets the raw length, and hid_write returns all 65.
  std::vector<uint8_t> raw(65, 0);
  raw[1] = 0xAA;
  raw[64] = 0xBB;
  EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), 65);
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.front(), 0xAA);
  EXPECT_EQ(seen.back(), 0xBB);
  EXPECT_EQ(seenRaw, 65u);
}

// The handler sees the raw bytes less a leading zero id, cut to 64, while hid_write still returns
// the raw length; for example 100 zero bytes lose the id and are cut from 99 to 64.
TEST_F(HidIoTest, ReportLengthFollowsTheRawLength) {
  std::vector<std::size_t> lengths;
  device.onOutputReport([&](std::span<const uint8_t> report, std::size_t) { lengths.push_back(report.size()); });
  struct Case {
    std::vector<uint8_t> raw;
    std::size_t expected;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(65, 0), 64},      // report id 0 + one full report
      {std::vector<uint8_t>(10, 0), 9},       // short: not padded
      {std::vector<uint8_t>(100, 0), 64},     // too long: cut at the report size
      {std::vector<uint8_t>{7, 1, 2, 3}, 4},  // non-zero first byte belongs to the report
  };
  for (const Case& c : cases) {
    lengths.clear();
    EXPECT_EQ(hid_write(handle, c.raw.data(), c.raw.size()), static_cast<int>(c.raw.size()));
    ASSERT_EQ(lengths.size(), 1u);
    EXPECT_EQ(lengths.front(), c.expected) << "raw length " << c.raw.size();
  }
}

TEST_F(HidIoTest, WriteCountersTrackEveryCall) {
  const std::vector<uint8_t> a(65, 0);
  const std::vector<uint8_t> b(12, 0);
  hid_write(handle, a.data(), a.size());
  hid_write(handle, b.data(), b.size());
  const auto stats = device.stats();
  EXPECT_EQ(stats.hid_write_calls, 2u);
  // last_write_length keeps the raw length of the latest write, 12, not the 11-byte report.
  EXPECT_EQ(stats.last_write_length, 12u);
}

TEST_F(HidIoTest, WriteFaultFailsTheNextWritesOnly) {
  int calls = 0;
  device.onOutputReport([&](std::span<const uint8_t>, std::size_t) { ++calls; });
  // A positive write fault is a count: the next two writes return -1 without reaching the handler,
  // then writes work again; failed writes still count in hid_write_calls, giving 3.
  ASSERT_EQ(vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_WRITE, 2), 0);
  const std::vector<uint8_t> raw(65, 0);
  EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), -1);
  EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), -1);
  EXPECT_NE(hid_error(handle), nullptr);
  EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), 65);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device.stats().hid_write_calls, 3u);
}

TEST_F(HidIoTest, NegativeWriteFaultHoldsUntilCleared) {
  // A negative count keeps every write failing, five in a row here, until the fault is set to 0.
  vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_WRITE, -1);
  const std::vector<uint8_t> raw(65, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), -1);
  vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_WRITE, 0);
  EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), 65);
}

TEST_F(HidIoTest, ReadReturnsQueuedReportsPaddedToTheReportSize) {
  ASSERT_TRUE(device.queueInputReport(std::vector<uint8_t>{1, 2, 3}));
  std::vector<uint8_t> buffer(64, 0xEE);
  // A 3-byte report read into a 64-byte buffer comes back at the full report size, 64, with the
  // bytes after it zeroed over the 0xEE fill.
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), 64);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(buffer[63], 0);
}

TEST_F(HidIoTest, ReadCopiesAtMostTheBufferLength) {
  device.queueInputReport(std::vector<uint8_t>(64, 9));
  std::vector<uint8_t> buffer(10, 0);
  // The queued report is 64 bytes but only 10 fit, and the count returned is the bytes copied.
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), 10);
}

TEST_F(HidIoTest, OverlongInputReportIsRefused) {
  // 65 bytes exceed the 64-byte report size, so queueInputReport returns false and nothing is
  // queued.
  EXPECT_FALSE(device.queueInputReport(std::vector<uint8_t>(65, 1)));
  EXPECT_EQ(device.stats().input_reports_queued, 0u);
}

TEST_F(HidIoTest, ReadTimesOutWithZero) {
  std::vector<uint8_t> buffer(64);
  // With an empty queue a 0 timeout returns 0 at once and a 20 ms timeout returns 0 after waiting.
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), 0);
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 20), 0);
}

TEST_F(HidIoTest, BlockedReadWakesForAReport) {
  // Timeout -1 waits without limit; the report may be queued before or after the reader blocks,
  // and either way the read returns it padded to 64.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buffer(64);
    const int n = hid_read_timeout(handle, buffer.data(), buffer.size(), -1);
    return std::make_pair(n, buffer[0]);
  });
  device.queueInputReport(std::vector<uint8_t>{0x5A});
  const auto [count, first] = reader.get();
  EXPECT_EQ(count, 64);
  EXPECT_EQ(first, 0x5A);
}

TEST_F(HidIoTest, QueueKeepsTheNewestThirtyReports) {
  // The queue holds at most 30 reports and drops the oldest: of values 0 to 34, values 0 to 4 are
  // dropped and 5 to 34 are read back in order, after which the queue is empty.
  for (int i = 0; i < 35; ++i) device.queueInputReport(std::vector<uint8_t>{static_cast<uint8_t>(i)});
  // input_reports_queued is the number now waiting, which is why it falls back to 0 once reads
  // drain the queue.
  EXPECT_EQ(device.stats().input_reports_queued, 30u);
  EXPECT_EQ(device.stats().input_reports_dropped, 5u);
  std::vector<uint8_t> buffer(64);
  for (int expected = 5; expected < 35; ++expected) {
    ASSERT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), 64);
    EXPECT_EQ(buffer[0], expected);
  }
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), 0);
}

TEST_F(HidIoTest, PacedQueueingWaitsForTheReader) {
  std::atomic<bool> stop{false};
  std::vector<uint8_t> order;
  // The reader polls with a 10 ms timeout so it notices stop; only it touches order until the
  // join.
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64);
    while (!stop) {
      if (hid_read_timeout(handle, buffer.data(), buffer.size(), 10) > 0) order.push_back(buffer[0]);
    }
  });
  for (int i = 0; i < 100; ++i) {
    const uint8_t value = static_cast<uint8_t>(i);
    // With a 5000 ms limit the paced call waits for room instead of dropping, so 100 reports pass
    // through the 30-report queue and each call returns 0.
    ASSERT_EQ(vusb_queue_input_report_paced(device.id(), &value, 1, 5000), 0);
  }
  // The reader drains the rest; nothing was dropped on the way.
  while (device.stats().input_reports_queued != 0) std::this_thread::yield();
  // stop is set only once the queue is empty, so the reader has taken all 100 before it exits.
  stop = true;
  reader.join();
  EXPECT_EQ(device.stats().input_reports_dropped, 0u);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_F(HidIoTest, ReadFaultHoldsUntilCleared) {
  device.queueInputReport(std::vector<uint8_t>{1});
  // The read fault with value 1 fails every read, hid_read as well as hid_read_timeout, even with
  // a report waiting.
  vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_READ, 1);
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), -1);
  EXPECT_EQ(hid_read(handle, buffer.data(), buffer.size()), -1);
  vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_READ, 0);
  // The failed reads did not consume the report, so it comes back once the fault is cleared.
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), 64);
}

TEST_F(HidIoTest, HandlerMayAnswerByQueueingReports) {
  // The handler runs within hid_write and queues the first four bytes, so the answer is already
  // waiting when the read with timeout 0 follows.
  device.onOutputReport(
      [this](std::span<const uint8_t> report, std::size_t) { device.queueInputReport(report.subspan(0, 4)); });
  const std::vector<uint8_t> raw = withReportId({4, 3, 2, 1});
  // withReportId puts one byte in front of the four, so the write returns 5.
  ASSERT_EQ(hid_write(handle, raw.data(), raw.size()), 5);
  std::vector<uint8_t> buffer(64);
  ASSERT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), 64);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST_F(HidIoTest, UnplugWakesABlockedReaderWithAnError) {
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buffer(64);
    return hid_read_timeout(handle, buffer.data(), buffer.size(), -1);
  });
  // Give the reader time to block, so that the wake-up itself is tested.
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Unplugging wakes the blocked reader, which returns -1 instead of waiting on.
  device.unplug();
  EXPECT_EQ(reader.get(), -1);
}

TEST_F(HidIoTest, HandleStaysDeadAfterUnplugEvenWhenThePathReturns) {
  // A handle belongs to the device it was opened on: a new device at the same path, even with a
  // report queued, does not revive it, and reads with or without a timeout and writes all fail.
  device.unplug();
  VirtualDevice again(spec("io"));
  again.queueInputReport(std::vector<uint8_t>{1});
  std::vector<uint8_t> buffer(64);
  const std::vector<uint8_t> raw(65, 0);
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 0), -1);
  EXPECT_EQ(hid_read_timeout(handle, buffer.data(), buffer.size(), 50), -1);
  EXPECT_EQ(hid_write(handle, raw.data(), raw.size()), -1);
  EXPECT_NE(hid_error(handle), nullptr);

  // Only a new open reaches the new device and its queued report.
  hid_device* fresh = hid_open_path("io");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(hid_read_timeout(fresh, buffer.data(), buffer.size(), 0), 64);
  hid_close(fresh);
}

TEST_F(HidIoTest, ConcurrentReaderAndWriterShareTheHandle) {
  // The device echoes each write; a reader thread collects the echoes.
  device.onOutputReport([this](std::span<const uint8_t> report, std::size_t) {
    // The echo is paced, so when the queue is full the handler, and with it hid_write, waits for
    // the reader instead of dropping.
    vusb_queue_input_report_paced(device.id(), report.data(), 1, 5000);
  });
  constexpr int kWrites = 200;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64);
    int received = 0;
    while (received < kWrites) {
      // Each read waits up to 100 ms; a -1 would end the thread through ASSERT_GE, and the loop
      // stops after 200 echoes.
      const int n = hid_read_timeout(handle, buffer.data(), buffer.size(), 100);
      ASSERT_GE(n, 0);
      if (n > 0) ++received;
    }
  });
  std::vector<uint8_t> raw(65, 0);
  for (int i = 0; i < kWrites; ++i) {
    raw[1] = static_cast<uint8_t>(i);
    ASSERT_EQ(hid_write(handle, raw.data(), raw.size()), 65);
  }
  reader.join();
  // All 200 echoes were queued without a drop.
  EXPECT_EQ(device.stats().input_reports_dropped, 0u);
}

TEST_F(HidIoTest, LargeReportDeviceUsesItsSize) {
  DeviceSpec s = spec("big");
  // reportSize replaces the 64-byte default: a 1025-byte write with a zero id gives a 1024-byte
  // report, and a 1024-byte report reads back at full length.
  s.reportSize = 1024;
  VirtualDevice big(s);
  hid_device* h = hid_open_path("big");
  ASSERT_NE(h, nullptr);
  std::size_t seen = 0;
  big.onOutputReport([&](std::span<const uint8_t> report, std::size_t) { seen = report.size(); });
  const std::vector<uint8_t> raw(1025, 0);
  EXPECT_EQ(hid_write(h, raw.data(), raw.size()), 1025);
  EXPECT_EQ(seen, 1024u);
  big.queueInputReport(std::vector<uint8_t>(1024, 1));
  std::vector<uint8_t> buffer(1024);
  EXPECT_EQ(hid_read_timeout(h, buffer.data(), buffer.size(), 0), 1024);
  hid_close(h);
}

TEST_F(HidIoTest, ClosedHandleIsRejected) {
  // After close the handle is refused with -1 and a second close changes nothing, so only the
  // fixture's handle stays counted.
  hid_device* extra = hid_open_path("io");
  hid_close(extra);
  const std::vector<uint8_t> raw(65, 0);
  EXPECT_EQ(hid_write(extra, raw.data(), raw.size()), -1);
  hid_close(extra);  // a second close does nothing
  EXPECT_EQ(device.stats().hid_open_handles, 1u);
}

}  // namespace
}  // namespace vusb::test
