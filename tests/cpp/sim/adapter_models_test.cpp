// The device models of the virtual adapter, each against its datasheet
// behaviour.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/adapter/eeprom_24xx.h"
#include "sim/adapter/i3c_target.h"
#include "sim/adapter/lm75.h"
#include "sim/adapter/nor_flash.h"

namespace vadapter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Exercises the adapter's device models through their byte-level interfaces: a 24xx EEPROM, an
// LM75 sensor, a SPI NOR flash and an I3C target. Each model is driven as a bus controller would
// drive it: receive and transmit for the I2C parts, transfer with a MOSI stream and a MISO length
// for the flash, and write and read with a subaddress for the I3C target. The models keep a
// register or address pointer between calls, so a short write sets the pointer that the following
// read starts from. This helper does exactly that: it sends only the address bytes, then reads
// length bytes from there.
Bytes readEeprom(Eeprom24xx& eeprom, Bytes address, std::size_t length) {
  eeprom.receive(address);
  Bytes out(length);
  eeprom.transmit(out);
  return out;
}

struct PageWriteCase {
  std::size_t start;
  Bytes data;
  Bytes pageAfter;  // the 8 bytes of page 0 afterwards (0xFF = untouched)
};

class EepromPageWrite : public ::testing::TestWithParam<PageWriteCase> {};

TEST_P(EepromPageWrite, WrapsInsideThePage) {
  const auto& c = GetParam();
  // 256 bytes, 8-byte pages and one address byte, which is what the cases below assume.
  Eeprom24xx eeprom(256, 8, 1);
  // The write is the single address byte followed by the data, all in one receive.
  Bytes bytes{static_cast<std::uint8_t>(c.start)};
  bytes.insert(bytes.end(), c.data.begin(), c.data.end());
  eeprom.receive(bytes);
  EXPECT_EQ(readEeprom(eeprom, {0x00}, 8), c.pageAfter);
  // Address 0x08 starts page 1; it staying 0xFF shows that no byte spilled out of page 0.
  EXPECT_EQ(readEeprom(eeprom, {0x08}, 1), Bytes{0xFF});
}

// Traces: from 6, bytes 1 and 2 land at 6 and 7, then 3 and 4 wrap to 0 and 1; from 7, byte 1
// lands at 7, bytes 2..8 wrap to 0..6, and 9 overwrites the 1 at 7.
INSTANTIATE_TEST_SUITE_P(Cases, EepromPageWrite,
                         ::testing::Values(PageWriteCase{0, {1, 2, 3}, {1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                                           PageWriteCase{6, {1, 2, 3, 4}, {3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}},
                                           PageWriteCase{7, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 5, 6, 7, 8, 9}}));

TEST(Eeprom24xx, TwoByteAddressAndSequentialReadRollOver) {
  // 32 KiB with 64-byte pages and a two-byte address, high byte first, so 0x7F,0xFF is the last
  // byte.
  Eeprom24xx eeprom(32768, 64, 2);
  eeprom.receive(Bytes{0x7F, 0xFF, 0xAB});
  eeprom.receive(Bytes{0x00, 0x00, 0xCD});
  // Reading three bytes from 0x7FFF gives its byte, rolls over to 0x0000 for 0xCD, then reads
  // 0x0001, which is still erased.
  EXPECT_EQ(readEeprom(eeprom, {0x7F, 0xFF}, 3), (Bytes{0xAB, 0xCD, 0xFF}));
}

TEST(Eeprom24xx, CurrentAddressReadContinuesAfterTheLastByte) {
  Eeprom24xx eeprom(256, 8, 1);
  eeprom.receive(Bytes{0x10, 1, 2, 3, 4});
  // A lone address byte sets the address and writes nothing, so bytes 1..4 at 0x10..0x13 are kept.
  eeprom.receive(Bytes{0x10});
  Bytes first(2);
  eeprom.transmit(first);
  Bytes next(2);
  eeprom.transmit(next);  // no address: continues where the last read ended
  EXPECT_EQ(first, (Bytes{1, 2}));
  EXPECT_EQ(next, (Bytes{3, 4}));
}

TEST(Eeprom24xx, AddressCutShortChangesNothing) {
  Eeprom24xx eeprom(32768, 64, 2);
  // Writes 0x55 at 0x0020 and leaves the pointer one past it, at 0x21.
  eeprom.receive(Bytes{0x00, 0x20, 0x55});
  eeprom.receive(Bytes{0x01});  // half an address
  // The single byte is not taken as a high address byte, so the pointer stays where the last write
  // left it.
  EXPECT_EQ(eeprom.pointer(), 0x21u);
}

struct TemperatureCase {
  int halfDegrees;
  Bytes wire;
};

class Lm75Temperature : public ::testing::TestWithParam<TemperatureCase> {};

TEST_P(Lm75Temperature, NineBitBigEndian) {
  // The constructor takes the temperature in half degrees.
  Lm75 sensor(GetParam().halfDegrees);
  // Pointer 0 selects the temperature register.
  sensor.receive(Bytes{0x00});
  Bytes out(2);
  sensor.transmit(out);
  EXPECT_EQ(out, GetParam().wire);
}

// Examples: 50 half degrees is 25 degrees, 0x19 in the high byte. -1 is the nine-bit 0x1FF, so
// 0xFF followed by 0x80 with the half bit at the top of the low byte. -110 is -55 degrees, 0xC9 in
// two's complement.
INSTANTIATE_TEST_SUITE_P(Cases, Lm75Temperature,
                         ::testing::Values(TemperatureCase{50, {0x19, 0x00}}, TemperatureCase{-1, {0xFF, 0x80}},
                                           TemperatureCase{250, {0x7D, 0x00}}, TemperatureCase{-110, {0xC9, 0x00}},
                                           TemperatureCase{1, {0x00, 0x80}}));

TEST(Lm75, RegistersByPointer) {
  Lm75 sensor(50);
  sensor.receive(Bytes{0x01, 0x02});        // configuration
  sensor.receive(Bytes{0x02, 0x20, 0xFF});  // hysteresis: only nine bits kept
  sensor.receive(Bytes{0x00, 0x12, 0x34});  // temperature is read-only
  Bytes out(2);
  sensor.receive(Bytes{0x01});
  sensor.transmit(out);
  // The one-byte configuration register fills both bytes of a two-byte read with its value.
  EXPECT_EQ(out, (Bytes{0x02, 0x02}));
  sensor.receive(Bytes{0x02});
  sensor.transmit(out);
  // From 0x20FF only the top nine bits remain, giving 0x2080.
  EXPECT_EQ(out, (Bytes{0x20, 0x80}));
  sensor.receive(Bytes{0x03});
  sensor.transmit(out);
  EXPECT_EQ(out, (Bytes{0x50, 0x00}));  // power-on 80 degrees
  sensor.receive(Bytes{0x00});
  sensor.transmit(out);
  // Still the constructor's 50 half degrees, despite the earlier write of 0x1234.
  EXPECT_EQ(out, (Bytes{0x19, 0x00}));
}

class NorFlashTest : public ::testing::Test {
 protected:
  // transfer clocks out mosi and returns length MISO bytes, so length must cover the command, the
  // address and the bytes wanted.
  Bytes run(Bytes mosi, std::size_t length) { return flash.transfer(mosi, length); }
  Bytes read(std::uint32_t address, std::size_t length) {
    // Read opcode 0x03 with a three-byte address, most significant byte first; the four MISO bytes
    // clocked during the command are dropped.
    Bytes out = run({0x03, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                     static_cast<std::uint8_t>(address)},
                    4 + length);
    return Bytes(out.begin() + 4, out.end());
  }
  void program(std::uint32_t address, Bytes data) {
    Bytes mosi{0x02, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address)};
    mosi.insert(mosi.end(), data.begin(), data.end());
    run(mosi, mosi.size());
  }
  // The status is the second MISO byte, the one after the opcode.
  std::uint8_t status() { return run({0x05}, 2)[1]; }

  // 1 MiB with a three-byte JEDEC ID.
  NorFlash flash{1u << 20, {0xEF, 0x40, 0x14}};
};

TEST_F(NorFlashTest, JedecIdAndStatus) {
  // The byte clocked out during the opcode is 0xFF, and the ID follows it.
  EXPECT_EQ(run({0x9F}, 4), (Bytes{0xFF, 0xEF, 0x40, 0x14}));
  EXPECT_EQ(status(), 0x00);
  run({0x06}, 1);
  // Write enable sets status bit 0x02, and write disable clears it again.
  EXPECT_EQ(status(), 0x02);
  run({0x04}, 1);
  EXPECT_EQ(status(), 0x00);
}

TEST_F(NorFlashTest, ProgramNeedsWriteEnableAndOnlyClearsBits) {
  program(0x100, {0x00});
  // Without write enable the program is dropped and the byte stays erased.
  EXPECT_EQ(read(0x100, 1), Bytes{0xFF});
  run({0x06}, 1);
  program(0x100, {0xF0});
  EXPECT_EQ(status(), 0x00);  // WEL cleared by the program
  run({0x06}, 1);
  program(0x100, {0x0F});
  // Programming only clears bits: 0xFF & 0xF0 & 0x0F gives 0x00.
  EXPECT_EQ(read(0x100, 1), Bytes{0x00});
}

TEST_F(NorFlashTest, ProgramWrapsInsideItsPage) {
  run({0x06}, 1);
  // Pages are 256 bytes: 0x1FE and 0x1FF take 1 and 2, then the address wraps to the page start,
  // 0x100, for 3 and 4.
  program(0x1FE, {1, 2, 3, 4});
  EXPECT_EQ(read(0x1FE, 2), (Bytes{1, 2}));
  EXPECT_EQ(read(0x100, 2), (Bytes{3, 4}));
  EXPECT_EQ(read(0x200, 1), Bytes{0xFF});
}

TEST_F(NorFlashTest, SectorAndChipErase) {
  run({0x06}, 1);
  program(0x0FFF, {0x00});
  run({0x06}, 1);
  program(0x1000, {0x00});
  run({0x20, 0x00, 0x0F, 0x00}, 4);  // no WEL: ignored
  EXPECT_EQ(read(0x0FFF, 2), (Bytes{0x00, 0x00}));
  run({0x06}, 1);
  // Erasing with address 0x000F00 clears the 4 KiB sector 0x0000..0x0FFF: 0x0FFF is back to 0xFF,
  // while 0x1000 in the next sector stays 0x00.
  run({0x20, 0x00, 0x0F, 0x00}, 4);
  EXPECT_EQ(read(0x0FFF, 2), (Bytes{0xFF, 0x00}));
  run({0x06}, 1);
  // Chip erase also needs write enable, and it clears 0x1000 too.
  run({0xC7}, 1);
  EXPECT_EQ(read(0x1000, 1), Bytes{0xFF});
}

TEST_F(NorFlashTest, ReadRollsOverAtTheEnd) {
  run({0x06}, 1);
  program(0x0, {0x11});
  // 0xFFFFF is the last byte of 1 MiB; the second byte comes from address 0.
  EXPECT_EQ(read(0xFFFFF, 2), (Bytes{0xFF, 0x11}));
}

// However a controller splits its bytes between subaddress and data, the
// target sees the same stream: the first byte is its register pointer.
struct StreamSplit {
  Bytes subaddress;
  Bytes data;
};

class I3cTargetStream : public ::testing::TestWithParam<StreamSplit> {};

// Memory starts at zero, so 0x0F and 0x12 read 0 on either side of the written pair at 0x10 and
// 0x11.
TEST_P(I3cTargetStream, FirstByteIsThePointerWhateverTheSplit) {
  I3cTarget target;
  target.write(GetParam().subaddress, GetParam().data);
  EXPECT_EQ(target.read(Bytes{0x0F}, 4), (Bytes{0x00, 0xAA, 0xBB, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Cases, I3cTargetStream,
                         ::testing::Values(StreamSplit{{}, {0x10, 0xAA, 0xBB}}, StreamSplit{{0x10}, {0xAA, 0xBB}},
                                           StreamSplit{{0x10, 0xAA}, {0xBB}}, StreamSplit{{0x10, 0xAA, 0xBB}, {}}));

TEST(I3cTarget, EmptyWriteKeepsThePointer) {
  I3cTarget target;
  // A subaddress with no data only sets the pointer to 0x20, and the fully empty write that
  // follows leaves it there.
  target.write(Bytes{0x20}, {});
  target.write({}, {});
  // memory is set directly, without going through the bus.
  target.memory[0x20] = 0x77;
  EXPECT_EQ(target.read({}, 1), Bytes{0x77});
}

TEST(I3cTarget, SubaddressSetsThePointerAndMemoryWraps) {
  I3cTarget target;
  // 0xFE takes 1, 0xFF takes 2, and 3 wraps to 0x00 of the 256-byte memory.
  target.write(Bytes{0xFE}, Bytes{1, 2, 3});
  EXPECT_EQ(target.read(Bytes{0xFF}, 2), (Bytes{2, 3}));
  // An empty subaddress reads on from where the last read ended, 0x01.
  EXPECT_EQ(target.read(Bytes{}, 1), Bytes{target.memory[1]});
}

}  // namespace
}  // namespace vadapter
