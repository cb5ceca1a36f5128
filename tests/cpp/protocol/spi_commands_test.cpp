/*
 * Checks the SPI controller encoders byte for byte: the init and set-parameters field order with a
 * 32-bit clock, deinit in a group of its own, and transfers at the 1024-byte limit on both data
 * and clocked length.
 */
#include "protocol/spi_commands.h"

#include <gtest/gtest.h>

#include "golden_frame.h"

namespace velmo {
namespace {

using testing::concat;
using testing::countingBytes;
using testing::expectGoldenFrames;
using testing::expectLimits;

TEST(SpiCommands, FramesMatchTheWireLayout) {
  // A config frame is id, command, group 0x0D, then bit order, mode, data width, chip select,
  // polarity and a 32-bit little-endian clock. For example, 1000000 = 0x000F4240 is sent as 40 42
  // 0F 00.
  expectGoldenFrames({
      {"controller init 1 MHz",
       [] {
         return encode::spiControllerInit(1, SpiBitOrder::MSB, SpiMode::MODE_0, SpiDataWidth::BITS_8,
                                          SpiChipSelect::CS_0, SpiChipSelectPolarity::ACTIVE_LOW, 1000000);
       },
       {0x01, 0x00, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x42, 0x0F, 0x00}},
      {"set parameters keeps the field order",
       [] {
         return encode::spiSetParameters(2, SpiBitOrder::LSB, SpiMode::MODE_3, SpiDataWidth::BITS_16,
                                         SpiChipSelect::CS_2, SpiChipSelectPolarity::ACTIVE_HIGH, 8000000);
       },
       {0x02, 0x00, 0x02, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x01, 0x00, 0x12, 0x7A, 0x00}},
      {"deinit is alone in its group", [] { return encode::spiDeinit(3); }, {0x03, 0x00, 0x01, 0x0C}},
      {"read-only transfer: no data, 4 clocked",
       [] { return encode::spiTransfer(4, {}, 4); },
       {0x04, 0x00, 0x04, 0x0D, 0x00, 0x00, 0x04, 0x00}},
      {"transfer lengths differ",
       [] {
         // Data length 3 and clocked length 8 are separate 16-bit little-endian fields, followed
         // by the data itself.
         return encode::spiTransfer(5, ByteBuffer{0x9F, 0x01, 0x02}, 8);
       },
       {0x05, 0x00, 0x04, 0x0D, 0x03, 0x00, 0x08, 0x00, 0x9F, 0x01, 0x02}},
  });
}

TEST(SpiCommands, TransferLimitIs1024ForDataAndLength) {
  const ByteBuffer maxData = countingBytes(1024);
  const ByteBuffer overData = countingBytes(1025);
  expectLimits({
      {"data 1024/1025", [&] { return encode::spiTransfer(1, maxData, 1024); },
       [&] { return encode::spiTransfer(1, overData, 1024); }},
      {"transfer length 1024/1025", [&] { return encode::spiTransfer(1, {}, 1024); },
       [&] { return encode::spiTransfer(1, {}, 1025); }},
  });
  // 1024 = 0x0400 appears as 00 04 in both length fields, ahead of all 1024 data bytes.
  const auto frame = encode::spiTransfer(1, maxData, 1024);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, concat({0x01, 0x00, 0x04, 0x0D, 0x00, 0x04, 0x00, 0x04}, maxData));
}

}  // namespace
}  // namespace velmo
