/*
 * Pins the byte layout of the I2C command encoders against hand-written frames and checks where
 * they refuse input. Golden tables run through expectGoldenFrames and boundary pairs through
 * expectLimits. Two further tests check how subaddresses are folded and that a refused transfer
 * header leaves the buffer untouched.
 */
#include "protocol/i2c_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "golden_frame.h"

namespace velmo {
namespace {

using testing::countingBytes;
using testing::expectGoldenFrames;
using testing::expectLimits;

// Multi-byte values go out low byte first, so 400000 Hz appears as 80 1A 06 00 and 100000 Hz as A0
// 86 01 00. Deinit and pull-ups use the 0x08xx command group rather than 0x09xx.
TEST(I2cCommands, FramesMatchTheWireLayout) {
  const ByteBuffer sub16{0x00, 0x10};
  const ByteBuffer data{0xAA, 0xBB};
  // A write frame holds, in order: id, command 0x0904, the second argument, a two-byte data
  // length, the address, the subaddress length, the subaddress folded into a four-byte low-first
  // field, the non-stop flag, then the data. That makes 14 header bytes.
  expectGoldenFrames({
      {"write with 16-bit register",
       [&] { return encode::i2cWrite(1, 0, 0x50, sub16, data, false); },
       {0x01, 0x00, 0x04, 0x09, 0x00, 0x02, 0x00, 0x50, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB}},
      {"read, 3-byte subaddress, non-stop",
       [] {
         // Subaddress 12 34 56 folds to 0x123456 and lands as 56 34 12 00, and id 0x0102 is
         // written 02 01.
         return encode::i2cRead(0x0102, 1, 0x51, ByteBuffer{0x12, 0x34, 0x56}, 16, true);
       },
       {0x02, 0x01, 0x05, 0x09, 0x01, 0x10, 0x00, 0x51, 0x03, 0x56, 0x34, 0x12, 0x00, 0x01}},
      {"read, 4-byte subaddress reversed",
       [] {
         return encode::i2cRead(1, 0, 0x20, ByteBuffer{0xA1, 0xB2, 0xC3, 0xD4}, 1, false);
       },
       {0x01, 0x00, 0x05, 0x09, 0x00, 0x01, 0x00, 0x20, 0x04, 0xD4, 0xC3, 0xB2, 0xA1, 0x00}},
      {"read without subaddress, zero length",
       [] { return encode::i2cRead(1, 0, 0x20, {}, 0, false); },
       {0x01, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"write, empty data, address not shifted",
       [] { return encode::i2cWrite(3, 1, 0x7F, {}, {}, true); },
       {0x03, 0x00, 0x04, 0x09, 0x01, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"deinit is in the common group", [] { return encode::i2cDeinit(1, 1); }, {0x01, 0x00, 0x01, 0x08, 0x01}},
      {"pull-ups are in the common group",
       [] { return encode::i2cSetPullUpResistors(1, 0, 10); },
       {0x01, 0x00, 0x02, 0x08, 0x00, 0x0A}},
      {"controller init 400 kHz",
       [] { return encode::i2cControllerInit(1, 0, 400000, 5); },
       {0x01, 0x00, 0x01, 0x09, 0x00, 0x80, 0x1A, 0x06, 0x00, 0x05}},
      {"set parameters 100 kHz",
       [] { return encode::i2cSetParameters(2, 1, 100000, 12); },
       {0x02, 0x00, 0x02, 0x09, 0x01, 0xA0, 0x86, 0x01, 0x00, 0x0C}},
      {"scan with 10-bit", [] { return encode::i2cScanBus(1, 1, true); }, {0x01, 0x00, 0x06, 0x09, 0x01, 0x01}},
      {"scan 7-bit only", [] { return encode::i2cScanBus(1, 0, false); }, {0x01, 0x00, 0x06, 0x09, 0x00, 0x00}},
  });
}

TEST(I2cCommands, SubaddressFoldsMostSignificantByteFirst) {
  EXPECT_EQ(encode::foldI2cSubaddress({}), 0u);
  EXPECT_EQ(encode::foldI2cSubaddress(ByteBuffer{0x12, 0x34}), 0x1234u);
  EXPECT_EQ(encode::foldI2cSubaddress(ByteBuffer{0x01, 0x02, 0x03, 0x04}), 0x01020304u);
}

// The subaddress may have at most four bytes to fit its four-byte field. The data length must fit
// the 16-bit length field, so 65535 is accepted and 65536 refused.
TEST(I2cCommands, LimitsAreEnforcedAtTheirBoundaries) {
  const ByteBuffer fourBytes{1, 2, 3, 4};
  const ByteBuffer fiveBytes{1, 2, 3, 4, 5};
  const ByteBuffer maxData = countingBytes(65535);
  const ByteBuffer overData = countingBytes(65536);
  expectLimits({
      {"write subaddress 4/5", [&] { return encode::i2cWrite(1, 0, 0x50, fourBytes, ByteBuffer{1}, false); },
       [&] { return encode::i2cWrite(1, 0, 0x50, fiveBytes, ByteBuffer{1}, false); }},
      {"read subaddress 4/5", [&] { return encode::i2cRead(1, 0, 0x50, fourBytes, 1, false); },
       [&] { return encode::i2cRead(1, 0, 0x50, fiveBytes, 1, false); }},
      {"write data 65535/65536", [&] { return encode::i2cWrite(1, 0, 0x50, {}, maxData, false); },
       [&] { return encode::i2cWrite(1, 0, 0x50, {}, overData, false); }},
  });
}

// With no subaddress and 65535 data bytes, the frame is 14 + 65535 bytes long and its length field
// at bytes 5–6 reads FF FF.
TEST(I2cCommands, LargestWriteCarriesFullLengthAndAllData) {
  const ByteBuffer data = countingBytes(65535);
  const auto frame = encode::i2cWrite(1, 0, 0x50, {}, data, false);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 14u + data.size());
  EXPECT_EQ((*frame)[5], 0xFF);
  EXPECT_EQ((*frame)[6], 0xFF);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), frame->begin() + 14));
}

// A refused header must leave the caller's buffer exactly as it was, here holding only its 0xEE
// marker byte and no partial header.
TEST(I2cCommands, TransferHeaderRefusalAppendsNothing) {
  ByteBuffer frame{0xEE};
  EXPECT_FALSE(encode::putI2cTransferHeader(frame, 0, 1, 0x50, ByteBuffer{1, 2, 3, 4, 5}, false));
  EXPECT_EQ(frame, ByteBuffer{0xEE});
}

}  // namespace
}  // namespace velmo
