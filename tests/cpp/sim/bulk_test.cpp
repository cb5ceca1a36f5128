// Bulk transfers of the virtual layer: IN chunking and scripted timeouts and
// errors, the OUT sink and its scripted steps, records, handlers and unplug.
#include <libusb.h>

#include <future>
#include <numeric>

#include "tests/cpp/sim/sim_test_support.h"

namespace vusb::test {
namespace {

// Tests the virtual USB layer's bulk endpoints through libusb itself. The fixture builds a device
// with an HID interface and a vendor interface with 512-byte bulk endpoints, opens it as the only
// device libusb lists, and claims interface 1. read and write wrap libusb_bulk_transfer on the IN
// endpoint (0x82, bit 7 set) and the OUT endpoint (0x02). The device side is driven through
// VirtualDevice and the vusb_ calls: IN chunks are queued, OUT steps are scripted, and each
// scripted step is used by one transfer. Results are checked against the device's stats, its
// collected OUT data and its transfer records.
constexpr uint8_t kIn = 0x82;
constexpr uint8_t kOut = 0x02;

// A transfer's result and transferred count.
using Outcome = std::pair<int, int>;

class BulkTest : public VirtualUsbTest {
 protected:
  // The device is created before the listing, and the listing must hold exactly that one device.
  void SetUp() override {
    VirtualUsbTest::SetUp();
    DeviceSpec s = spec("bulk");
    s.usbInterfaces = hidAndVendorBulkInterfaces(512, kIn, kOut);
    device = VirtualDevice(s);
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    ASSERT_EQ(libusb_open(list[0], &handle), LIBUSB_SUCCESS);
    libusb_free_device_list(list, 1);
    ASSERT_EQ(libusb_claim_interface(handle, 1), LIBUSB_SUCCESS);
  }
  // Reverse of SetUp.
  void TearDown() override {
    libusb_release_interface(handle, 1);
    libusb_close(handle);
    libusb_exit(context);
    VirtualUsbTest::TearDown();
  }

  struct Result {
    int status;
    int transferred;
    Bytes data;
  };

  // The default timeout is 10 ms, and 0 waits without limit. transferred starts at -1 and is
  // clamped to 0 before the buffer is trimmed to what arrived.
  Result read(int length, unsigned timeout = 10) {
    Bytes buffer(static_cast<std::size_t>(length), 0);
    int transferred = -1;
    const int status = libusb_bulk_transfer(handle, kIn, buffer.data(), length, &transferred, timeout);
    buffer.resize(static_cast<std::size_t>(std::max(transferred, 0)));
    return {status, transferred, buffer};
  }

  Outcome write(Bytes data, unsigned timeout = 10) {
    int transferred = -1;
    const int status =
        libusb_bulk_transfer(handle, kOut, data.data(), static_cast<int>(data.size()), &transferred, timeout);
    return {status, transferred};
  }

  // Consecutive bytes from start, e.g. sequence(4, 6) = {6, 7, 8, 9}.
  static Bytes sequence(std::size_t length, uint8_t start = 0) {
    Bytes bytes(length);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
  }

  VirtualDevice device;
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
};

TEST_F(BulkTest, EachInTransferTakesFromOneChunk) {
  // Two chunks: 0..9 and 100..103.
  device.queueBulkIn(sequence(10, 0));
  device.queueBulkIn(sequence(4, 100));
  // min(requested, rest of chunk); the rest stays for the next transfer.
  const struct {
    int request;
    Bytes expected;
  } steps[] = {
      {6, sequence(6, 0)},
      {64, sequence(4, 6)},
      {64, sequence(4, 100)},
  };
  // Taking 6 bytes leaves 4 in the first chunk; the next 64-byte request gets just those 4 and
  // nothing from the second chunk.
  for (const auto& step : steps) {
    const Result r = read(step.request);
    EXPECT_EQ(r.status, LIBUSB_SUCCESS);
    EXPECT_EQ(r.data, step.expected);
  }
  // Both chunks are used up.
  EXPECT_EQ(device.stats().bulk_in_pending, 0u);
}

TEST_F(BulkTest, InWithNothingQueuedTimesOutEmpty) {
  const Result r = read(64, 5);
  EXPECT_EQ(r.status, LIBUSB_ERROR_TIMEOUT);
  // The timeout came with no bytes at all.
  EXPECT_EQ(r.transferred, 0);
}

TEST_F(BulkTest, WaitingInTransferWakesForData) {
  auto reader = std::async(std::launch::async, [&] { return read(16, 0); });  // no timeout
  // Still blocked after 20 ms, with nothing queued.
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  device.queueBulkIn(sequence(3));
  const Result r = reader.get();
  EXPECT_EQ(r.status, LIBUSB_SUCCESS);
  EXPECT_EQ(r.data, sequence(3));
}

TEST_F(BulkTest, ScriptedPartialTimeoutDeliversSomeBytes) {
  // The scripted timeout delivers 5 bytes, and unlike a plain read it crosses chunks: 0, 1, 2 from
  // the first and 10, 11 from the second.
  vusb_bulk_in_timeout_after(device.id(), 5);
  device.queueBulkIn(sequence(3, 0));
  device.queueBulkIn(sequence(4, 10));
  const Result partial = read(64);
  EXPECT_EQ(partial.status, LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(partial.transferred, 5);
  EXPECT_EQ(partial.data, (Bytes{0, 1, 2, 10, 11}));
  // The step is used up, so the next read succeeds with the 12 and 13 left in the chunk.
  const Result rest = read(64);
  EXPECT_EQ(rest.status, LIBUSB_SUCCESS);
  EXPECT_EQ(rest.data, (Bytes{12, 13}));
}

TEST_F(BulkTest, ScriptedPartialTimeoutIsLimitedByTheRequest) {
  vusb_bulk_in_timeout_after(device.id(), 100);
  device.queueBulkIn(sequence(50));
  const Result r = read(20);
  EXPECT_EQ(r.status, LIBUSB_ERROR_TIMEOUT);
  // The 20-byte request caps the scripted 100, so 30 of the 50 bytes stay pending.
  EXPECT_EQ(r.transferred, 20);
  EXPECT_EQ(device.stats().bulk_in_pending, 30u);
}

TEST_F(BulkTest, ScriptedInErrorReturnsItsCodeOnce) {
  vusb_bulk_in_error(device.id(), LIBUSB_ERROR_PIPE);
  device.queueBulkIn(sequence(2));
  // The scripted error fails one transfer with nothing taken; the 2 queued bytes wait for the next
  // read, which succeeds.
  const Result failed = read(8);
  EXPECT_EQ(failed.status, LIBUSB_ERROR_PIPE);
  EXPECT_EQ(failed.transferred, 0);
  EXPECT_EQ(read(8).status, LIBUSB_SUCCESS);
}

TEST_F(BulkTest, OutDefaultAcceptsEverythingInOrder) {
  EXPECT_EQ(write(sequence(3, 0)), Outcome(LIBUSB_SUCCESS, 3));
  EXPECT_EQ(write(sequence(2, 7)), Outcome(LIBUSB_SUCCESS, 2));
  EXPECT_EQ(device.bulkOutData(), (Bytes{0, 1, 2, 7, 8}));
  EXPECT_EQ(device.stats().bulk_out_received, 5u);
  // Clearing empties the collected OUT data.
  vusb_bulk_out_clear(device.id());
  EXPECT_TRUE(device.bulkOutData().empty());
}

TEST_F(BulkTest, OutScriptedStepsAreUsedOnePerTransfer) {
  vusb_bulk_out_accept_at_most(device.id(), 4);
  vusb_bulk_out_timeout_after(device.id(), 3);
  vusb_bulk_out_error(device.id(), LIBUSB_ERROR_IO);
  const Bytes data = sequence(10);
  // Steps in order: accept 4 of 10, time out after 3 of the remaining 6, fail with nothing on the
  // last 3, then the default accepts them. The collected data is the whole 10, so the timed-out
  // step's 3 bytes were kept.
  EXPECT_EQ(write(data), Outcome(LIBUSB_SUCCESS, 4));
  EXPECT_EQ(write(Bytes(data.begin() + 4, data.end())), Outcome(LIBUSB_ERROR_TIMEOUT, 3));
  EXPECT_EQ(write(Bytes(data.begin() + 7, data.end())), Outcome(LIBUSB_ERROR_IO, 0));
  EXPECT_EQ(write(Bytes(data.begin() + 7, data.end())), Outcome(LIBUSB_SUCCESS, 3));
  EXPECT_EQ(device.bulkOutData(), data);
}

TEST_F(BulkTest, PausedOutTimesOutUntilResumed) {
  vusb_bulk_out_pause(device.id(), 1);
  // While paused, a 5 ms write times out having taken nothing.
  EXPECT_EQ(write(sequence(8), 5), Outcome(LIBUSB_ERROR_TIMEOUT, 0));
  auto writer = std::async(std::launch::async, [&] { return write(sequence(8), 0); });
  ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Resuming wakes the writer that has no timeout, and it then delivers all 8 bytes.
  vusb_bulk_out_pause(device.id(), 0);
  EXPECT_EQ(writer.get(), Outcome(LIBUSB_SUCCESS, 8));
  EXPECT_EQ(device.bulkOutData(), sequence(8));
}

TEST_F(BulkTest, TransfersAreRecorded) {
  device.queueBulkIn(sequence(700));
  // The 700 queued bytes are read as 512 and then 188.
  read(512, 50);
  read(188, 50);
  write(sequence(3), 77);
  const auto records = device.bulkTransfers();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].endpoint, kIn);
  EXPECT_EQ(records[0].requested, 512u);
  EXPECT_EQ(records[0].timeout_ms, 50u);
  EXPECT_EQ(records[0].transferred, 512);
  EXPECT_EQ(records[1].requested, 188u);
  EXPECT_EQ(records[2].endpoint, kOut);
  EXPECT_EQ(records[2].timeout_ms, 77u);
  EXPECT_EQ(records[2].result, LIBUSB_SUCCESS);
  vusb_bulk_transfer_record record{};
  // Index 3 is past the three records, so the call gives -1.
  EXPECT_EQ(vusb_bulk_transfer_at(device.id(), 3, &record), -1);
}

TEST_F(BulkTest, OutHandlerSeesEachAcceptedTransfer) {
  std::vector<Bytes> seen;
  // The handler gets only the bytes each transfer had accepted, not all that was offered.
  device.onBulkOut([&](std::span<const uint8_t> data) { seen.emplace_back(data.begin(), data.end()); });
  vusb_bulk_out_accept_at_most(device.id(), 2);
  write(sequence(5));
  write(sequence(3, 2));
  // The limit of 2 took {0, 1} of five bytes; with that step used, the next write's {2, 3, 4} went
  // in whole.
  EXPECT_EQ(seen, (std::vector<Bytes>{{0, 1}, {2, 3, 4}}));
}

TEST_F(BulkTest, OutHandlerMayQueueTheAnswer) {
  // A device that answers each OUT block on IN, as a loopback.
  device.onBulkOut([this](std::span<const uint8_t> data) { device.queueBulkIn(data); });
  write(sequence(6));
  EXPECT_EQ(read(64).data, sequence(6));
}

TEST_F(BulkTest, UnknownOrNonBulkEndpointFails) {
  Bytes buffer(8);
  int transferred = -1;
  // 0x85 is not an endpoint of the device.
  EXPECT_EQ(libusb_bulk_transfer(handle, 0x85, buffer.data(), 8, &transferred, 5), LIBUSB_ERROR_IO);
  EXPECT_EQ(transferred, 0);
  // 0x81 is the HID interrupt endpoint.
  EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, buffer.data(), 8, &transferred, 5), LIBUSB_ERROR_IO);
}

TEST_F(BulkTest, UnplugWakesAWaitingTransfer) {
  // Waits without limit until the unplug.
  auto reader = std::async(std::launch::async, [&] { return read(16, 0); });
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  device.unplug();
  const Result r = reader.get();
  EXPECT_EQ(r.status, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(r.transferred, 0);
  // After the unplug, OUT transfers fail too.
  EXPECT_EQ(write(sequence(2)).first, LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(BulkTest, UnplugCutsAScriptedTimeoutShort) {
  // A scripted timeout after 1 byte with a 60000 ms transfer timeout: the writer is still waiting
  // at 20 ms, and the unplug ends the wait with NO_DEVICE.
  vusb_bulk_out_timeout_after(device.id(), 1);
  auto writer = std::async(std::launch::async, [&] { return write(sequence(4), 60000); });
  ASSERT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  device.unplug();
  EXPECT_EQ(writer.get().first, LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace
}  // namespace vusb::test
