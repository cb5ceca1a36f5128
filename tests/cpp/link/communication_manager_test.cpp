/*
 * Tests CommunicationManager against a virtual USB device: connecting and disconnecting, splitting
 * frames into HID reports, reopening after a failure, bulk transfers, frame observers, and use
 * together with BlockingApi. The expected packets come from UsbTransferProtocol itself, so each
 * test compares the manager's writes with that packetization instead of with hand-built bytes.
 * OutputRecorder captures the written reports, and the vusb_* calls inject input reports and
 * faults and read counters. In the *Threaded* suites, frames arrive on the manager's reader
 * thread. FrameSink and ObservedFrames take a lock so the test thread can poll them through
 * waitUntil.
 */
#include "link/communication_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "link/blocking_api.h"
#include "link/usb_transfer_protocol.h"
#include "sim/usb/scripted_adapter.h"
#include "tests/cpp/link/virtual_usb_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// Fills the buffer with seed, seed+1, and so on, wrapping past 255 as uint8_t does; pattern(3, 7)
// gives {7, 8, 9}. Long buffers such as 700 bytes therefore repeat, yet each position still
// differs from its neighbours.
ByteBuffer pattern(std::size_t length, std::uint8_t seed = 1) {
  ByteBuffer bytes(length);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

// The transfer packets of a frame, as the adapter would send them.
std::vector<ByteBuffer> packetsOf(const ByteBuffer& frame, std::uint64_t endpointSize) {
  std::vector<ByteBuffer> packets;
  // Uses the protocol's own packet builder, so a change to the packet format changes the
  // expectation as well.
  UsbTransferProtocol(endpointSize).createUsbOutTransferPackets(packets, frame);
  return packets;
}

// Pads a packet with zeros to a full report, which is how the recorder sees writes; resize would
// truncate a packet longer than reportSize.
ByteBuffer withFill(ByteBuffer packet, std::size_t reportSize) {
  packet.resize(reportSize, 0);
  return packet;
}

// Collects the complete frames the manager delivers on the reader thread.
class FrameSink {
 public:
  // The lambda holds this, so the sink must outlive every delivery the manager can still make. The
  // lock matters because the manager's reader thread pushes while the test thread reads count() or
  // frames().
  ResponseCallback callback() {
    return [this](const ByteBuffer& frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Returns a copy taken under the lock, so callers can inspect it while delivery continues.
  std::vector<ByteBuffer> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ByteBuffer> frames_;
};

class CommunicationManagerTest : public VirtualUsbTest {
 protected:
  // The recorder is attached to the device before connect, so it captures every report the manager
  // writes. An assertion failure returns early and skips the rest of the helper.
  void plugAndConnect(const AdapterOptions& options = {}) {
    device = plugDevice(options);
    ASSERT_NE(device, 0u);
    recorder.emplace(device);
    ASSERT_TRUE(manager.connect("", ""));
  }

  // Stays 0 in tests that never plug a device; the fixtures use 0 as "no device", as the check
  // above shows.
  vusb_device_id device = 0;
  std::optional<OutputRecorder> recorder;
  CommunicationManager manager;
};

TEST_F(CommunicationManagerTest, ConnectFailsWithoutAdapterAndNothingIsSent) {
  EXPECT_FALSE(manager.connect("", ""));
  // With no connection, sendRequest fails instead of queuing the frame.
  EXPECT_FALSE(manager.sendRequest({1, 0, 1, 1}));
  EXPECT_FALSE(manager.isBulkAvailable());
}

TEST_F(CommunicationManagerTest, ReportsBeforeTheFirstConnectAreIgnored) {
  FrameSink sink;
  manager.assignCallback(sink.callback());
  // Feeds a report straight into the response path, as the reader would, to show that a manager
  // that was never connected delivers nothing.
  manager.onDriverResponseCallback({0x0F, 0x00, 1, 2, 3});
  EXPECT_EQ(sink.count(), 0u);
}

TEST_F(CommunicationManagerTest, EmptyFrameWritesNothing) {
  plugAndConnect();
  // An empty frame counts as success and performs zero HID writes.
  EXPECT_TRUE(manager.sendRequest({}));
  EXPECT_EQ(statsOf(device).hid_write_calls, 0u);
}

TEST_F(CommunicationManagerTest, FrameIsWrittenAsFilledTransferPackets) {
  plugAndConnect();
  const ByteBuffer frame = pattern(130);
  ASSERT_TRUE(manager.sendRequest(frame));
  const auto reports = recorder->reports();
  const auto packets = packetsOf(frame, 64);
  // 130 bytes over a 64-byte endpoint need three reports.
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i], withFill(packets[i], 64));
  // The first little-endian u16 of each report is pinned to these literal header values,
  // independently of packetsOf.
  EXPECT_EQ(wire::getU16(reports[0], 0), 0x00F9);
  EXPECT_EQ(wire::getU16(reports[1], 0), 0x00F8);
  EXPECT_EQ(wire::getU16(reports[2], 0), 0x001A);
}

TEST_F(CommunicationManagerTest, LargeModelUsesItsEndpointSize) {
  plugAndConnect(AdapterOptions().large());
  const ByteBuffer frame = pattern(1023);
  ASSERT_TRUE(manager.sendRequest(frame));
  const auto reports = recorder->reports();
  ASSERT_EQ(reports.size(), 2u);
  // The large adapter's reports are 1024 bytes, so a 1023-byte frame still takes two reports.
  EXPECT_EQ(reports[0].size(), 1024u);
  EXPECT_EQ(wire::getU16(reports[0], 0), 0x0FF9);
  EXPECT_EQ(wire::getU16(reports[1], 0), 0x0006);
  // The device counts 1025 bytes for the last write, one more than the 1024-byte report the
  // recorder returns; both sizes are pinned here.
  EXPECT_EQ(statsOf(device).last_write_length, 1025u);
}

TEST_F(CommunicationManagerTest, FailedWriteReopensOnceAndResendsTheWholeFrame) {
  plugAndConnect();
  // The second packet's write fails once.
  recorder->onReport([this](std::size_t count) {
    // After the first report is recorded, a single write fault makes the second packet's write
    // fail, and that failed write never reaches the recorder.
    if (count == 1) vusb_set_hid_fault(device, VUSB_FAULT_HID_WRITE, 1);
  });
  const ByteBuffer frame = pattern(130);
  ASSERT_TRUE(manager.sendRequest(frame));
  const auto packets = packetsOf(frame, 64);
  const auto reports = recorder->reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0], withFill(packets[0], 64));
  // reports[0] is the packet sent before the failure. The next three are the whole frame resent
  // from its first packet, which gives 1 + 3 = 4 reports.
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(reports[i + 1], withFill(packets[i], 64));
  const vusb_device_stats stats = statsOf(device);
  EXPECT_EQ(stats.hid_open_calls, 2u) << "exactly one reopen";
  // Two opens but one live handle, so the reopen released the old handle.
  EXPECT_EQ(stats.hid_open_handles, 1u);
}

TEST_F(CommunicationManagerTest, FailedReopenGivesUpAfterOneAttempt) {
  plugAndConnect();
  // Writes keep failing here, and the one reopen attempt also fails.
  vusb_set_hid_fault(device, VUSB_FAULT_HID_WRITE, -1);
  vusb_set_hid_fault(device, VUSB_FAULT_HID_OPEN, 1);
  EXPECT_FALSE(manager.sendRequest(pattern(130)));
  const vusb_device_stats stats = statsOf(device);
  EXPECT_EQ(stats.hid_open_calls, 2u);
  // The open count of 2 is the initial connect plus the single reopen, and no further reopen is
  // tried.
  EXPECT_EQ(stats.hid_write_calls, 1u) << "the packets after the failing one are not written";
}

TEST_F(CommunicationManagerTest, FailedResendIsNotRetriedAgain) {
  plugAndConnect();
  vusb_set_hid_fault(device, VUSB_FAULT_HID_WRITE, -1);
  EXPECT_FALSE(manager.sendRequest(pattern(130)));
  const vusb_device_stats stats = statsOf(device);
  EXPECT_EQ(stats.hid_open_calls, 2u);
  // One failing write of the first packet, one reopen, one failing resend of the first packet, and
  // then sendRequest gives up.
  EXPECT_EQ(stats.hid_write_calls, 2u);
  // The manager is still usable once writes work again.
  vusb_set_hid_fault(device, VUSB_FAULT_HID_WRITE, 0);
  EXPECT_TRUE(manager.sendRequest(pattern(10)));
}

TEST_F(CommunicationManagerTest, ConnectNamingTheOpenDeviceKeepsTheConnection) {
  plugAndConnect();
  EXPECT_TRUE(manager.connect("", ""));
  // The default options' path names the device already plugged, so connect keeps the open handle
  // rather than reopening it.
  EXPECT_TRUE(manager.connect(AdapterOptions{}.path, ""));
  EXPECT_TRUE(manager.sendRequest(pattern(10)));
  EXPECT_EQ(statsOf(device).hid_open_calls, 1u);
}

TEST_F(CommunicationManagerTest, ConnectNamingNothingWhileConnectedFails) {
  plugAndConnect();
  // True would leave the caller talking to a device it did not name.
  EXPECT_FALSE(manager.connect("elsewhere", ""));
  EXPECT_FALSE(manager.sendRequest(pattern(10)));
  // The refused connect also drops the existing connection: no HID handle remains anywhere.
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

TEST_F(CommunicationManagerTest, DisconnectedManagerRefusesToSend) {
  plugAndConnect();
  manager.disconnect();
  EXPECT_FALSE(manager.sendRequest(pattern(10)));
  EXPECT_EQ(statsOf(device).hid_write_calls, 0u);
  // disconnect releases the HID handle, so a later connect opens a fresh one.
  EXPECT_EQ(globalStats().hid_handles, 0u);
  // And connects again.
  ASSERT_TRUE(manager.connect("", ""));
  EXPECT_TRUE(manager.sendRequest(pattern(10)));
}

TEST_F(CommunicationManagerTest, ConnectsWithoutBulkInterface) {
  plugAndConnect();
  EXPECT_FALSE(manager.isBulkAvailable());
  // A missing vendor bulk interface does not make connect fail; it only leaves a reason in
  // bulkError.
  EXPECT_EQ(manager.bulkError(), "no vendor bulk interface found");
  ByteBuffer buffer(4);
  EXPECT_FALSE(manager.sendPayload(buffer.data(), buffer.size(), 10));
  // Trying to send replaces the earlier message with the reason this call failed.
  EXPECT_EQ(manager.bulkError(), "bulk transport not open");
}

TEST_F(CommunicationManagerTest, PassesBulkTransfersThrough) {
  device = plugDevice({});
  // Adds a vendor bulk interface before connect; the bulk path is found while connecting.
  addVendorBulkInterface(device, 1, 512);
  ASSERT_TRUE(manager.connect("", ""));
  ASSERT_TRUE(manager.isBulkAvailable());

  const ByteBuffer out = pattern(700);
  ASSERT_TRUE(manager.sendPayload(out.data(), out.size(), 2000));
  // Called once with no buffer to get the byte count, then again to copy the 700 bytes out.
  ByteBuffer sink(vusb_bulk_out_data(device, nullptr, 0));
  vusb_bulk_out_data(device, sink.data(), sink.size());
  EXPECT_EQ(sink, out);

  const ByteBuffer in = pattern(600, 7);
  vusb_bulk_in_queue(device, in.data(), in.size());
  ByteBuffer received(600);
  ASSERT_TRUE(manager.receivePayload(received.data(), received.size(), 2000));
  EXPECT_EQ(received, in);
  // A successful transfer leaves bulkError empty.
  EXPECT_EQ(manager.bulkError(), "");

  vusb_bulk_in_error(device, LIBUSB_ERROR_OVERFLOW);
  EXPECT_FALSE(manager.receivePayload(received.data(), received.size(), 2000));
  // The message includes the libusb error name.
  EXPECT_EQ(manager.bulkError(), "bulk read failed: LIBUSB_ERROR_OVERFLOW");
  EXPECT_TRUE(manager.isBulkAvailable()) << "a failed transfer does not close the path";

  manager.disconnect();
  EXPECT_FALSE(manager.isBulkAvailable());
}

TEST_F(CommunicationManagerTest, FrameObserverSeesWholeBulkPayloadsButNotFailedReads) {
  device = plugDevice({});
  addVendorBulkInterface(device, 1, 512);
  std::vector<std::pair<FrameDirection, ByteBuffer>> seen;
  manager.observeFrames([&](FrameDirection direction, std::span<const std::uint8_t> bytes) {
    seen.emplace_back(direction, ByteBuffer(bytes.begin(), bytes.end()));
  });
  ASSERT_TRUE(manager.connect("", ""));

  const ByteBuffer out = pattern(700);
  ASSERT_TRUE(manager.sendPayload(out.data(), out.size(), 2000));
  const ByteBuffer in = pattern(600, 7);
  vusb_bulk_in_queue(device, in.data(), in.size());
  ByteBuffer received(600);
  ASSERT_TRUE(manager.receivePayload(received.data(), received.size(), 2000));
  // A read that yields 100 bytes and then errors counts as a failed read, so the observer is not
  // shown it.
  vusb_bulk_in_queue(device, in.data(), 100);
  vusb_bulk_in_error(device, LIBUSB_ERROR_OVERFLOW);
  EXPECT_FALSE(manager.receivePayload(received.data(), received.size(), 2000));

  // Only the two successful payloads were seen, each whole and with its own direction.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, FrameDirection::PayloadToAdapter);
  EXPECT_EQ(seen[0].second, out);
  EXPECT_EQ(seen[1].first, FrameDirection::PayloadFromAdapter);
  EXPECT_EQ(seen[1].second, in);
  manager.disconnect();
}

// Suites named *Threaded* are the ones the ThreadSanitizer build runs.
class CommunicationManagerThreaded : public CommunicationManagerTest {
 protected:
  FrameSink sink;
};

TEST_F(CommunicationManagerThreaded, FrameOverSeveralReportsReachesTheCallbackOnce) {
  manager.assignCallback(sink.callback());
  plugAndConnect();
  const ByteBuffer frame = pattern(150);
  for (const ByteBuffer& packet : packetsOf(frame, 64)) {
    // Packets are queued at their natural length, without padding, as input reports.
    ASSERT_EQ(vusb_queue_input_report(device, packet.data(), packet.size()), 0);
  }
  // A one-report marker frame behind it: once it is here, everything before
  // it has been delivered.
  const ByteBuffer marker{0xAB};
  // A one-byte frame fits in the first packet.
  const ByteBuffer markerPacket = packetsOf(marker, 64).front();
  vusb_queue_input_report(device, markerPacket.data(), markerPacket.size());
  // Frames are delivered in order, so once the marker is counted the 150-byte frame has been
  // handled too.
  ASSERT_TRUE(waitUntil([&] { return sink.count() >= 2; }));
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frame);
  EXPECT_EQ(frames[1], marker);
}

TEST_F(CommunicationManagerThreaded, MalformedReportsAreDroppedWithTheirFrame) {
  manager.assignCallback(sink.callback());
  plugAndConnect();
  // 100 bytes over a 64-byte endpoint give two packets: a start and its tail.
  const auto packets = packetsOf(pattern(100), 64);
  vusb_queue_input_report(device, packets[0].data(), packets[0].size());
  const ByteBuffer malformed{0xFE, 0x03};  // continuation claiming 1023 bytes
  // The malformed report makes the reader drop the frame that packet 0 began.
  vusb_queue_input_report(device, malformed.data(), malformed.size());
  vusb_queue_input_report(device, packets[1].data(), packets[1].size());  // orphaned tail
  const ByteBuffer good{0x0F, 0x00, 1, 2, 3};
  vusb_queue_input_report(device, good.data(), good.size());
  ASSERT_TRUE(waitUntil([&] { return sink.count() >= 1; }));
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 1u);
  // The orphaned tail belongs to no frame: only the good frame arrives.
  EXPECT_EQ(frames[0], (ByteBuffer{1, 2, 3}));
}

TEST_F(CommunicationManagerThreaded, ScriptedAdapterAnswersThroughTheCallback) {
  manager.assignCallback(sink.callback());
  plugAndConnect();
  // Stops recording so that only the scripted adapter consumes the written reports.
  recorder.reset();  // the scripted adapter takes over the output side
  vusb::ScriptedAdapter adapter(device);
  ByteBuffer reply = pattern(200);
  // The reply's first two bytes are zeroed here and later set to the request's first two bytes
  // (0x34, 0x12), as replyEchoId puts them back.
  reply[0] = 0;
  reply[1] = 0;
  adapter.expect(vusb::ScriptedAdapter::Expectation::command(0x0905).replyEchoId(reply));

  // The bytes are read as little-endian u16 values: 0x1234 first, then 0x0905, the command the
  // expectation matches.
  ByteBuffer request{0x34, 0x12, 0x05, 0x09};
  const ByteBuffer body = pattern(90);
  request.insert(request.end(), body.begin(), body.end());
  // 94 bytes go out as two reports, and the adapter reassembles them into one request.
  ASSERT_TRUE(manager.sendRequest(request));
  ASSERT_TRUE(waitUntil([&] { return sink.count() >= 1; }));
  EXPECT_TRUE(adapter.allConsumed()) << adapter.describe();
  ASSERT_EQ(adapter.requests().size(), 1u);
  EXPECT_EQ(adapter.requests()[0], request);
  reply[0] = 0x34;
  reply[1] = 0x12;
  EXPECT_EQ(sink.frames().at(0), reply);
}

// Records what a frame observer is shown, and whether the response callback
// had already seen the frame at the time.
class ObservedFrames {
 public:
  explicit ObservedFrames(const FrameSink& sink) : sink_(sink) {}
  FrameObserver observer() {
    return [this](FrameDirection direction, std::span<const std::uint8_t> frame) {
      std::lock_guard lock(mutex_);
      seen_.push_back({direction, ByteBuffer(frame.begin(), frame.end()), sink_.count()});
    };
  }
  struct Seen {
    FrameDirection direction;
    ByteBuffer frame;
    std::size_t deliveredBefore;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  const FrameSink& sink_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(CommunicationManagerThreaded, FrameObserverSeesWholeFramesBothWaysUntilRemoved) {
  manager.assignCallback(sink.callback());
  ObservedFrames observed(sink);
  manager.observeFrames(observed.observer());
  plugAndConnect();
  recorder.reset();
  vusb::ScriptedAdapter adapter(device);
  // 150 bytes take three 64-byte reports, yet the observer is shown them as a single frame.
  ByteBuffer reply = pattern(150);  // three 64-byte reports
  adapter.expect(vusb::ScriptedAdapter::Expectation::command(0x0905).replyEchoId(reply));
  adapter.expect(vusb::ScriptedAdapter::Expectation::command(0x0905).replyEchoId(reply));

  ByteBuffer request{0x34, 0x12, 0x05, 0x09};
  const ByteBuffer body = pattern(90);  // two reports
  request.insert(request.end(), body.begin(), body.end());
  ASSERT_TRUE(manager.sendRequest(request));
  ASSERT_TRUE(waitUntil([&] { return sink.count() >= 1; }));

  // Removed: the next exchange goes by unseen.
  manager.observeFrames({});
  ASSERT_TRUE(manager.sendRequest(request));
  ASSERT_TRUE(waitUntil([&] { return sink.count() >= 2; }));
  EXPECT_TRUE(adapter.allConsumed()) << adapter.describe();

  reply[0] = 0x34;
  reply[1] = 0x12;
  const auto seen = observed.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].direction, FrameDirection::ToAdapter);
  EXPECT_EQ(seen[0].frame, request);
  EXPECT_EQ(seen[1].direction, FrameDirection::FromAdapter);
  EXPECT_EQ(seen[1].frame, reply);
  // The observer recorded the answer while the sink still held zero frames, so observation happens
  // before the callback.
  EXPECT_EQ(seen[1].deliveredBefore, 0u) << "the observer sees an answer before it is delivered";
}

TEST_F(CommunicationManagerThreaded, FrameObserverCanBeReplacedWhileFramesFlow) {
  manager.assignCallback(sink.callback());
  plugAndConnect();
  const ByteBuffer good{0x0F, 0x00, 1, 2, 3};
  std::atomic<bool> stop{false};
  // Keeps reports flowing on another thread while the observer is swapped, so the ThreadSanitizer
  // build can catch a race between replacing the observer and calling it.
  std::thread feeder([&] {
    while (!stop.load()) {
      vusb_queue_input_report(device, good.data(), good.size());
      std::this_thread::yield();
    }
  });
  std::atomic<std::uint64_t> shown{0};
  for (int i = 0; i < 2000; ++i) {
    manager.observeFrames([&](FrameDirection, std::span<const std::uint8_t>) { shown.fetch_add(1); });
    manager.observeFrames({});
  }
  manager.observeFrames([&](FrameDirection, std::span<const std::uint8_t>) { shown.fetch_add(1); });
  const std::uint64_t before = shown.load();
  // After 2000 install/remove cycles, the last observer installed must still be called.
  EXPECT_TRUE(waitUntil([&] { return shown.load() > before; }));
  // The feeder is stopped and joined before disconnect, so it does not queue reports while the
  // manager shuts down.
  stop.store(true);
  feeder.join();
  manager.disconnect();
}

TEST_F(CommunicationManagerThreaded, ReopenDropsAPartialAnswer) {
  manager.assignCallback(sink.callback());
  plugAndConnect();
  const auto packets = packetsOf(pattern(100), 64);
  vusb_queue_input_report(device, packets[0].data(), packets[0].size());
  // Waits until the reader has taken packet 0, so a partial answer is pending when the reopen
  // happens.
  ASSERT_TRUE(waitUntil([&] { return statsOf(device).input_reports_queued == 0; }));

  vusb_set_hid_fault(device, VUSB_FAULT_HID_WRITE, 1);
  // The single write fault forces a reopen, so this send succeeds through the second open.
  ASSERT_TRUE(manager.sendRequest(pattern(10)));
  ASSERT_EQ(statsOf(device).hid_open_calls, 2u);

  // The tail of the dropped answer is no frame of its own; the next whole
  // frame arrives alone.
  vusb_queue_input_report(device, packets[1].data(), packets[1].size());
  const ByteBuffer good{0x0F, 0x00, 1, 2, 3};
  vusb_queue_input_report(device, good.data(), good.size());
  ASSERT_TRUE(waitUntil([&] { return sink.count() >= 1; }));
  EXPECT_EQ(sink.frames(), std::vector<ByteBuffer>{ByteBuffer({1, 2, 3})});
}

TEST_F(CommunicationManagerThreaded, ReadFailureLeadsToAReopenAtTheNextSend) {
  manager.assignCallback(sink.callback());
  plugAndConnect();
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 1);
  // Once the reader has flagged a failed read, a send reopens the device.
  ASSERT_TRUE(waitUntil([&] {
    manager.sendRequest(pattern(10));
    return statsOf(device).hid_open_calls >= 2;
  }));
  vusb_set_hid_fault(device, VUSB_FAULT_HID_READ, 0);
  // A reader that failed before the fault was lifted costs one more reopen.
  ASSERT_TRUE(waitUntil([&] { return manager.sendRequest(pattern(10)); }));
  // Only one handle stays open after however many reopens took place.
  EXPECT_EQ(statsOf(device).hid_open_handles, 1u);
  const ByteBuffer good{0x0F, 0x00, 4, 5, 6};
  vusb_queue_input_report(device, good.data(), good.size());
  EXPECT_TRUE(waitUntil([&] { return sink.count() >= 1; }));
}

TEST_F(CommunicationManagerThreaded, DisconnectFromTheCallbackIsRefused) {
  std::atomic<int> calls{0};
  // Calls disconnect from inside the response callback, that is, on the reader thread.
  manager.assignCallback([&](const ByteBuffer&) {
    manager.disconnect();
    ++calls;
  });
  plugAndConnect();
  const ByteBuffer good{0x0F, 0x00, 1, 2, 3};
  vusb_queue_input_report(device, good.data(), good.size());
  ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
  // The manager is still connected after that call, as shown by this send and by a second
  // delivery.
  EXPECT_TRUE(manager.sendRequest(pattern(10))) << "still connected";
  vusb_queue_input_report(device, good.data(), good.size());
  ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
  manager.disconnect();
  // The disconnect from the test thread does close the device.
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

// The manager and the rendezvous together, as the blocking SDK uses them.
class RendezvousOverLinkThreaded : public CommunicationManagerTest {
 protected:
  void SetUp() override {
    CommunicationManagerTest::SetUp();
    manager.assignCallback(
        [this](const ByteBuffer& frame) { api.offerResponse(wire::getU16(frame, 0), [&] { lastResponse = frame; }); });
  }
  // The expected id is set before the send, so an answer that arrives during execute is already
  // matched. The id goes into the frame low byte first.
  bool request(TransactionId id) {
    api.setExpectedId(id);
    return api.execute([&] {
      return manager.sendRequest(
          {static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8), 0x01, 0x01});
    });
  }

  BlockingApi api{2000};
  ByteBuffer lastResponse;  // written under the rendezvous' lock
};

TEST_F(RendezvousOverLinkThreaded, ResponseWithTheRequestIdEndsTheWait) {
  plugAndConnect();
  recorder.reset();
  vusb::ScriptedAdapter adapter(device);
  // The expectation replies three times to one request. Only the third reply carries the request's
  // id, 7.
  adapter.expect(vusb::ScriptedAdapter::Expectation::command(0x0101)
                     .reply({0x00, 0x00, 0x03, 0x01, 0xEE})        // a notification first
                     .reply({0x06, 0x00, 0x01, 0x01, 0x00, 0x00})  // a stale answer
                     .replyEchoId({0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x42}));
  ASSERT_TRUE(request(7));
  EXPECT_EQ(lastResponse, (ByteBuffer{0x07, 0x00, 0x01, 0x01, 0x00, 0x00, 0x42}));
  // The replies with ids 0 and 6 do not match 7 and are counted as discarded.
  EXPECT_EQ(api.getDiscardedResponseCount(), 2u);
}

TEST_F(RendezvousOverLinkThreaded, UnplugBeforeSendingFailsAtOnce) {
  plugAndConnect();
  vusb_remove_device(device);
  api.setTimeout(BlockingApi::kWaitForever);  // a wait would hang: the send must fail
  // The send must fail after the unplug, so execute returns false instead of waiting.
  EXPECT_FALSE(request(8));
  manager.disconnect();
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

TEST_F(RendezvousOverLinkThreaded, UnplugDuringTheWaitEndsInATimeout) {
  plugAndConnect();
  api.setTimeout(300);
  std::thread unplugger([&] {
    // Unplugs only after the request is on the wire, so the failure happens during the wait rather
    // than during the send.
    EXPECT_TRUE(waitUntil([&] { return statsOf(device).hid_write_calls >= 1; }));
    vusb_remove_device(device);
  });
  // No answer can arrive, so the 300 ms timeout ends the request as a failure.
  EXPECT_FALSE(request(9));
  unplugger.join();
  manager.disconnect();
  EXPECT_EQ(globalStats().hid_handles, 0u);
}

}  // namespace
}  // namespace velmo
