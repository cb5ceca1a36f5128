/*
 * Checks the encoders for the adapter acting as an I2C, SPI or I3C target (groups 0x0A, 0x0E and
 * 0x1A): init and parameter frames, memory reads and writes, EEPROM, flash and register-region
 * setup. It also checks how an I3C provisional ID is split into fields. A final test pins every
 * size, address and length limit from both sides with expectLimits. Multi-byte numbers after the
 * id are little-endian in every expected frame.
 */
#include "protocol/target_commands.h"

#include <gtest/gtest.h>

#include <array>

#include "golden_frame.h"

namespace velmo {
namespace {

using testing::concat;
using testing::countingBytes;
using testing::expectGoldenFrames;
using testing::expectLimits;

// Six bytes, the only PID length the I3C target init accepts.
const ByteBuffer kPid{0x04, 0x6A, 0x00, 0x00, 0x00, 0x01};
// Only three bytes are set, yet the flash config frame sends all eight even when its length
// argument is 3.
constexpr std::array<std::uint8_t, 8> kJedec{0xEF, 0x40, 0x18, 0, 0, 0, 0, 0};

TEST(TargetCommands, I2cTargetFramesMatchTheWireLayout) {
  // The I2C target init payload is bus, 16-bit address, address mode, memory layout, a reserved
  // zero byte and the model; set parameters reuses it under command 0x02. Write memory carries
  // only the address and the length (300 = 0x012C as 2C 01), not the data.
  expectGoldenFrames({
      {"init: bus B, 0x0123, 10-bit, 16-bit layout, EEPROM (reserved zero before the model)",
       [] {
         return encode::i2cTargetInit(1, 1, 0x0123, I2cTargetAddressMode::BIT_10, I2cTargetMemoryLayout::BIT_16,
                                      I2cTargetModel::EEPROM);
       },
       {0x01, 0x00, 0x01, 0x0A, 0x01, 0x23, 0x01, 0x01, 0x01, 0x00, 0x01}},
      {"set parameters shares the payload",
       [] {
         return encode::i2cTargetSetParameters(2, 0, 0x50, I2cTargetAddressMode::BIT_7, I2cTargetMemoryLayout::BIT_8,
                                               I2cTargetModel::REGISTER_MAP);
       },
       {0x02, 0x00, 0x02, 0x0A, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"write memory: address and length only",
       [] { return encode::i2cTargetWriteMemory(3, 0x1234, countingBytes(300)); },
       {0x03, 0x00, 0x03, 0x0A, 0x34, 0x12, 0x2C, 0x01}},
      {"read memory",
       [] { return encode::i2cTargetReadMemory(4, 0x0010, 32768); },
       {0x04, 0x00, 0x04, 0x0A, 0x10, 0x00, 0x00, 0x80}},
      {"EEPROM configuration: 18 payload bytes",
       [] {
         // The 18 payload bytes split as 2+2+4+4+1+1+2+2. 5000 is sent as the 32-bit 88 13 00 00
         // and 0x00012345 as 45 23 01 00, followed by busy behaviour, 0xFF and the two 16-bit
         // addresses.
         return encode::i2cTargetSetEepromConfig(5, 0x2000, 0x0040, 5000, 0x00012345,
                                                 I2cTargetEepromBusyBehavior::CLOCK_STRETCH, 0xFF, 0x1000, 0x1FFF);
       },
       {0x05, 0x00, 0x05, 0x0A, 0x00, 0x20, 0x40, 0x00, 0x88, 0x13, 0x00,
        0x00, 0x45, 0x23, 0x01, 0x00, 0x01, 0xFF, 0x00, 0x10, 0xFF, 0x1F}},
      {"erase page",
       [] { return encode::i2cTargetErase(6, I2cTargetEraseScope::PAGE, 0x0140); },
       {0x06, 0x00, 0x06, 0x0A, 0x00, 0x40, 0x01}},
      {"register region",
       [] { return encode::i2cTargetSetRegisterRegion(7, 0x0010, 0x001F, I2cTargetRegisterAccess::W1C, 2, 0x81); },
       {0x07, 0x00, 0x07, 0x0A, 0x10, 0x00, 0x1F, 0x00, 0x04, 0x02, 0x81}},
  });
}

TEST(TargetCommands, SpiTargetFramesMatchTheWireLayout) {
  // SPI target init sends mode before bit order, then chip select, polarity, model and engine.
  // Write memory again sends only the address and the length. The flash config payload is
  // 1+2+4+1+8+1 = 17 bytes, with 700 sent as BC 02 00 00.
  expectGoldenFrames({
      {"init: mode first, then bit order",
       [] {
         return encode::spiTargetInit(1, SpiMode::MODE_3, SpiBitOrder::LSB, SpiChipSelect::CS_2,
                                      SpiChipSelectPolarity::ACTIVE_HIGH, SpiTargetModel::FLASH, SpiTargetEngine::ISR);
       },
       {0x01, 0x00, 0x01, 0x0E, 0x03, 0x01, 0x02, 0x01, 0x01, 0x01}},
      {"set parameters",
       [] {
         return encode::spiTargetSetParameters(2, SpiMode::MODE_0, SpiBitOrder::MSB, SpiChipSelect::CS_0,
                                               SpiChipSelectPolarity::ACTIVE_LOW, SpiTargetModel::MEMORY,
                                               SpiTargetEngine::DMA);
       },
       {0x02, 0x00, 0x02, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"write memory",
       [] { return encode::spiTargetWriteMemory(3, 0x0100, countingBytes(1)); },
       {0x03, 0x00, 0x03, 0x0E, 0x00, 0x01, 0x01, 0x00}},
      {"read memory",
       [] { return encode::spiTargetReadMemory(4, 0xFFFF, 2); },
       {0x04, 0x00, 0x04, 0x0E, 0xFF, 0xFF, 0x02, 0x00}},
      {"flash configuration: all 8 JEDEC bytes, 17 payload bytes",
       [] { return encode::spiTargetSetFlashConfig(5, 3, 256, 700, 3, kJedec, 0x01); },
       {0x05, 0x00, 0x05, 0x0E, 0x03, 0x00, 0x01, 0xBC, 0x02, 0x00, 0x00,
        0x03, 0xEF, 0x40, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
  });
}

TEST(TargetCommands, I3cTargetFramesSplitThePidIntoItsFields) {
  // The PID's first two bytes are read big-endian, shifted right by one and sent little-endian: 04
  // 6A is 0x046A, which shifts to 0x0235 and goes out as 35 02. The low bit of the second byte
  // becomes a byte of its own, and bytes 2 to 5 are sent in reverse order.
  expectGoldenFrames({
      {"init: PID 04 6A 00 00 00 01 -> 01 00 00 00, 00, 35 02 (15 payload bytes)",
       [] {
         // The payload is layout, four reversed PID bytes, the ID-type bit, the two-byte field,
         // three single bytes, 1024 as 00 04 and 0x0100 as 00 01, giving 1+4+1+2+1+1+1+2+2 = 15
         // bytes.
         return encode::i3cTargetInit(1, I3cTargetMemoryLayout::MEMORY_2_BYTES_X_512_REGS, kPid, 0x06, 0xC5, 0x30, 1024,
                                      0x0100);
       },
       {0x01, 0x00, 0x01, 0x1A, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x35, 0x02, 0x06, 0xC5, 0x30, 0x00, 0x04, 0x00,
        0x01}},
      {"set parameters: PID bits 31..0 reversed, ID-type bit from byte 1",
       [] {
         // FF FF gives 0x7FFF, sent as FF 7F with ID-type bit 1, and 12 34 56 78 is sent as 78 56
         // 34 12.
         return encode::i3cTargetSetParameters(2, I3cTargetMemoryLayout::MEMORY_1_BYTE_X_1024_REGS,
                                               ByteBuffer{0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}, 0, 0, 0x7F, 0, 0);
       },
       {0x02, 0x00, 0x02, 0x1A, 0x00, 0x78, 0x56, 0x34, 0x12, 0x01, 0xFF, 0x7F, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00,
        0x00}},
      {"write memory carries the data",
       [] {
         // Unlike the I2C and SPI target writes, the I3C target write appends its data after the
         // address and length.
         return encode::i3cTargetWriteMemory(3, 0x0010, ByteBuffer{0xAA, 0xBB});
       },
       {0x03, 0x00, 0x03, 0x1A, 0x10, 0x00, 0x02, 0x00, 0xAA, 0xBB}},
      {"read memory",
       [] { return encode::i3cTargetReadMemory(4, 1023, 1024); },
       {0x04, 0x00, 0x04, 0x1A, 0xFF, 0x03, 0x00, 0x04}},
  });
}

TEST(TargetCommands, LimitsArePinnedFromBothSides) {
  // Pinned here: I2C target writes and reads of 1 to 32768 bytes, SPI target writes of at most
  // 32768 and reads of at least 1, and JEDEC length at most 8. Also PID exactly 6 bytes, static
  // address at most 0x7F, MWL and MRL at most 1024, and I3C target address at most 1023 with at
  // most 1024 bytes.
  const ByteBuffer max32k = countingBytes(32768);
  const ByteBuffer over32k = countingBytes(32769);
  const ByteBuffer kib = countingBytes(1024);
  const ByteBuffer overKib = countingBytes(1025);
  // Five bytes and seven bytes, one on each side of the required six.
  const ByteBuffer shortPid(kPid.begin(), kPid.end() - 1);
  const ByteBuffer longPid = concat(kPid, ByteBuffer{0});
  // Fixes the layout and zeroes the two bytes before the static address, so each case varies only
  // PID, static address, MWL or MRL.
  const auto init = [](std::span<const std::uint8_t> pid, std::uint8_t staticAddress, std::uint16_t mwl,
                       std::uint16_t mrl) {
    return encode::i3cTargetInit(1, I3cTargetMemoryLayout::MEMORY_1_BYTE_X_1024_REGS, pid, 0, 0, staticAddress, mwl,
                                 mrl);
  };
  expectLimits({
      {"I2C target write 32768/32769", [&] { return encode::i2cTargetWriteMemory(1, 0, max32k); },
       [&] { return encode::i2cTargetWriteMemory(1, 0, over32k); }},
      {"I2C target write 1/0", [&] { return encode::i2cTargetWriteMemory(1, 0, ByteBuffer{1}); },
       [&] { return encode::i2cTargetWriteMemory(1, 0, ByteBuffer{}); }},
      {"I2C target read 32768/32769", [] { return encode::i2cTargetReadMemory(1, 0, 32768); },
       [] { return encode::i2cTargetReadMemory(1, 0, 32769); }},
      {"I2C target read 1/0", [] { return encode::i2cTargetReadMemory(1, 0, 1); },
       [] { return encode::i2cTargetReadMemory(1, 0, 0); }},
      {"SPI target write 32768/32769", [&] { return encode::spiTargetWriteMemory(1, 0, max32k); },
       [&] { return encode::spiTargetWriteMemory(1, 0, over32k); }},
      {"SPI target read 1/0", [] { return encode::spiTargetReadMemory(1, 0, 1); },
       [] { return encode::spiTargetReadMemory(1, 0, 0); }},
      {"JEDEC id length 8/9", [] { return encode::spiTargetSetFlashConfig(1, 3, 256, 0, 8, kJedec, 0); },
       [] { return encode::spiTargetSetFlashConfig(1, 3, 256, 0, 9, kJedec, 0); }},
      {"PID 6/5 bytes", [&] { return init(kPid, 0, 0, 0); }, [&] { return init(shortPid, 0, 0, 0); }},
      {"PID 6/7 bytes", [&] { return init(kPid, 0, 0, 0); }, [&] { return init(longPid, 0, 0, 0); }},
      {"static address 0x7F/0x80", [&] { return init(kPid, 0x7F, 0, 0); }, [&] { return init(kPid, 0x80, 0, 0); }},
      {"MWL 1024/1025", [&] { return init(kPid, 0, 1024, 0); }, [&] { return init(kPid, 0, 1025, 0); }},
      {"MRL 1024/1025", [&] { return init(kPid, 0, 0, 1024); }, [&] { return init(kPid, 0, 0, 1025); }},
      {"I3C target write: address 1023 with 1024 bytes (no end check) / address 1024",
       [&] { return encode::i3cTargetWriteMemory(1, 1023, kib); },
       [&] { return encode::i3cTargetWriteMemory(1, 1024, ByteBuffer{1}); }},
      {"I3C target write 1024/1025 bytes", [&] { return encode::i3cTargetWriteMemory(1, 0, kib); },
       [&] { return encode::i3cTargetWriteMemory(1, 0, overKib); }},
      {"I3C target read address 1023/1024", [] { return encode::i3cTargetReadMemory(1, 1023, 1); },
       [] { return encode::i3cTargetReadMemory(1, 1024, 1); }},
      {"I3C target read length 1024/1025", [] { return encode::i3cTargetReadMemory(1, 0, 1024); },
       [] { return encode::i3cTargetReadMemory(1, 0, 1025); }},
  });
}

}  // namespace
}  // namespace velmo
