// The scripted adapter: framing of replies, joining of requests, matching in
// order, reply kinds, unsolicited frames, reporting, and its C API.
#include <hidapi.h>

#include <algorithm>
#include <future>

#include "sim/usb/scripted_adapter.h"
#include "tests/cpp/sim/sim_test_support.h"

namespace vusb::test {
namespace {

using Expectation = ScriptedAdapter::Expectation;

TEST(ScriptedAdapterFraming, CutsFramesIntoHeaderedReports) {
  struct Case {
    std::size_t frameLength;
    std::size_t reportSize;
    std::vector<uint16_t> headers;
  };
  // Each report starts with a little-endian 16-bit header: bit 0 marks the first packet, bit 1 the
  // last, and bits 2 to 11 the byte count, so a report of size n carries n - 2 bytes; 10 bytes
  // give 1|2|(10<<2) = 0x2B, and 63 bytes at 64 give 0xF9 for 62 bytes then 0x06 for 1.
  const Case cases[] = {
      {0, 64, {}},
      {10, 64, {0x002B}},                   // first + last, 10 bytes
      {62, 64, {0x00FB}},                   // exactly one packet
      {63, 64, {0x00F9, 0x0006}},           // 62 + 1
      {130, 64, {0x00F9, 0x00F8, 0x001A}},  // 62 + 62 + 6
      {1022, 1024, {0x0FFB}},
      {1023, 1024, {0x0FF9, 0x0006}},
  };
  // An empty frame yields no reports at all, and 1022 bytes at 1024 fit in one report because the
  // 10-bit count reaches 1023.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frameLength << " bytes into " << c.reportSize);
    Bytes frame(c.frameLength);
    // A varying nonzero pattern makes misplaced bytes or a wrong padding boundary show up in the
    // join.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto reports = ScriptedAdapter::cutIntoReports(frame, c.reportSize);
    ASSERT_EQ(reports.size(), c.headers.size());
    Bytes joined;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      ASSERT_EQ(reports[i].size(), c.reportSize);
      const uint16_t header = static_cast<uint16_t>(reports[i][0] | (reports[i][1] << 8));
      EXPECT_EQ(header, c.headers[i]);
      const std::size_t length = (header >> 2) & 0x3FF;
      joined.insert(joined.end(), reports[i].begin() + 2, reports[i].begin() + 2 + static_cast<long>(length));
      // Everything after the counted bytes must be zero padding up to the full report size.
      EXPECT_TRUE(std::all_of(reports[i].begin() + 2 + static_cast<long>(length), reports[i].end(),
                              [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(joined, frame);
  }
}

// A host stand-in: writes frames as packets and reads frames back.
class ScriptedAdapterTest : public VirtualUsbTest {
 protected:
  void SetUp() override {
    VirtualUsbTest::SetUp();
    open(64);
  }
  void TearDown() override {
    hid_close(handle);
    VirtualUsbTest::TearDown();
  }

  void open(uint32_t reportSize) {
    // Closing the previous handle first lets open(1024) replace the fixture's 64-byte device under
    // the same path.
    hid_close(handle);
    DeviceSpec s = spec("adapter");
    s.reportSize = reportSize;
    device = VirtualDevice(s);
    handle = hid_open_path("adapter");
    ASSERT_NE(handle, nullptr);
  }

  void send(const Bytes& frame) {
    const uint32_t size = vusb_report_size(device.id());
    // The frame is cut with the device's own report size and each packet gets report id 0 in
    // front, as hid_write expects.
    for (const Bytes& packet : ScriptedAdapter::cutIntoReports(frame, size)) {
      const Bytes raw = withReportId(packet);
      ASSERT_EQ(hid_write(handle, raw.data(), raw.size()), static_cast<int>(raw.size()));
    }
  }

  // The next frame from the input reports; empty when none arrives in time.
  Bytes receive() {
    Bytes frame;
    Bytes report(vusb_report_size(device.id()));
    for (;;) {
      // A zero timeout polls without waiting, so the tests rely on replies already being queued
      // when send returns; an empty frame means nothing was there.
      if (hid_read_timeout(handle, report.data(), report.size(), 0) <= 0) return {};
      const uint16_t header = static_cast<uint16_t>(report[0] | (report[1] << 8));
      // A first-packet flag drops any partial frame gathered so far; the last-packet flag ends the
      // frame.
      if (header & 1) frame.clear();
      const std::size_t length = (header >> 2) & 0x3FF;
      frame.insert(frame.end(), report.begin() + 2, report.begin() + 2 + static_cast<long>(length));
      if (header & 2) return frame;
    }
  }

  VirtualDevice device;
  hid_device* handle = nullptr;
};

TEST_F(ScriptedAdapterTest, AnswersMatchingRequestsInOrder) {
  ScriptedAdapter adapter(device.id());
  ASSERT_TRUE(adapter.attached());
  adapter.expect(Expectation::exact({1, 0, 5, 9, 0xAA}).reply({1, 0, 5, 9, 0, 0}));
  // A command expectation matches on bytes 2 and 3 read little-endian, so 0x0203 accepts {2, 0, 3,
  // 2, 0x55} whatever follows.
  adapter.expect(Expectation::command(0x0203).reply({2, 0, 3, 2, 0, 0, 7}));

  send({1, 0, 5, 9, 0xAA});
  EXPECT_EQ(receive(), (Bytes{1, 0, 5, 9, 0, 0}));
  send({2, 0, 3, 2, 0x55});
  EXPECT_EQ(receive(), (Bytes{2, 0, 3, 2, 0, 0, 7}));
  EXPECT_TRUE(adapter.allConsumed());
  EXPECT_TRUE(adapter.unexpectedRequests().empty());
  // describe returns an empty string when nothing is waiting and nothing unexpected arrived.
  EXPECT_EQ(adapter.describe(), "");
}

TEST_F(ScriptedAdapterTest, MismatchIsUnexpectedAndLeavesTheExpectationWaiting) {
  ScriptedAdapter adapter(device.id());
  adapter.expect(Expectation::command(0x0901).reply({0, 0, 1, 9}));
  // Bytes 2 and 3 give command 0x0902, not the 0x0901 expected, so no reply is sent.
  send({7, 0, 2, 9});  // wrong command
  EXPECT_EQ(receive(), Bytes{});
  EXPECT_EQ(adapter.unmetCount(), 1u);
  ASSERT_EQ(adapter.unexpectedRequests().size(), 1u);
  const std::string report = adapter.describe();
  // The report names the waiting expectation and shows the unexpected request in hex.
  EXPECT_NE(report.find("command id 0x0901"), std::string::npos) << report;
  EXPECT_NE(report.find("07 00 02 09"), std::string::npos) << report;

  send({8, 0, 1, 9});  // now the right one
  EXPECT_EQ(receive(), (Bytes{0, 0, 1, 9}));
  EXPECT_TRUE(adapter.allConsumed());
  // requests() records every request received, matched or not.
  EXPECT_EQ(adapter.requests().size(), 2u);
}

TEST_F(ScriptedAdapterTest, RequestWithNoExpectationLeftIsUnexpected) {
  ScriptedAdapter adapter(device.id());
  send({1, 2, 3, 4});
  // With no expectation queued, any request is recorded as unexpected.
  EXPECT_EQ(adapter.unexpectedRequests(), (std::vector<Bytes>{{1, 2, 3, 4}}));
}

TEST_F(ScriptedAdapterTest, ReplyKinds) {
  ScriptedAdapter adapter(device.id());
  // An expectation's replies go out in the order they were added, each as its own frame.
  adapter.expect(Expectation::command(0x0102)
                     .replyEchoId({0, 0, 2, 1, 0, 0})
                     .replyWith([](const Bytes& request) {
                       return std::vector<Bytes>{{request.rbegin(), request.rend()}};
                     })
                     .reply({0, 0, 0xEE}));
  send({0x34, 0x12, 2, 1, 9});
  // replyEchoId replaced the reply's first two bytes with the request's, 0x34 and 0x12.
  EXPECT_EQ(receive(), (Bytes{0x34, 0x12, 2, 1, 0, 0}));
  // replyWith's callback gets the request and returns frames to send, here the request reversed.
  EXPECT_EQ(receive(), (Bytes{9, 1, 2, 0x12, 0x34}));
  EXPECT_EQ(receive(), (Bytes{0, 0, 0xEE}));
}

TEST_F(ScriptedAdapterTest, PredicateAndRepetition) {
  ScriptedAdapter adapter(device.id());
  adapter.expect(Expectation::matching("long frame", [](const Bytes& r) { return r.size() > 100; })
                     .replyEchoId({0, 0, 1})
                     .times(2));
  Bytes big(200, 0x11);
  big[0] = 5;
  // 200 bytes at 62 per packet make 62 + 62 + 62 + 14, and the adapter must join all four before
  // matching.
  send(big);  // four packets at 64 bytes
  // The echoed id replaces the first two reply bytes with the request's 5 and 0x11, leaving the 1
  // that follows.
  EXPECT_EQ(receive(), (Bytes{5, 0x11, 1}));
  EXPECT_EQ(adapter.unmetCount(), 1u);
  EXPECT_NE(adapter.describe().find("long frame (1 of 2 left)"), std::string::npos);
  send(big);
  EXPECT_TRUE(adapter.allConsumed());
  ASSERT_EQ(adapter.requests().size(), 2u);
  EXPECT_EQ(adapter.requests()[0], big);
}

TEST_F(ScriptedAdapterTest, LongRepliesUseTheDeviceReportSize) {
  open(1024);
  ScriptedAdapter adapter(device.id());
  Bytes reply(3000);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i);
  adapter.expect(Expectation::command(0x0707).reply(reply));
  send({1, 0, 7, 7});
  // At 1022 bytes per 1024-byte report, 3000 bytes take 1022 + 1022 + 956, three reports.
  EXPECT_EQ(device.stats().input_reports_queued, 3u);
  EXPECT_EQ(receive(), reply);
}

TEST_F(ScriptedAdapterTest, RepliesLongerThanTheInputQueueArriveWhole) {
  // 49 reports of 64 bytes: more than the host queue holds, so the adapter
  // must wait for the reader instead of dropping reports.
  ScriptedAdapter adapter(device.id());
  Bytes reply(3000);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 3);
  adapter.expect(Expectation::command(0x0707).reply(reply));
  // The reader thread drains reports while send is still in progress, with a 1000 ms timeout per
  // read so a stall ends the wait instead of hanging.
  auto reader = std::async(std::launch::async, [&] {
    Bytes frame;
    Bytes report(64);
    for (;;) {
      const int n = hid_read_timeout(handle, report.data(), report.size(), 1000);
      if (n <= 0) return Bytes{};
      const uint16_t header = static_cast<uint16_t>(report[0] | (report[1] << 8));
      const std::size_t length = (header >> 2) & 0x3FF;
      frame.insert(frame.end(), report.begin() + 2, report.begin() + 2 + static_cast<long>(length));
      if (header & 2) return frame;
    }
  });
  send({1, 0, 7, 7});
  EXPECT_EQ(reader.get(), reply);
  // No dropped reports shows the adapter waited for the reader while the host queue was full.
  EXPECT_EQ(device.stats().input_reports_dropped, 0u);
}

TEST_F(ScriptedAdapterTest, PushesUnsolicitedFrames) {
  ScriptedAdapter adapter(device.id());
  // A frame can be pushed with no request before it; after an unplug pushFrame returns false.
  EXPECT_TRUE(adapter.pushFrame(Bytes{0, 0, 1, 0x0C, 0x42}));
  EXPECT_EQ(receive(), (Bytes{0, 0, 1, 0x0C, 0x42}));
  device.unplug();
  EXPECT_FALSE(adapter.pushFrame(Bytes{0, 0, 1}));
}

TEST_F(ScriptedAdapterTest, MalformedPacketDropsThePartialFrame) {
  ScriptedAdapter adapter(device.id());
  adapter.expect(Expectation::exact({9, 9}).reply({1}));
  Bytes first(64, 0);
  // 0x01 | (10 << 2) is 0x29: a first packet of 10 bytes with no last flag, leaving a partial
  // frame open.
  first[0] = 0x01 | (10 << 2);  // first packet, 10 bytes, no last
  const Bytes rawFirst = withReportId(first);
  hid_write(handle, rawFirst.data(), rawFirst.size());
  const Bytes bad = withReportId({0xFF, 0x0F, 0});  // claims 1023 bytes in a 3-byte report
  hid_write(handle, bad.data(), bad.size());
  // The bad packet is counted, and the partial frame is thrown away with it.
  EXPECT_EQ(adapter.malformedPackets(), 1u);
  // This frame matches the exact expectation only because the earlier 10 bytes were not joined in
  // front of it.
  send({9, 9});
  EXPECT_EQ(receive(), Bytes{1});
  EXPECT_TRUE(adapter.allConsumed());
}

TEST_F(ScriptedAdapterTest, DetachingStopsAnswering) {
  {
    ScriptedAdapter adapter(device.id());
    adapter.expect(Expectation::command(0x0101).reply({1}));
  }
  send({1, 0, 1, 1});
  EXPECT_EQ(receive(), Bytes{});
}

TEST_F(ScriptedAdapterTest, ReplacingAnAdapterKeepsTheNewOneAttached) {
  // The replacement attaches before the old adapter is destroyed; the old
  // one's detach must not remove the newcomer's handler.
  auto adapter = std::make_unique<ScriptedAdapter>(device.id());
  // The new adapter is built before the assignment destroys the first one.
  adapter = std::make_unique<ScriptedAdapter>(device.id());
  adapter->expect(Expectation::command(0x0101).reply({7, 0, 1, 1, 0, 0}));
  send({1, 0, 1, 1});
  EXPECT_EQ(receive(), (Bytes{7, 0, 1, 1, 0, 0}));
  EXPECT_TRUE(adapter->allConsumed()) << adapter->describe();
}

TEST_F(ScriptedAdapterTest, UnknownDeviceIsNotAttached) {
  // No device has id 9999, so the adapter never attaches.
  ScriptedAdapter adapter(9999);
  EXPECT_FALSE(adapter.attached());
}

TEST_F(ScriptedAdapterTest, CApi) {
  vusb_scripted_adapter* adapter = vusb_adapter_attach(device.id());
  ASSERT_NE(adapter, nullptr);
  const Bytes exact{1, 0, 4, 3};
  const Bytes exactReply{0, 0, 4, 3, 0, 0};
  const Bytes commandReply{0, 0, 6, 5, 0, 0};
  const Bytes extraReply{0, 0, 6, 5, 1};
  // The last argument 1 makes the reply take the request's first two bytes, as the received frame
  // below shows with 1 and 0.
  ASSERT_EQ(vusb_adapter_expect_exact(adapter, exact.data(), exact.size(), exactReply.data(), exactReply.size(), 1), 0);
  ASSERT_EQ(vusb_adapter_expect_command(adapter, 0x0506, commandReply.data(), commandReply.size(), 1), 0);
  // add_reply adds a second reply to the last expectation; its last argument 0 sends the bytes
  // unchanged, as the third receive shows.
  ASSERT_EQ(vusb_adapter_add_reply(adapter, extraReply.data(), extraReply.size(), 0), 0);
  // An expectation with no reply; it stays unmet to the end and is the one describe names.
  ASSERT_EQ(vusb_adapter_expect_command(adapter, 0x0708, nullptr, 0, 0), 0);
  // Three expectations are waiting; the extra reply belongs to the second and adds none.
  EXPECT_EQ(vusb_adapter_unmet_count(adapter), 3u);

  send(exact);
  EXPECT_EQ(receive(), (Bytes{1, 0, 4, 3, 0, 0}));
  send({0x22, 0x11, 6, 5, 0xAB});
  EXPECT_EQ(receive(), (Bytes{0x22, 0x11, 6, 5, 0, 0}));
  EXPECT_EQ(receive(), extraReply);
  // Command 0x0000 does not match the 0x0708 left waiting, so it is counted as unexpected.
  send({0, 0, 0, 0});  // unexpected
  EXPECT_EQ(vusb_adapter_unmet_count(adapter), 1u);
  EXPECT_EQ(vusb_adapter_unexpected_count(adapter), 1u);
  EXPECT_EQ(vusb_adapter_request_count(adapter), 3u);

  Bytes buffer(3, 0);
  // The return gives the request's full length, 5, while only the 3 bytes that fit in the buffer
  // are copied; index 3 is past the three recorded requests and gives -1.
  EXPECT_EQ(vusb_adapter_request_at(adapter, 1, buffer.data(), buffer.size()), 5);
  EXPECT_EQ(buffer, (Bytes{0x22, 0x11, 6}));
  EXPECT_EQ(vusb_adapter_request_at(adapter, 3, buffer.data(), buffer.size()), -1);

  // A null buffer of size 0 asks only for the length; the second call gets one byte more than that
  // length, and the string is then cut back to it.
  const size_t length = vusb_adapter_describe(adapter, nullptr, 0);
  std::string text(length + 1, '\0');
  EXPECT_EQ(vusb_adapter_describe(adapter, text.data(), text.size()), length);
  text.resize(length);
  EXPECT_NE(text.find("command id 0x0708"), std::string::npos) << text;

  const Bytes note{0, 0, 1, 0x0C};
  // A 0 return means the frame was queued; the receive below reads it back unchanged.
  EXPECT_EQ(vusb_adapter_push_frame(adapter, note.data(), note.size()), 0);
  EXPECT_EQ(receive(), note);
  vusb_adapter_detach(adapter);
  // Detaching null is accepted, and attaching to an unknown device id returns null.
  vusb_adapter_detach(nullptr);
  EXPECT_EQ(vusb_adapter_attach(12345), nullptr);
}

}  // namespace
}  // namespace vusb::test
