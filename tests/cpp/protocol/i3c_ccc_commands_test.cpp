/*
 * Checks the encoders for I3C common-command (CCC) transfers byte by byte. Each form is a CccRow
 * whose expected frame cccFrame assembles from its address, CCC byte, payload length, code,
 * defining byte and data. Further tests pin the bits of the CCC byte and how the wrappers pass
 * flags through. They also check that the generic encoder writes the caller's payload length and
 * that data and target-count limits hold from both sides.
 */
#include "protocol/i3c_ccc_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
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

// Its two bytes differ, so every frame shows the id written low byte first as 0B 0A.
constexpr TransactionId kId = 0x0A0B;
constexpr std::uint8_t kTarget = 0x30;
constexpr auto kNone = I3cTransferFlags::NONE;
constexpr auto kNonStop = I3cTransferFlags::NONSTOP;
constexpr auto kStartWith7E = I3cTransferFlags::START_WITH_7E;
// Both flags at once. The cases below show it raising the CCC byte by 0x08, the same as NONSTOP
// alone, while START_WITH_7E alone adds nothing.
constexpr auto kBothFlags = static_cast<I3cTransferFlags>(3);

// One CCC form with every field of its frame spelled out.
struct CccRow {
  std::string name;
  std::function<std::optional<ByteBuffer>()> build;
  std::uint8_t address;
  std::uint8_t cccByte;
  std::uint8_t payloadLength;
  std::uint8_t code;
  std::uint8_t definingByte;
  ByteBuffer data;
};

// Rebuilds the frame a row expects: id 0x0A0B and command 0x1909, each low byte first, then one
// byte each for address, CCC byte, payload length, code and defining byte, then the data. That is
// a nine-byte header.
ByteBuffer cccFrame(const CccRow& row) {
  return concat({0x0B, 0x0A, 0x09, 0x19, row.address, row.cccByte, row.payloadLength, row.code, row.definingByte},
                row.data);
}

TEST(I3cCccCommands, EveryCccFormHasItsFields) {
  const std::vector<I3cTargetInfo> oneTarget{sampleI3cTarget()};
  // Broadcast forms go to 0x7E and direct forms to the given address. Commands that assign a
  // dynamic or group address shift it left by one, so 0x08 becomes 0x10 and 0x40 becomes 0x80.
  // ENEC/DISEC broadcasts put the events in the defining byte (CCC byte 0x10), while the direct
  // forms send them as data.
  const std::vector<CccRow> rows{
      {"RSTDAA", [] { return encode::i3cCccRSTDAA(kId, kNone); }, 0x7E, 0x00, 0, 0x06, 0, {}},
      {"SETDASA shifts the dynamic address only",
       [] { return encode::i3cCccSETDASA(kId, 0x50, 0x08, kNone); },
       0x50,
       0x00,
       1,
       0x87,
       0,
       {0x10}},
      {"SETAASA sends addresses unshifted",
       [] {
         // Two addresses give a payload length of 2 and are copied unshifted.
         return encode::i3cCccSETAASA(kId, ByteBuffer{0x50, 0x51}, kNone);
       },
       0x7E,
       0x00,
       2,
       0x29,
       0,
       {0x50, 0x51}},
      {"SETNEWDA", [] { return encode::i3cCccSETNEWDA(kId, 0x08, 0x09, kNone); }, 0x08, 0x00, 1, 0x88, 0, {0x12}},
      {"ENEC broadcast: events as defining byte",
       [] { return encode::i3cCccENECBroadcast(kId, 0x09, kNone); },
       0x7E,
       0x10,
       1,
       0x00,
       0x09,
       {}},
      {"ENEC direct: events as data",
       [] { return encode::i3cCccENECDirect(kId, kTarget, 0x01, kNone); },
       kTarget,
       0x00,
       1,
       0x80,
       0,
       {0x01}},
      {"DISEC broadcast", [] { return encode::i3cCccDISECBroadcast(kId, 0x08, kNone); }, 0x7E, 0x10, 1, 0x01, 0x08, {}},
      {"DISEC direct",
       [] { return encode::i3cCccDISECDirect(kId, kTarget, 0x0B, kNone); },
       kTarget,
       0x00,
       1,
       0x81,
       0,
       {0x0B}},
      {"ENTAS0 broadcast", [] { return encode::i3cCccENTASBroadcast(kId, 0, kNone); }, 0x7E, 0x00, 0, 0x02, 0, {}},
      {"ENTAS1 broadcast", [] { return encode::i3cCccENTASBroadcast(kId, 1, kNone); }, 0x7E, 0x00, 0, 0x03, 0, {}},
      {"ENTAS2 broadcast", [] { return encode::i3cCccENTASBroadcast(kId, 2, kNone); }, 0x7E, 0x00, 0, 0x04, 0, {}},
      {"ENTAS3 broadcast", [] { return encode::i3cCccENTASBroadcast(kId, 3, kNone); }, 0x7E, 0x00, 0, 0x05, 0, {}},
      {"ENTAS0 direct",
       [] { return encode::i3cCccENTASDirect(kId, kTarget, 0, kNone); },
       kTarget,
       0x00,
       0,
       0x82,
       0,
       {}},
      {"ENTAS1 direct",
       [] { return encode::i3cCccENTASDirect(kId, kTarget, 1, kNone); },
       kTarget,
       0x00,
       0,
       0x83,
       0,
       {}},
      {"ENTAS2 direct",
       [] { return encode::i3cCccENTASDirect(kId, kTarget, 2, kNone); },
       kTarget,
       0x00,
       0,
       0x84,
       0,
       {}},
      {"ENTAS3 direct",
       [] { return encode::i3cCccENTASDirect(kId, kTarget, 3, kNone); },
       kTarget,
       0x00,
       0,
       0x85,
       0,
       {}},
      {"SETMWL broadcast, big-endian",
       [] { return encode::i3cCccSETMWLBroadcast(kId, 0x0100, kNone); },
       0x7E,
       0x00,
       2,
       0x09,
       0,
       {0x01, 0x00}},
      {"SETMWL direct",
       [] { return encode::i3cCccSETMWLDirect(kId, kTarget, 1024, kNone); },
       kTarget,
       0x00,
       2,
       0x89,
       0,
       {0x04, 0x00}},
      {"SETMRL broadcast without IBI length",
       [] { return encode::i3cCccSETMRLBroadcast(kId, 0x0102, std::nullopt, kNone); },
       0x7E,
       0x00,
       2,
       0x0A,
       0,
       {0x01, 0x02}},
      {"SETMRL broadcast with IBI length",
       [] { return encode::i3cCccSETMRLBroadcast(kId, 0x0102, 8, kNone); },
       0x7E,
       0x00,
       3,
       0x0A,
       0,
       {0x01, 0x02, 0x08}},
      {"SETMRL direct with IBI length",
       [] { return encode::i3cCccSETMRLDirect(kId, kTarget, 512, 16, kNone); },
       kTarget,
       0x00,
       3,
       0x8A,
       0,
       {0x02, 0x00, 0x10}},
      {"SETMRL direct without IBI length",
       [] { return encode::i3cCccSETMRLDirect(kId, kTarget, 512, std::nullopt, kNone); },
       kTarget,
       0x00,
       2,
       0x8A,
       0,
       {0x02, 0x00}},
      {"GETMWL", [] { return encode::i3cCccGETMWL(kId, kTarget, kNone); }, kTarget, 0x01, 2, 0x8B, 0, {}},
      {"GETMRL", [] { return encode::i3cCccGETMRL(kId, kTarget, kNone); }, kTarget, 0x01, 3, 0x8C, 0, {}},
      {"GETPID", [] { return encode::i3cCccGETPID(kId, kTarget, kNone); }, kTarget, 0x01, 6, 0x8D, 0, {}},
      {"GETBCR", [] { return encode::i3cCccGETBCR(kId, kTarget, kNone); }, kTarget, 0x01, 1, 0x8E, 0, {}},
      {"GETDCR", [] { return encode::i3cCccGETDCR(kId, kTarget, kNone); }, kTarget, 0x01, 1, 0x8F, 0, {}},
      {"GETSTATUS without defining byte",
       [] { return encode::i3cCccGETSTATUS(kId, kTarget, std::nullopt, kNone); },
       kTarget,
       0x01,
       2,
       0x90,
       0,
       {}},
      {"GETSTATUS with defining byte",
       [] { return encode::i3cCccGETSTATUS(kId, kTarget, 0x91, kNone); },
       kTarget,
       0x11,
       2,
       0x90,
       0x91,
       {}},
      {"GETMXDS", [] { return encode::i3cCccGETMXDS(kId, kTarget, kNone); }, kTarget, 0x01, 5, 0x94, 0, {}},
      {"GETCAPS without defining byte",
       [] { return encode::i3cCccGETCAPS(kId, kTarget, std::nullopt, kNone); },
       kTarget,
       0x01,
       4,
       0x95,
       0,
       {}},
      {"GETCAPS with defining byte",
       [] { return encode::i3cCccGETCAPS(kId, kTarget, 0x5A, kNone); },
       kTarget,
       0x11,
       4,
       0x95,
       0x5A,
       {}},
      {"GETXTIME", [] { return encode::i3cCccGETXTIME(kId, kTarget, kNone); }, kTarget, 0x01, 4, 0x99, 0, {}},
      {"SETXTIME broadcast, sub-command only",
       [] { return encode::i3cCccSETXTIMEBroadcast(kId, 0xDF, std::nullopt, kNone); },
       0x7E,
       0x00,
       1,
       0x28,
       0,
       {0xDF}},
      {"SETXTIME broadcast with extra bytes",
       [] {
         // The sub-command byte leads and the extra bytes follow, so the payload length is 1 + 2 =
         // 3.
         return encode::i3cCccSETXTIMEBroadcast(kId, 0xDF, ByteBuffer{0x01, 0x02}, kNone);
       },
       0x7E,
       0x00,
       3,
       0x28,
       0,
       {0xDF, 0x01, 0x02}},
      {"SETXTIME direct",
       [] { return encode::i3cCccSETXTIMEDirect(kId, kTarget, 0xFF, ByteBuffer{0x10}, kNone); },
       kTarget,
       0x00,
       2,
       0x98,
       0,
       {0xFF, 0x10}},
      {"SETBUSCON, context only",
       [] { return encode::i3cCccSETBUSCONBroadcast(kId, 0x02, std::nullopt, kNone); },
       0x7E,
       0x00,
       1,
       0x0C,
       0,
       {0x02}},
      {"SETBUSCON with extra bytes",
       [] { return encode::i3cCccSETBUSCONBroadcast(kId, 0x02, ByteBuffer{0xAA}, kNone); },
       0x7E,
       0x00,
       2,
       0x0C,
       0,
       {0x02, 0xAA}},
      {"RSTACT broadcast",
       [] { return encode::i3cCccRSTACTBroadcast(kId, I3cTargetResetDefByte::RESET_WHOLE_TARGET, kNone); },
       0x7E,
       0x10,
       1,
       0x2A,
       0x02,
       {}},
      {"RSTACT direct read asks for one byte",
       [] {
         // As a read, RSTACT sets the read bit alongside the defining-byte bit (0x11) and asks for
         // one byte back.
         return encode::i3cCccRSTACTDirect(kId, kTarget, I3cTargetResetDefByte::RETURN_TIME_RESET_PERIPHERAL,
                                           I3cTransferDirection::READ, kNone);
       },
       kTarget,
       0x11,
       1,
       0x9A,
       0x81,
       {}},
      {"RSTACT direct write sends none",
       [] {
         // As a write it sends no payload, so the CCC byte is 0x10 and the payload length 0.
         return encode::i3cCccRSTACTDirect(kId, kTarget, I3cTargetResetDefByte::RESET_I3C_PERIPHERAL,
                                           I3cTransferDirection::WRITE, kNone);
       },
       kTarget,
       0x10,
       0,
       0x9A,
       0x01,
       {}},
      {"RSTGRPA broadcast", [] { return encode::i3cCccRSTGRPABroadcast(kId, kNone); }, 0x7E, 0x00, 0, 0x2C, 0, {}},
      {"RSTGRPA direct",
       [] { return encode::i3cCccRSTGRPADirect(kId, kTarget, kNone); },
       kTarget,
       0x00,
       0,
       0x9C,
       0,
       {}},
      {"SETGRPA shifts the group address",
       [] { return encode::i3cCccSETGRPADirect(kId, kTarget, 0x40, kNone); },
       kTarget,
       0x00,
       1,
       0x9B,
       0,
       {0x80}},
      {"ENTDAA with one target", [&] { return encode::i3cCccENTDAA(kId, oneTarget); }, 0x7E, 0x00, 16, 0x07, 0,
       kSampleI3cTargetEntry},
      {"ENTDAA with no target", [] { return encode::i3cCccENTDAA(kId, {}); }, 0x7E, 0x00, 0, 0x07, 0, {}},
  };
  // ASSERT_TRUE ends the whole test at the first refused build, so the dereference inside
  // cccFrame's comparison never sees nullopt.
  for (const CccRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto frame = row.build();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, cccFrame(row));
  }
}

// These frames are written out whole rather than through cccFrame, so they also cross-check the
// row helper and its fixed header bytes.
TEST(I3cCccCommands, FramesFromTheExamples) {
  expectGoldenFrames({
      {"SETDASA",
       [] { return encode::i3cCccSETDASA(3, 0x50, 0x08, kNone); },
       {0x03, 0x00, 0x09, 0x19, 0x50, 0x00, 0x01, 0x87, 0x00, 0x10}},
      {"RSTDAA goes to 7E with no data",
       [] { return encode::i3cCccRSTDAA(1, kNone); },
       {0x01, 0x00, 0x09, 0x19, 0x7E, 0x00, 0x00, 0x06, 0x00}},
  });
}

// The cases show READ setting 0x01, HDR_DDR 0x02, LEGACY_I2C 0x04, NONSTOP 0x08 and a defining
// byte 0x10, while START_WITH_7E sets nothing. So 0x1D = 0x10 + 0x08 + 0x04 + 0x01.
TEST(I3cCccCommands, CccByteCarriesOnlyTheNonStopFlag) {
  struct Case {
    I3cTransferDirection direction;
    I3cTransferMode mode;
    I3cTransferFlags flags;
    I3cCccType type;
    std::uint8_t expected;
  };
  const std::vector<Case> cases{
      {I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNone, I3cCccType::WITHOUT_DEFINING_BYTE, 0x00},
      {I3cTransferDirection::READ, I3cTransferMode::SDR, kNone, I3cCccType::WITH_DEFINING_BYTE, 0x11},
      {I3cTransferDirection::WRITE, I3cTransferMode::HDR_DDR, kNonStop, I3cCccType::WITHOUT_DEFINING_BYTE, 0x0A},
      {I3cTransferDirection::WRITE, I3cTransferMode::SDR, kStartWith7E, I3cCccType::WITHOUT_DEFINING_BYTE, 0x00},
      {I3cTransferDirection::READ, I3cTransferMode::LEGACY_I2C, kBothFlags, I3cCccType::WITH_DEFINING_BYTE, 0x1D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.expected));
    EXPECT_EQ(encode::i3cCccByte(c.direction, c.mode, c.flags, c.type), c.expected);
  }
}

// Byte 5 is the CCC byte. GETPID is a read, so NONSTOP turns 0x01 into 0x09. The ENEC broadcast
// carries a defining byte, so both flags turn 0x10 into 0x18.
TEST(I3cCccCommands, WrappersPassTheNonStopFlagThrough) {
  EXPECT_EQ((*encode::i3cCccGETPID(1, kTarget, kNonStop))[5], 0x09);
  EXPECT_EQ((*encode::i3cCccRSTDAA(1, kNonStop))[5], 0x08);
  EXPECT_EQ((*encode::i3cCccRSTDAA(1, kStartWith7E))[5], 0x00);
  EXPECT_EQ((*encode::i3cCccENECBroadcast(1, 0x01, kBothFlags))[5], 0x18);
}

TEST(I3cCccCommands, GenericTransferWritesFieldsAsGiven) {
  // The payload length is the caller's, even when it disagrees with the data.
  const auto frame = encode::i3cCccTransfer(5, 0x31, I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNonStop,
                                            I3cCccType::WITH_DEFINING_BYTE, 9, 0x80, 0x44, ByteBuffer{0xAB, 0xCD});
  ASSERT_TRUE(frame);
  // 0x18 is the defining-byte bit plus NONSTOP on an SDR write, and the two data bytes follow the
  // header unchanged.
  EXPECT_EQ(*frame, (ByteBuffer{0x05, 0x00, 0x09, 0x19, 0x31, 0x18, 0x09, 0x80, 0x44, 0xAB, 0xCD}));
}

// A read may carry no data. One data byte refuses a call that is otherwise the same as the
// accepted one below.
TEST(I3cCccCommands, GenericTransferRefusesDataOnARead) {
  EXPECT_FALSE(encode::i3cCccTransfer(1, kTarget, I3cTransferDirection::READ, I3cTransferMode::SDR, kNone,
                                      I3cCccType::WITHOUT_DEFINING_BYTE, 1, 0x8E, 0, ByteBuffer{0x01}));
  EXPECT_TRUE(encode::i3cCccTransfer(1, kTarget, I3cTransferDirection::READ, I3cTransferMode::SDR, kNone,
                                     I3cCccType::WITHOUT_DEFINING_BYTE, 1, 0x8E, 0, {}));
}

// Data is capped at 255 bytes, the range of one length byte. Forms that put a sub-command or
// context byte first allow 254 extra bytes. ENTDAA's 16-byte entries allow 15 targets (240 bytes)
// but not 16 (256).
TEST(I3cCccCommands, DataLimitsAreEnforcedAtTheirBoundaries) {
  const ByteBuffer max = countingBytes(255);
  const ByteBuffer over = countingBytes(256);
  const ByteBuffer maxExtra = countingBytes(254);
  const ByteBuffer overExtra = countingBytes(255);
  // Default-constructed targets are enough, since only their count decides the limit.
  const std::vector<I3cTargetInfo> maxTargets(15);
  const std::vector<I3cTargetInfo> overTargets(16);
  // The declared payload length is fixed at 0xFF, and a mismatched length is accepted elsewhere,
  // so refusing 256 bytes comes from the data size itself.
  auto generic = [](const ByteBuffer& data) {
    return encode::i3cCccTransfer(1, 0x7E, I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNone,
                                  I3cCccType::WITHOUT_DEFINING_BYTE, 0xFF, 0x29, 0, data);
  };
  expectLimits({
      {"generic data 255/256", [&] { return generic(max); }, [&] { return generic(over); }},
      {"SETAASA 255/256 addresses", [&] { return encode::i3cCccSETAASA(1, max, kNone); },
       [&] { return encode::i3cCccSETAASA(1, over, kNone); }},
      {"SETXTIME broadcast 1+254/1+255", [&] { return encode::i3cCccSETXTIMEBroadcast(1, 0xDF, maxExtra, kNone); },
       [&] { return encode::i3cCccSETXTIMEBroadcast(1, 0xDF, overExtra, kNone); }},
      {"SETXTIME direct 1+254/1+255", [&] { return encode::i3cCccSETXTIMEDirect(1, kTarget, 0xDF, maxExtra, kNone); },
       [&] { return encode::i3cCccSETXTIMEDirect(1, kTarget, 0xDF, overExtra, kNone); }},
      {"SETBUSCON 1+254/1+255", [&] { return encode::i3cCccSETBUSCONBroadcast(1, 0x02, maxExtra, kNone); },
       [&] { return encode::i3cCccSETBUSCONBroadcast(1, 0x02, overExtra, kNone); }},
      {"ENTDAA 15/16 targets", [&] { return encode::i3cCccENTDAA(1, maxTargets); },
       [&] { return encode::i3cCccENTDAA(1, overTargets); }},
  });
  // The 15-target frame carries 240 in its payload length byte and is nine header bytes plus 240
  // entry bytes long.
  const auto full = encode::i3cCccENTDAA(1, maxTargets);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[6], 240);
  EXPECT_EQ(full->size(), 9u + 240u);
}

}  // namespace
}  // namespace velmo
