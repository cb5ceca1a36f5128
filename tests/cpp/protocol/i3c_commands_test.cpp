/*
 * Checks the I3C command encoders against hand-written byte frames: the packed transfer byte, the
 * 16-byte target entry, every transfer and controller frame, and the size limit each encoder
 * enforces. Golden frames go through expectGoldenFrames and boundary pairs through expectLimits.
 * The largest accepted values are then inspected byte by byte. Every expected frame starts with
 * the transaction id, low byte first, followed by a command byte and the group byte 0x19. Encoders
 * return an optional frame, and putI3cTransferHeader reports refusal by returning false.
 */
#include "protocol/i3c_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "golden_frame.h"

namespace velmo {
namespace {

using testing::concat;
using testing::countingBytes;
using testing::expectGoldenFrames;
using testing::expectLimits;
using testing::kSampleI3cTargetEntry;
using testing::sampleI3cTarget;

// Short names for the flag values; the expected bytes below show NONSTOP adding 0x08 and
// START_WITH_7E adding 0x10.
constexpr auto kNone = I3cTransferFlags::NONE;
constexpr auto kNonStop = I3cTransferFlags::NONSTOP;
constexpr auto kStartWith7E = I3cTransferFlags::START_WITH_7E;
// Value 3 has no enumerator of its own and encodes as 0x18, both flag bits together, which is how
// the legacy read case reaches 0x05 + 0x18 = 0x1D.
constexpr auto kBothFlags = static_cast<I3cTransferFlags>(3);

// Bit 0 holds the direction (READ adds 1) and bits 1 and 2 hold the mode (HDR_DDR adds 0x02,
// LEGACY_I2C adds 0x04). The flags start at bit 3, so READ, HDR_DDR and START_WITH_7E give 0x01 +
// 0x02 + 0x10 = 0x13.
TEST(I3cCommands, TransferByteCombinesDirectionModeAndFlags) {
  struct Case {
    I3cTransferDirection direction;
    I3cTransferMode mode;
    I3cTransferFlags flags;
    std::uint8_t expected;
  };
  // SKIP_EXIT_PATTERN encodes to the same 0x08 as NONSTOP, so this byte cannot tell the two flags
  // apart.
  const std::vector<Case> cases{
      {I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNone, 0x00},
      {I3cTransferDirection::READ, I3cTransferMode::SDR, kNone, 0x01},
      {I3cTransferDirection::WRITE, I3cTransferMode::HDR_DDR, kNone, 0x02},
      {I3cTransferDirection::READ, I3cTransferMode::HDR_DDR, kNone, 0x03},
      {I3cTransferDirection::WRITE, I3cTransferMode::LEGACY_I2C, kNone, 0x04},
      {I3cTransferDirection::READ, I3cTransferMode::LEGACY_I2C, kNone, 0x05},
      {I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNonStop, 0x08},
      {I3cTransferDirection::WRITE, I3cTransferMode::SDR, I3cTransferFlags::SKIP_EXIT_PATTERN, 0x08},
      {I3cTransferDirection::WRITE, I3cTransferMode::SDR, kStartWith7E, 0x10},
      {I3cTransferDirection::READ, I3cTransferMode::HDR_DDR, kStartWith7E, 0x13},
      {I3cTransferDirection::READ, I3cTransferMode::LEGACY_I2C, kBothFlags, 0x1D},
  };
  for (const Case& c : cases) {
    // Labels each case by its expected byte so that a failure names the case; the two 0x08 cases
    // share one label.
    SCOPED_TRACE(static_cast<int>(c.expected));
    EXPECT_EQ(encode::i3cTransferByte(c.direction, c.mode, c.flags), c.expected);
  }
}

TEST(I3cCommands, TargetEntryFollowsRecordOrderWithLittleEndianLimits) {
  ByteBuffer entry;
  encode::putI3cTargetEntry(entry, sampleI3cTarget());
  EXPECT_EQ(entry, kSampleI3cTargetEntry);
}

TEST(I3cCommands, TransferFramesMatchTheWireLayout) {
  // A transfer frame has a 14-byte header: id, command 0x08, group 0x19, target address, transfer
  // byte, an HDR command byte that is zero outside HDR-DDR, subaddress length, four zero-padded
  // subaddress bytes and a 16-bit little-endian length. Writes append their data after it, and
  // reads append nothing.
  expectGoldenFrames({
      {"SDR write, non-stop",
       [] { return encode::i3cSdrWrite(2, 0x08, ByteBuffer{0x01}, ByteBuffer{0xAA}, kNonStop); },
       {0x02, 0x00, 0x08, 0x19, 0x08, 0x08, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0xAA}},
      {"SDR read, subaddress copied in order",
       [] {
         return encode::i3cSdrRead(1, 0x08, ByteBuffer{0x12, 0x34}, 2, kNone);
       },
       {0x01, 0x00, 0x08, 0x19, 0x08, 0x01, 0x00, 0x02, 0x12, 0x34, 0x00, 0x00, 0x02, 0x00}},
      {"SDR read, 4-byte subaddress, 0x0100 bytes",
       [] {
         // 0x0100 goes out as 00 01. The transfer byte is 0x11, which is READ (0x01) plus
         // START_WITH_7E (0x10).
         return encode::i3cSdrRead(1, 0x09, ByteBuffer{0xA1, 0xB2, 0xC3, 0xD4}, 0x0100, kStartWith7E);
       },
       {0x01, 0x00, 0x08, 0x19, 0x09, 0x11, 0x00, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x01}},
      {"HDR-DDR read with 7E start",
       [] { return encode::i3cHdrDdrRead(1, 0x09, 0x80, 4, kStartWith7E); },
       {0x01, 0x00, 0x08, 0x19, 0x09, 0x13, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}},
      {"HDR-DDR write",
       [] {
         // HDR-DDR puts its command code 0x20 in the HDR byte and leaves the subaddress fields at
         // zero, but still appends the data.
         return encode::i3cHdrDdrWrite(3, 0x0A, 0x20, ByteBuffer{0x01, 0x02}, kNone);
       },
       {0x03, 0x00, 0x08, 0x19, 0x0A, 0x02, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02}},
      {"legacy I2C write",
       [] { return encode::i3cLegacyI2cWrite(4, 0x50, ByteBuffer{0x00}, ByteBuffer{0xFF}, kNone); },
       {0x04, 0x00, 0x08, 0x19, 0x50, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF}},
      {"legacy I2C read, both flags",
       [] { return encode::i3cLegacyI2cRead(5, 0x50, {}, 8, kBothFlags); },
       {0x05, 0x00, 0x08, 0x19, 0x50, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}},
  });
}

TEST(I3cCommands, ControllerFramesMatchTheWireLayout) {
  // A default-constructed target encodes as 16 zero bytes, which is what the expected frame
  // appends after the sample entry.
  const std::vector<I3cTargetInfo> two{sampleI3cTarget(), I3cTargetInfo{}};
  // Controller frames use commands 0x01 to 0x0A in group 0x19. Target reset pattern and HDR exit
  // pattern share command 0x0A and differ only in their single payload byte, 0x00 or 0x01.
  expectGoldenFrames({
      {"controller init",
       [] { return encode::i3cControllerInit(1, 18, 2, 1, 0); },
       {0x01, 0x00, 0x01, 0x19, 0x12, 0x02, 0x01, 0x00}},
      {"set parameters",
       [] { return encode::i3cSetParameters(2, 21, 4, 3, 1); },
       {0x02, 0x00, 0x02, 0x19, 0x15, 0x04, 0x03, 0x01}},
      {"init bus, empty list", [] { return encode::i3cInitBus(3, {}); }, {0x03, 0x00, 0x04, 0x19, 0x00}},
      {"init bus, two targets", [&] { return encode::i3cInitBus(3, two); },
       concat(concat({0x03, 0x00, 0x04, 0x19, 0x02}, kSampleI3cTargetEntry), ByteBuffer(16, 0x00))},
      {"reset bus", [] { return encode::i3cResetBus(4); }, {0x04, 0x00, 0x05, 0x19}},
      {"device table", [] { return encode::i3cGetDeviceTable(5); }, {0x05, 0x00, 0x06, 0x19}},
      {"target configuration",
       [] { return encode::i3cSetTargetDeviceConfiguration(6, 0x08, 0x5A); },
       {0x06, 0x00, 0x07, 0x19, 0x08, 0x5A}},
      {"target reset pattern", [] { return encode::i3cTargetResetPattern(7); }, {0x07, 0x00, 0x0A, 0x19, 0x00}},
      {"HDR exit pattern", [] { return encode::i3cHdrExitPattern(7); }, {0x07, 0x00, 0x0A, 0x19, 0x01}},
  });
}

TEST(I3cCommands, LimitsAreEnforcedAtTheirBoundaries) {
  const ByteBuffer four{1, 2, 3, 4};
  const ByteBuffer five{1, 2, 3, 4, 5};
  const ByteBuffer maxData = countingBytes(65535);
  const ByteBuffer overData = countingBytes(65536);
  const std::vector<I3cTargetInfo> maxTargets(255);
  const std::vector<I3cTargetInfo> overTargets(256);
  // Each entry pairs the last value inside a limit with the first value outside it: four
  // subaddress bytes against five, 65535 data bytes against 65536, and 255 targets against 256.
  expectLimits({
      {"SDR write subaddress 4/5", [&] { return encode::i3cSdrWrite(1, 8, four, ByteBuffer{1}, kNone); },
       [&] { return encode::i3cSdrWrite(1, 8, five, ByteBuffer{1}, kNone); }},
      {"SDR read subaddress 4/5", [&] { return encode::i3cSdrRead(1, 8, four, 1, kNone); },
       [&] { return encode::i3cSdrRead(1, 8, five, 1, kNone); }},
      {"legacy write subaddress 4/5", [&] { return encode::i3cLegacyI2cWrite(1, 8, four, ByteBuffer{1}, kNone); },
       [&] { return encode::i3cLegacyI2cWrite(1, 8, five, ByteBuffer{1}, kNone); }},
      {"legacy read subaddress 4/5", [&] { return encode::i3cLegacyI2cRead(1, 8, four, 1, kNone); },
       [&] { return encode::i3cLegacyI2cRead(1, 8, five, 1, kNone); }},
      {"SDR write data 65535/65536", [&] { return encode::i3cSdrWrite(1, 8, {}, maxData, kNone); },
       [&] { return encode::i3cSdrWrite(1, 8, {}, overData, kNone); }},
      {"HDR-DDR write data 65535/65536", [&] { return encode::i3cHdrDdrWrite(1, 8, 0x20, maxData, kNone); },
       [&] { return encode::i3cHdrDdrWrite(1, 8, 0x20, overData, kNone); }},
      {"legacy write data 65535/65536", [&] { return encode::i3cLegacyI2cWrite(1, 8, {}, maxData, kNone); },
       [&] { return encode::i3cLegacyI2cWrite(1, 8, {}, overData, kNone); }},
      {"init bus targets 255/256", [&] { return encode::i3cInitBus(1, maxTargets); },
       [&] { return encode::i3cInitBus(1, overTargets); }},
  });
}

TEST(I3cCommands, LargestValuesFillTheirFields) {
  const ByteBuffer maxData = countingBytes(65535);
  const auto write = encode::i3cSdrWrite(1, 8, {}, maxData, kNone);
  ASSERT_TRUE(write);
  // 65535 fills the 16-bit length at offsets 12 and 13 as FF FF, and the data follows the 14-byte
  // header.
  EXPECT_EQ((*write)[12], 0xFF);
  EXPECT_EQ((*write)[13], 0xFF);
  EXPECT_EQ(write->size(), 14u + maxData.size());

  const auto initBus = encode::i3cInitBus(1, std::vector<I3cTargetInfo>(255));
  ASSERT_TRUE(initBus);
  // The target count is a single byte at offset 4, so 255 is the largest count, and each target
  // takes 16 bytes after it.
  EXPECT_EQ((*initBus)[4], 0xFF);
  EXPECT_EQ(initBus->size(), 5u + 255u * 16u);
}

TEST(I3cCommands, HdrDdrWriteIgnoresSubaddressLimitsAndSendsAnySize) {
  // HDR-DDR has no subaddress, so nothing but the 16-bit length limits it.
  const ByteBuffer data = countingBytes(300);
  const auto frame = encode::i3cHdrDdrWrite(1, 8, 0x20, data, kNone);
  ASSERT_TRUE(frame);
  // Offset 7, the subaddress length, stays zero, and the 300 bytes follow the 14-byte header.
  EXPECT_EQ((*frame)[7], 0x00);
  EXPECT_EQ(frame->size(), 14u + data.size());
}

TEST(I3cCommands, TransferHeaderRefusalAppendsNothing) {
  ByteBuffer frame{0xEE};
  // A five-byte subaddress is refused before anything is written, so the buffer still holds only
  // its original 0xEE byte.
  EXPECT_FALSE(encode::putI3cTransferHeader(frame, 8, 0, 0, ByteBuffer{1, 2, 3, 4, 5}, 1));
  EXPECT_EQ(frame, ByteBuffer{0xEE});
}

}  // namespace
}  // namespace velmo
