// The 25-series NOR flash model against the W25Q128 datasheet: ids, reads,
// program and erase with their busy times, status registers and block
// protection, SFDP, power-down and reset.
#include "sim/adapter/models/nor_flash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/sim/manual_clock.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Bits of status register 1: kWip stays set while an operation runs, kWel after a 0x06 until it is
// used or cleared.
constexpr std::uint8_t kWip = 0x01;
constexpr std::uint8_t kWel = 0x02;

// The instruction, a 24-bit address high byte first, then tail; bits above 23 are dropped, so
// 0x12345 gives 0x01 0x23 0x45.
Bytes withAddress(std::uint8_t instruction, std::uint32_t address, const Bytes& tail = {}) {
  Bytes mosi{instruction, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
             static_cast<std::uint8_t>(address)};
  mosi.insert(mosi.end(), tail.begin(), tail.end());
  return mosi;
}

class NorFlashTest : public ::testing::Test {
 protected:
  // The third argument, id[2] - 1, is the device id that 0x90 and 0xAB report: 0x13 for the
  // default id.
  explicit NorFlashTest(std::size_t size = 1u << 20, std::array<std::uint8_t, 3> id = {0xEF, 0x40, 0x14})
      : flash(size, id, static_cast<std::uint8_t>(id[2] - 1), NorFlashTimings{}, time.context()) {}

  // Clocks length bytes and returns what came back; bytes past mosi are clocked as padding.
  Bytes run(const Bytes& mosi, std::size_t length) { return flash.transfer(mosi, length); }
  Bytes run(const Bytes& mosi) { return flash.transfer(mosi, mosi.size()); }
  Bytes read(std::uint32_t address, std::size_t length) {
    // The instruction 0x03 and its three address bytes answer nothing, so the data starts at byte
    // 4.
    const Bytes out = run(withAddress(0x03, address), 4 + length);
    return Bytes(out.begin() + 4, out.end());
  }
  void enable() { run({0x06}); }
  void program(std::uint32_t address, const Bytes& data) { run(withAddress(0x02, address, data)); }
  // Byte 0 is clocked during the instruction; status register 1 comes back in byte 1.
  std::uint8_t status() { return run({0x05}, 2)[1]; }
  // Lets every operation in progress end.
  void settle() { time.clock->advance(std::chrono::seconds(100)); }

  // Declared before flash so it is constructed first, since the flash constructor takes
  // time.context().
  ManualTime time;
  NorFlash flash;
};

TEST_F(NorFlashTest, JedecIdAndStatus) {
  // The part answers 0xFF while the instruction byte goes in, then the three id bytes.
  EXPECT_EQ(run({0x9F}, 4), (Bytes{0xFF, 0xEF, 0x40, 0x14}));
  EXPECT_EQ(status(), 0x00);
  enable();
  EXPECT_EQ(status(), kWel);
  // 0x04 clears the write enable.
  run({0x04});
  EXPECT_EQ(status(), 0x00);
}

TEST_F(NorFlashTest, ManufacturerAndDeviceIds) {
  // 0x90 at address 0: manufacturer first; at 1: device first; alternating.
  EXPECT_EQ(run(withAddress(0x90, 0), 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x13, 0xEF, 0x13}));
  EXPECT_EQ(run(withAddress(0x90, 1), 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0xEF}));
  // 0xAB: the device id after three dummy bytes.
  EXPECT_EQ(run({0xAB}, 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0x13}));
}

TEST_F(NorFlashTest, FastReadTakesOneDummyByte) {
  enable();
  program(0x100, {0x12, 0x34});
  settle();
  // Four bytes of instruction and address plus the dummy byte give five 0xFF before the data.
  EXPECT_EQ(run(withAddress(0x0B, 0x100), 7), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34}));
  EXPECT_EQ(read(0x100, 2), (Bytes{0x12, 0x34}));
}

TEST_F(NorFlashTest, ProgramNeedsWriteEnableAndOnlyClearsBits) {
  // Without a write enable the program is dropped.
  program(0x100, {0x00});
  EXPECT_EQ(read(0x100, 1), Bytes{0xFF});
  enable();
  program(0x100, {0xF0});
  settle();
  EXPECT_EQ(status(), 0x00);  // WEL cleared once the program ended
  enable();
  program(0x100, {0x0F});
  settle();
  // Programming ANDs the new byte into the old one: 0xF0 then 0x0F leaves 0x00.
  EXPECT_EQ(read(0x100, 1), Bytes{0x00});
}

TEST_F(NorFlashTest, ProgramWrapsInsideItsPage) {
  enable();
  // Pages are 256 bytes: 0x1FE and 0x1FF take 1 and 2, then the address wraps to 0x100 of the same
  // page and never reaches 0x200.
  program(0x1FE, {1, 2, 3, 4});
  settle();
  EXPECT_EQ(read(0x1FE, 2), (Bytes{1, 2}));
  EXPECT_EQ(read(0x100, 2), (Bytes{3, 4}));
  EXPECT_EQ(read(0x200, 1), Bytes{0xFF});
}

TEST_F(NorFlashTest, ClockedPaddingIsProgrammedToo) {
  // The controller shifts zeros after its data; the part takes them as data.
  enable();
  // Seven bytes: four of header, 0x55, then two padding bytes programmed as 0x00 at 0x301 and
  // 0x302; 0x303 stays erased.
  run(withAddress(0x02, 0x300, {0x55}), 7);
  settle();
  EXPECT_EQ(read(0x300, 4), (Bytes{0x55, 0x00, 0x00, 0xFF}));
}

TEST_F(NorFlashTest, ReadRollsOverAtTheEnd) {
  enable();
  program(0x0, {0x11});
  settle();
  // 0xFFFFF is the last byte of 1 MiB, and the read continues at address 0.
  EXPECT_EQ(read(0xFFFFF, 2), (Bytes{0xFF, 0x11}));
}

// Each operation: what starts it, its typical time, and what it erases.
struct BusyCase {
  // The test name, also used by the name generator of the suite.
  const char* name;
  Bytes mosi;
  nanoseconds typical;
  std::uint32_t erasedFrom;  // the first and last byte set back to 0xFF
  std::uint32_t erasedTo;
};

class NorFlashBusy : public NorFlashTest, public ::testing::WithParamInterface<BusyCase> {
 protected:
  // A 16 MiB part, id byte 0x18, so the chip erase range reaches 0xFFFFFF.
  NorFlashBusy() : NorFlashTest(16u << 20, {0xEF, 0x40, 0x18}) {}
};

TEST_P(NorFlashBusy, WipAndWelStayUpForTheTypicalTimeAndOtherInstructionsAreIgnored) {
  const BusyCase& c = GetParam();
  // Something to erase, at both ends of the range and just outside it.
  for (const std::uint32_t at : {c.erasedFrom, c.erasedTo}) {
    enable();
    // Programs 0x00 so an erase shows as 0xFF again; the program and status cases, with both ends
    // 0, mark address 0 only.
    program(at, {0x00});
    settle();
  }
  enable();
  run(c.mosi);
  // Both bits are up right after the instruction, not only once time passes.
  EXPECT_EQ(status() & (kWip | kWel), kWip | kWel);
  // One nanosecond short of the typical time the operation still runs.
  time.clock->advance(c.typical - nanoseconds(1));
  EXPECT_EQ(status() & (kWip | kWel), kWip | kWel);
  // Ignored while busy: reads, ids, write enable changes.
  EXPECT_EQ(run({0x9F}, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // A read while busy returns 0xFF, not the 0x00 programmed at erasedFrom.
  EXPECT_EQ(read(c.erasedFrom, 1), Bytes{0xFF});
  // Write disable while busy is ignored as well; WEL still drops when the operation ends.
  run({0x04});
  EXPECT_EQ(run({0x35}, 2)[1], 0x00);  // the other status registers answer
  // Reaching exactly the typical time ends the operation and clears both bits.
  time.clock->advance(nanoseconds(1));
  EXPECT_EQ(status() & (kWip | kWel), 0);
  // Only the erase cases have a range; page program and status write give 0 to 0.
  if (c.erasedTo > c.erasedFrom) {
    EXPECT_EQ(read(c.erasedFrom, 1), Bytes{0xFF});
    EXPECT_EQ(read(c.erasedTo, 1), Bytes{0xFF});
  }
}

// Erases align the address down: 0x1234 to the 4 KiB sector 0x1000..0x1FFF, 0x9000 to the 32 KiB
// block 0x8000..0xFFFF, 0x12345 to the 64 KiB block 0x10000..0x1FFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, NorFlashBusy,
    ::testing::Values(BusyCase{"PageProgram", withAddress(0x02, 0x10, {0xAA}), microseconds(700), 0, 0},
                      BusyCase{"SectorErase", withAddress(0x20, 0x1234), milliseconds(45), 0x1000, 0x1FFF},
                      BusyCase{"BlockErase32k", withAddress(0x52, 0x9000), milliseconds(120), 0x8000, 0xFFFF},
                      BusyCase{"BlockErase64k", withAddress(0xD8, 0x12345), milliseconds(150), 0x10000, 0x1FFFF},
                      BusyCase{"ChipErase60", {0x60}, milliseconds(40000), 0, 0xFFFFFF},
                      BusyCase{"ChipEraseC7", {0xC7}, milliseconds(40000), 0, 0xFFFFFF},
                      BusyCase{"WriteStatus", {0x01, 0x00}, milliseconds(10), 0, 0}),
    [](const ::testing::TestParamInfo<BusyCase>& test) { return test.param.name; });

TEST_F(NorFlashTest, EraseStaysInsideItsBlock) {
  // Zeros on both sides of each edge of the 32 KiB block at 0x8000.
  for (const std::uint32_t at : {0x7FFFu, 0x8000u, 0xFFFFu, 0x10000u}) {
    enable();
    program(at, {0x00});
    settle();
  }
  enable();
  run(withAddress(0x52, 0x8000));
  settle();
  // 0x7FFF, just below the block, keeps 0x00; 0x8000 is erased.
  EXPECT_EQ(read(0x7FFF, 2), (Bytes{0x00, 0xFF}));
  // 0xFFFF, the block's last byte, is erased; 0x10000 keeps 0x00.
  EXPECT_EQ(read(0xFFFF, 2), (Bytes{0xFF, 0x00}));
}

TEST_F(NorFlashTest, TimeScaleShortensEveryOperation) {
  ManualTime scaled;
  // Time scale 0.01 turns the 45 ms sector erase into 450 microseconds.
  NorFlash fast(1u << 20, {0xEF, 0x40, 0x14}, 0x13, NorFlashTimings{}, scaled.context(0.01));
  fast.transfer(Bytes{0x06}, 1);
  // Exactly four bytes, so the erase starts when the transfer ends.
  fast.transfer(withAddress(0x20, 0), 4);
  scaled.clock->advance(microseconds(449));
  // 449 microseconds is one short of 450.
  EXPECT_TRUE(fast.busy());
  scaled.clock->advance(microseconds(1));
  EXPECT_FALSE(fast.busy());
}

// Instructions that act on the rising chip select must end right there.
struct LengthCase {
  const char* name;
  Bytes mosi;
  std::size_t length;
};

class NorFlashExactLength : public NorFlashTest, public ::testing::WithParamInterface<LengthCase> {};

// A 0x00 at 0x1000 shows whether an erase ran.
TEST_P(NorFlashExactLength, OneByteTooManyIsIgnored) {
  enable();
  program(0x1000, {0x00});
  settle();
  enable();
  run(GetParam().mosi, GetParam().length);
  // No operation started and the byte kept its 0x00.
  EXPECT_EQ(status() & kWip, 0);
  EXPECT_EQ(read(0x1000, 1), Bytes{0x00});
}

// The first two cases clock one byte past the instruction; the third ends after two of the three
// address bytes.
INSTANTIATE_TEST_SUITE_P(Cases, NorFlashExactLength,
                         ::testing::Values(LengthCase{"SectorErase", withAddress(0x20, 0x1000), 5},
                                           LengthCase{"ChipErase", {0xC7}, 2},
                                           LengthCase{"SectorEraseWithoutItsAddress", {0x20, 0x00, 0x10}, 3}),
                         [](const ::testing::TestParamInfo<LengthCase>& test) { return test.param.name; });

TEST_F(NorFlashTest, WriteEnableWithAnExtraByteIsIgnored) {
  // Two bytes clocked where 0x06 takes one, so the latch stays clear.
  run({0x06}, 2);
  EXPECT_EQ(status(), 0x00);
}

// The block-protect bits of a 16 MiB part (CMP in status register 2).
struct ProtectCase {
  const char* name;
  std::uint8_t status1;
  std::uint8_t status2;
  std::uint32_t firstProtected;  // the protected range; first > last: none
  std::uint32_t lastProtected;
};

class NorFlashProtection : public NorFlashTest, public ::testing::WithParamInterface<ProtectCase> {
 protected:
  NorFlashProtection() : NorFlashTest(16u << 20, {0xEF, 0x40, 0x18}) {}
};

TEST_P(NorFlashProtection, RangeOfTheBits) {
  const ProtectCase& c = GetParam();
  enable();
  // Writes status registers 1 and 2 in one instruction; settle lets the status write finish.
  run({0x01, c.status1, c.status2});
  settle();
  EXPECT_EQ(run({0x05}, 2)[1], c.status1);
  EXPECT_EQ(run({0x35}, 2)[1], c.status2);
  const auto protectedAt = [&](std::uint32_t address) {
    // An address counts only when the range is not empty and holds it.
    return c.firstProtected <= c.lastProtected && address >= c.firstProtected && address <= c.lastProtected;
  };
  // Probes the first and last byte of each range the cases use, and the bytes just beside them.
  for (const std::uint32_t at : {0x000000u, 0x000FFFu, 0x001000u, 0x007FFFu, 0x008000u, 0x03FFFFu, 0x040000u, 0x7FFFFFu,
                                 0x800000u, 0xF7FFFFu, 0xFC0000u, 0xFFF000u, 0xFFFFFFu}) {
    EXPECT_EQ(flash.isProtected(at, 1), protectedAt(at)) << std::hex << at;
  }
}

// On 16 MiB, BP0 alone protects the top 256 KiB from 0xFC0000; bit 0x40 of status register 2 turns
// that into everything below it.
INSTANTIATE_TEST_SUITE_P(Cases, NorFlashProtection,
                         ::testing::Values(ProtectCase{"None", 0x00, 0x00, 1, 0},
                                           ProtectCase{"Upper64th", 0x04, 0x00, 0xFC0000, 0xFFFFFF},
                                           ProtectCase{"UpperHalf", 0x18, 0x00, 0x800000, 0xFFFFFF},
                                           ProtectCase{"Lower256k", 0x24, 0x00, 0x000000, 0x03FFFF},
                                           ProtectCase{"LowerHalf", 0x38, 0x00, 0x000000, 0x7FFFFF},
                                           ProtectCase{"All", 0x1C, 0x00, 0x000000, 0xFFFFFF},
                                           ProtectCase{"Top4kSector", 0x44, 0x00, 0xFFF000, 0xFFFFFF},
                                           ProtectCase{"Bottom32kSectors", 0x70, 0x00, 0x000000, 0x007FFF},
                                           // CMP: everything but the upper 1/64.
                                           ProtectCase{"ComplementOfTheUpper64th", 0x04, 0x40, 0x000000, 0xFBFFFF}),
                         [](const ::testing::TestParamInfo<ProtectCase>& test) { return test.param.name; });

TEST_F(NorFlashTest, ProtectedRangeRefusesProgramAndEraseAndChipErase) {
  enable();
  // Written before the protection goes on, to show later that it is kept.
  program(0xFFFF0, {0x00});  // the top 16 KiB of 1 MiB
  settle();
  enable();
  run({0x01, 0x0C});  // BP1 BP0 = 11, TB 0: the upper 1/16, 64 KiB
  settle();
  enable();
  // The write enable just given is still set when this program is refused.
  program(0xFFFF1, {0x00});
  EXPECT_EQ(status() & kWip, 0);  // not executed
  // The sector erase at 0xFF000 falls inside the range too.
  run(withAddress(0x20, 0xFF000));
  EXPECT_EQ(status() & kWip, 0);
  // Chip erase is refused while this range is protected.
  run({0xC7});
  EXPECT_EQ(status() & kWip, 0);
  // 0xFFFF0 keeps 0x00 and 0xFFFF1 stays 0xFF.
  EXPECT_EQ(read(0xFFFF0, 2), (Bytes{0x00, 0xFF}));
  // No new write enable: the refused instructions left WEL set, so this program runs.
  program(0x1000, {0x00});  // outside the range
  settle();
  EXPECT_EQ(read(0x1000, 1), Bytes{0x00});
}

TEST_F(NorFlashTest, StatusWritesNeedAWriteEnable) {
  // No write enable, so the write is dropped.
  run({0x01, 0x1C});
  EXPECT_EQ(run({0x05}, 2)[1], 0x00);
  // 0x50 makes the next one volatile: taken at once, without WEL.
  run({0x50});
  run({0x01, 0x1C});
  EXPECT_EQ(run({0x05}, 2)[1], 0x1C);
  // The volatile write applied once; this one has no WEL and is dropped.
  run({0x01, 0x00});
  EXPECT_EQ(run({0x05}, 2)[1], 0x1C);
}

TEST_F(NorFlashTest, LockBitsCanOnlyBeSet) {
  enable();
  // Instruction 0x31 writes status register 2 alone.
  run({0x31, 0x08});
  settle();
  enable();
  run({0x31, 0x00});
  settle();
  // The 0x08 bit survived the later write of 0x00.
  EXPECT_EQ(run({0x35}, 2)[1], 0x08);
}

TEST_F(NorFlashTest, PowerDownHearsOnlyTheRelease) {
  // Deep power-down: of what follows, only 0xAB is answered.
  run({0xB9});
  EXPECT_EQ(run({0x9F}, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  enable();
  EXPECT_EQ(status(), 0xFF);  // nothing answers
  // 0xAB returns the device id 0x13 in byte 4 and wakes the part.
  EXPECT_EQ(run({0xAB}, 5), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x13}));
  EXPECT_EQ(status(), 0x00);  // the write enable was not heard
  EXPECT_EQ(run({0x9F}, 4), (Bytes{0xFF, 0xEF, 0x40, 0x14}));
}

TEST_F(NorFlashTest, ResetNeedsItsEnableRightBefore) {
  enable();
  // 0x99 without 0x66 just before does nothing, so WEL stays.
  run({0x99});
  EXPECT_EQ(status(), kWel);
  run({0x66});
  // 0x66 then 0x99 resets the part, which clears WEL.
  run({0x99});
  EXPECT_EQ(status(), 0x00);
}

class NorFlashSfdp : public NorFlashTest {
 protected:
  NorFlashSfdp() : NorFlashTest(16u << 20, {0xEF, 0x40, 0x18}) {}
  Bytes sfdp(std::uint32_t address, std::size_t length) {
    // 0x5A, three address bytes and one dummy byte precede the data.
    const Bytes out = run(withAddress(0x5A, address), 5 + length);
    return Bytes(out.begin() + 5, out.end());
  }
  std::uint32_t dword(std::size_t index) {
    // The basic parameter table begins at 0x80, four bytes per DWORD, least significant first.
    const Bytes bytes = sfdp(0x80 + 4 * static_cast<std::uint32_t>(index), 4);
    // bytes[3] is widened before the shift by 24, since an int promoted from a byte of 0x80 or
    // more would overflow.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }
};

TEST_F(NorFlashSfdp, HeaderAndBasicParametersDescribeThePart) {
  EXPECT_EQ(sfdp(0, 8), (Bytes{'S', 'F', 'D', 'P', 0x06, 0x01, 0x00, 0xFF}));
  // One parameter header: JEDEC basic (id 0xFF00), 16 DWORDs at 0x80.
  EXPECT_EQ(sfdp(8, 8), (Bytes{0x00, 0x06, 0x01, 16, 0x80, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(dword(0) & 0x3u, 0x1u);             // 4 KiB erase
  EXPECT_EQ((dword(0) >> 8) & 0xFFu, 0x20u);    // with 0x20
  EXPECT_EQ((dword(0) >> 17) & 0x3u, 0x0u);     // 3-byte addresses
  // DWORD 1 holds the density in bits minus one.
  EXPECT_EQ(dword(1), 128u * 1024 * 1024 - 1);  // 128 Mbit
  // Erase types: 2^12 with 0x20, 2^15 with 0x52, 2^16 with 0xD8.
  EXPECT_EQ(dword(7), 0x520F200Cu);
  EXPECT_EQ(dword(8) & 0xFFFFu, 0xD810u);
  EXPECT_EQ((dword(10) >> 4) & 0xFu, 8u);  // 256-byte pages
  // Typical sector erase: (count + 1) units of 16 ms, at least 45 ms.
  const std::uint32_t sector = (dword(9) >> 4) & 0x1Fu;
  const std::uint32_t unit = (dword(9) >> 9) & 0x3u;
  EXPECT_EQ(unit, 1u);
  EXPECT_GE((sector + 1) * 16, 45u);
  // Deep power-down 0xB9, release 0xAB.
  EXPECT_EQ((dword(13) >> 23) & 0xFFu, 0xB9u);
  EXPECT_EQ((dword(13) >> 15) & 0xFFu, 0xABu);
  // Beyond the table: 0xFF.
  EXPECT_EQ(sfdp(0xFE, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(NorFlashTest, StateHoldsMemoryAndStatusRegisters) {
  enable();
  Bytes state;
  // The status state holds the three status registers, with WEL from the enable above.
  ASSERT_TRUE(flash.readState("status", state));
  EXPECT_EQ(state, (Bytes{kWel, 0x00, 0x60}));
  ASSERT_TRUE(flash.readState("memory", state));
  EXPECT_EQ(state.size(), 1u << 20);
  // An unknown state name returns false.
  EXPECT_FALSE(flash.readState("framebuffer", state));
}

TEST_F(NorFlashTest, BytesKeepTheirPlaceAcrossSectorsThroughLoadProgramEraseAndState) {
  // load places the bytes directly, without a write enable or busy time.
  flash.load(0x0FFE, Bytes{1, 2, 3, 4});  // the end of sector 0, the start of sector 1
  enable();
  // 0x2FFF, the end of sector 2, must survive the sector 1 erase.
  program(0x2FFF, {0x5A});
  settle();
  EXPECT_EQ(read(0x0FFD, 6), (Bytes{0xFF, 1, 2, 3, 4, 0xFF}));
  enable();
  run(withAddress(0x20, 0x1000));  // sector 1 only
  settle();
  // The erase of sector 1 cleared 3 and 4 at 0x1000 and 0x1001 while sector 0 kept 1 and 2.
  EXPECT_EQ(read(0x0FFE, 4), (Bytes{1, 2, 0xFF, 0xFF}));
  Bytes memory;
  ASSERT_TRUE(flash.readState("memory", memory));
  // Every other byte of the 1 MiB is still erased.
  Bytes expected(1u << 20, 0xFF);
  expected[0x0FFE] = 1;
  expected[0x0FFF] = 2;
  expected[0x2FFF] = 0x5A;
  EXPECT_EQ(memory, expected);
  // Programmed again after its erase: from 0xFF, not from the bytes it held.
  enable();
  program(0x1000, {0xF0});
  settle();
  // 0x1001 stays 0xFF.
  EXPECT_EQ(read(0x1000, 2), (Bytes{0xF0, 0xFF}));
}

}  // namespace
}  // namespace vadapter
