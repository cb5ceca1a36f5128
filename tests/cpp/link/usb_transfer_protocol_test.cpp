/*
 * Checks the USB packet framing in both directions: cutting an outgoing frame into packets no
 * longer than the endpoint, each led by a two-byte header, and joining incoming packets back into
 * a frame. The header holds a "first" flag in bit 0, a "last" flag in bit 1 and the payload length
 * in bits 2 to 11; bits above those are ignored on receipt. Cutting is checked against expected
 * headers and by joining the payloads again. Joining is checked by step-by-step scenarios over an
 * InboundFrame, whose bytes and open flag carry the state from one packet to the next, by round
 * trips, and by the upper bound on a reassembled frame.
 */
#include "link/usb_transfer_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/byte_order.h"

namespace velmo {
namespace {

// Bytes run 1, 2, 3 and onward, wrapping from 255 to 0 because the counter is a uint8_t, so a byte
// that is lost or out of place shows up in a comparison.
ByteBuffer countingFrame(std::size_t length) {
  ByteBuffer frame(length);
  std::iota(frame.begin(), frame.end(), std::uint8_t{1});
  return frame;
}

// Reads the header from the first two bytes in the byte order putU16 writes, so it can be compared
// with a literal such as 0x00F9.
std::uint16_t headerOf(const ByteBuffer& packet) { return wire::getU16(packet, 0); }

// Builds a packet by hand from any header and payload. With fillTo set it pads with 0xEE up to
// that size, as a HID read returns whole reports, so a test can show that the header's length, not
// the packet's size, decides how many bytes are kept.
ByteBuffer packetWith(std::uint16_t header, const ByteBuffer& payload, std::size_t fillTo = 0) {
  ByteBuffer packet;
  packet.reserve(2 + payload.size());
  wire::putU16(packet, header);
  wire::putBytes(packet, payload);
  if (packet.size() < fillTo) packet.resize(fillTo, 0xEE);
  return packet;
}

// Each packet spends two bytes on its header, so the payload is the endpoint size minus two: 64
// gives 62 and 1024 gives 1022.
TEST(UsbTransferProtocol, DerivesPayloadLengthFromEndpointSize) {
  EXPECT_EQ(UsbTransferProtocol(64).getEndpointSize(), 64u);
  EXPECT_EQ(UsbTransferProtocol(64).getPacketPayloadLength(), 62u);
  EXPECT_EQ(UsbTransferProtocol(1024).getEndpointSize(), 1024u);
  EXPECT_EQ(UsbTransferProtocol(1024).getPacketPayloadLength(), 1022u);
}

// One cutting scenario: the headers expected, in packet order, for a counting frame of frameLength
// bytes on the given endpoint.
struct CutCase {
  std::string name;
  std::uint64_t endpointSize;
  std::size_t frameLength;
  std::vector<std::uint16_t> headers;
};

class CutFrame : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutFrame, ProducesExpectedHeadersAndCarriesEveryByteInOrder) {
  const CutCase& c = GetParam();
  const UsbTransferProtocol framing(c.endpointSize);
  const ByteBuffer frame = countingFrame(c.frameLength);

  std::vector<ByteBuffer> packets;
  framing.createUsbOutTransferPackets(packets, frame);

  ASSERT_EQ(packets.size(), c.headers.size());
  ByteBuffer joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(headerOf(packets[i]), c.headers[i]) << "packet " << i;
    // The length sits in bits 2 to 11: 0x00F9 >> 2 is 62, and its low bits 01 mark the first
    // packet.
    const std::size_t length = (c.headers[i] >> 2) & 0x3FF;
    ASSERT_EQ(packets[i].size(), 2 + length) << "packets carry no fill";
    joined.insert(joined.end(), packets[i].begin() + 2, packets[i].end());
  }
  EXPECT_EQ(joined, frame);
}

// Worked example: 130 bytes on a 64-byte endpoint split 62 + 62 + 6, giving 0x00F9 (62, first),
// 0x00F8 (62, no flag) and 0x001A (6, last). A frame that fills exactly two packets ends on a full
// packet flagged last, with no empty packet after it, and an empty frame yields no packets at all.
INSTANTIATE_TEST_SUITE_P(Cases, CutFrame,
                         ::testing::Values(CutCase{"Empty", 64, 0, {}}, CutCase{"TenBytes", 64, 10, {0x002B}},
                                           CutCase{"ExactlyOnePacket64", 64, 62, {0x00FB}},
                                           CutCase{"ExactlyOnePacket1024", 1024, 1022, {0x0FFB}},
                                           CutCase{"OneMoreThanAPacket", 64, 63, {0x00F9, 0x0006}},
                                           CutCase{"ThreePackets130", 64, 130, {0x00F9, 0x00F8, 0x001A}},
                                           CutCase{"TwoFullPacketsNoEmptyTrailer", 64, 124, {0x00F9, 0x00FA}},
                                           CutCase{"LargeEndpointTwoPackets", 1024, 1023, {0x0FF9, 0x0006}}),
                         [](const auto& testInfo) { return testInfo.param.name; });

// New packets go after whatever the list already holds; the bytes 0x0F, 0x00 are the header
// 0x000F, which is length 3 with both flags.
TEST(UsbTransferProtocol, AppendsToExistingPacketList) {
  const UsbTransferProtocol framing(64);
  std::vector<ByteBuffer> packets{ByteBuffer{0xAA}};
  framing.createUsbOutTransferPackets(packets, countingFrame(3));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], ByteBuffer{0xAA});
  EXPECT_EQ(packets[1], (ByteBuffer{0x0F, 0x00, 1, 2, 3}));
}

// writeUsbOutTransferPackets returns how many leading entries of the list now hold packets. 200
// bytes need 62 + 62 + 62 + 14, so four packets; 70 bytes then need 62 + 8, so two.
TEST(UsbTransferProtocol, WritingOverAPacketListReusesItsBuffersAndMatchesCreating) {
  const UsbTransferProtocol framing(64);
  std::vector<ByteBuffer> reused;
  // A long frame first, so the list holds more (and larger) buffers than the
  // short one needs.
  ASSERT_EQ(framing.writeUsbOutTransferPackets(reused, countingFrame(200)), 4u);
  const std::uint8_t* firstBuffer = reused[0].data();
  // A copy of the fourth packet, so the check below can tell whether the shorter write left it
  // alone.
  const ByteBuffer leftOver = reused[3];

  const ByteBuffer shortFrame = countingFrame(70);
  std::vector<ByteBuffer> created;
  framing.createUsbOutTransferPackets(created, shortFrame);
  ASSERT_EQ(framing.writeUsbOutTransferPackets(reused, shortFrame), created.size());
  EXPECT_TRUE(std::equal(created.begin(), created.end(), reused.begin()));
  EXPECT_EQ(reused[0].data(), firstBuffer);  // no new allocation
  EXPECT_EQ(reused[3], leftOver);            // past the count: untouched
}

TEST(UsbTransferProtocol, RoundTripsFramesOfManySizes) {
  for (std::uint64_t endpoint : {64u, 1024u}) {
    const UsbTransferProtocol framing(endpoint);
    for (std::size_t length : {1u, 2u, 61u, 62u, 63u, 200u, 1021u, 1022u, 1023u, 5000u}) {
      const ByteBuffer frame = countingFrame(length);
      std::vector<ByteBuffer> packets;
      framing.createUsbOutTransferPackets(packets, frame);
      // A closed frame holding stale bytes shows that a first-flagged packet throws them away
      // instead of appending to them.
      InboundFrame joined{{0x55, 0x66}, false};  // leftovers from an earlier frame
      std::size_t completions = 0;
      for (ByteBuffer report : packets) {
        report.resize(endpoint, 0);  // as a HID read returns it: with fill
        // Only the packet flagged last returns true, and the zero fill never reaches the frame
        // because the header's length decides how much is kept.
        if (framing.receiveUsbInTransferPackets(joined, report)) ++completions;
      }
      EXPECT_EQ(completions, 1u) << endpoint << "/" << length;
      EXPECT_EQ(joined.bytes, frame) << endpoint << "/" << length;
      EXPECT_FALSE(joined.open);
    }
  }
}

// One step of a reassembly scenario: the packet that arrives, what the call
// returns, and what the frame holds afterwards.
struct JoinStep {
  ByteBuffer packet;
  bool complete;
  ByteBuffer bytesAfter;
  bool openAfter;
};

// A named reassembly scenario: the frame state before the first packet, then the steps applied to
// it in order.
struct JoinCase {
  std::string name;
  InboundFrame initial;
  std::vector<JoinStep> steps;
};

class JoinPackets : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPackets, FollowsTheReassemblyRules) {
  const UsbTransferProtocol framing(64);
  InboundFrame frame = GetParam().initial;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const JoinStep& step = GetParam().steps[i];
    EXPECT_EQ(framing.receiveUsbInTransferPackets(frame, step.packet), step.complete) << "step " << i;
    EXPECT_EQ(frame.bytes, step.bytesAfter) << "step " << i;
    EXPECT_EQ(frame.open, step.openAfter) << "step " << i;
  }
}

const InboundFrame kIdle{};
const InboundFrame kHalfFrame{{1, 2}, true};

// Reading the headers: 0x000E is length 3 with only the last flag, 0x0009 is length 2 and first,
// 0x000A is length 2 and last, and 0x0008 is length 2 with no flag. A packet shorter than two
// bytes, or shorter than the length it claims, clears and closes the frame. A packet without the
// first flag that reaches a closed frame is dropped and clears it. A first-flagged packet always
// starts over.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPackets,
    ::testing::Values(
        JoinCase{"SinglePacketFrameIgnoresFill",
                 {{9, 9}, false},
                 {{packetWith(0x000F, {1, 2, 3}, 64), true, {1, 2, 3}, false}}},
        JoinCase{"ZeroBytePacketClears", kHalfFrame, {{{}, false, {}, false}}},
        JoinCase{"OneBytePacketClears", kHalfFrame, {{{0x0F}, false, {}, false}}},
        JoinCase{"LengthBeyondReceivedBytesClears",
                 kHalfFrame,
                 // claims 3 bytes (continuation) but only 2 arrived
                 {{packetWith(0x000E, {7, 8}), false, {}, false}}},
        JoinCase{"LengthBeyondReceivedOnFirstPacket",
                 kIdle,
                 {{packetWith(0x0005, {1}), false, {1}, true}, {packetWith(0x00FB, {2, 3}), false, {}, false}}},
        JoinCase{"FirstFlagMidFrameRestarts",
                 kIdle,
                 {{packetWith(0x0009, {1, 2}), false, {1, 2}, true},
                  {packetWith(0x000D, {3, 4, 5}), false, {3, 4, 5}, true},
                  {packetWith(0x0006, {6}), true, {3, 4, 5, 6}, false}}},
        JoinCase{
            "EmptyFirstAndLastCompletesEmptyFrame", {{1, 2, 3}, false}, {{packetWith(0x0003, {}), true, {}, false}}},
        JoinCase{"EmptyContinuationReportsLastFlag",
                 {{1}, true},
                 {{packetWith(0x0000, {}), false, {1}, true}, {packetWith(0x0002, {}), true, {1}, false}}},
        JoinCase{
            "ReservedBitsIgnored",
            kIdle,
            {{packetWith(0xF009, {1, 2}), false, {1, 2}, true}, {packetWith(0xA006, {3}), true, {1, 2, 3}, false}}},
        JoinCase{"ContinuationWithoutFirstIsDropped", kIdle, {{packetWith(0x000A, {8, 9}), false, {}, false}}},
        // The first packet of a frame was lost: its continuations must not be
        // glued to the frame delivered before it.
        JoinCase{"ContinuationAfterCompletedFrameIsDropped",
                 kIdle,
                 {{packetWith(0x000B, {1, 2}), true, {1, 2}, false},
                  {packetWith(0x0006, {3}), false, {}, false},
                  {packetWith(0x0007, {4}), true, {4}, false}}},
        JoinCase{"ContinuationsWithoutFirstNeverAccumulate",
                 kIdle,
                 {{packetWith(0x0008, {1, 2}), false, {}, false},
                  {packetWith(0x0008, {3, 4}), false, {}, false},
                  {packetWith(0x000A, {5, 6}), false, {}, false}}},
        JoinCase{"ShortPacketDropsPartialFrameThenNextFirstStartsAfresh",
                 kIdle,
                 {{packetWith(0x0009, {1, 2}), false, {1, 2}, true},
                  {{0x06}, false, {}, false},
                  {packetWith(0x0007, {4}), true, {4}, false}}}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(UsbTransferProtocol, MaximumLengthOnLargeEndpointIsAccepted) {
  const UsbTransferProtocol framing(1024);
  const ByteBuffer payload = countingFrame(1022);
  InboundFrame frame;
  // 0x0FFB carries both flags and length 1022, the most a 1024-byte endpoint allows.
  EXPECT_TRUE(framing.receiveUsbInTransferPackets(frame, packetWith(0x0FFB, payload)));
  EXPECT_EQ(frame.bytes, payload);
}

TEST(UsbTransferProtocol, FrameGrowingPastTheLargestAnswerIsDropped) {
  const UsbTransferProtocol framing(1024);
  const ByteBuffer chunk = countingFrame(1022);
  const std::uint16_t firstHeader = 0x0FF9;  // first, 1022 bytes
  // The same length with neither flag set: a middle packet that keeps the frame open.
  const std::uint16_t middleHeader = 0x0FF8;
  InboundFrame frame;
  ASSERT_FALSE(framing.receiveUsbInTransferPackets(frame, packetWith(firstHeader, chunk)));
  std::size_t packets = 1;
  // A stream of continuations that never ends: the buffer stays bounded and
  // the frame is given up once it would pass the limit.
  while (frame.open) {
    EXPECT_FALSE(framing.receiveUsbInTransferPackets(frame, packetWith(middleHeader, chunk)));
    EXPECT_LE(frame.bytes.size(), UsbTransferProtocol::kMaxFrameLength);
    // Stops the loop should the frame never close.
    ASSERT_LT(++packets, 200u);
  }
  EXPECT_TRUE(frame.bytes.empty());
  // Whole chunks are kept while they fit, and the packet that would pass kMaxFrameLength gives the
  // frame up. The count is therefore the chunks that fit, kMaxFrameLength / 1022, plus that one
  // packet.
  EXPECT_EQ(packets, UsbTransferProtocol::kMaxFrameLength / chunk.size() + 1);
  // Later continuations are dropped too, until a new frame starts.
  EXPECT_FALSE(framing.receiveUsbInTransferPackets(frame, packetWith(0x000A, {1, 2})));
  EXPECT_TRUE(frame.bytes.empty());
}

TEST(UsbTransferProtocol, FrameOfExactlyTheLargestAnswerIsDelivered) {
  const UsbTransferProtocol framing(1024);
  // A frame of exactly kMaxFrameLength bytes must still be accepted, because the bound rejects
  // only growth past it.
  const ByteBuffer whole = countingFrame(UsbTransferProtocol::kMaxFrameLength);
  std::vector<ByteBuffer> packets;
  framing.createUsbOutTransferPackets(packets, whole);
  InboundFrame frame;
  std::size_t completions = 0;
  for (const ByteBuffer& packet : packets) completions += framing.receiveUsbInTransferPackets(frame, packet) ? 1 : 0;
  EXPECT_EQ(completions, 1u);
  EXPECT_EQ(frame.bytes, whole);
}

}  // namespace
}  // namespace velmo
