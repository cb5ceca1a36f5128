/*
 * Checks the UART and GPIO encoders against fixed frames: UART setup fields in wire order, the
 * message length bound, and GPIO pin configuration, writes, reads and interrupts.
 */
#include "protocol/uart_gpio_commands.h"

#include <gtest/gtest.h>

#include "golden_frame.h"

namespace velmo {
namespace {

using testing::concat;
using testing::countingBytes;
using testing::expectGoldenFrames;
using testing::expectLimits;

TEST(UartCommands, FramesMatchTheWireLayout) {
  // UART frames use group 0x10 with deinit 0x01, init 0x02, set parameters 0x03 and send 0x05. The
  // setup payload is baud, handshake, parity, data size and stop bits.
  expectGoldenFrames({
      {"init 115200 8N1, handshake before parity",
       [] {
         // Here 115200 encodes as 0x0A, BITS_8 as 0x01 and one stop bit as 0x00.
         return encode::uartInit(1, UartBaudRate::BAUD_115200, UartHwHandshake::DISABLED, UartParity::NONE,
                                 UartDataSize::BITS_8, UartStopBit::ONE);
       },
       {0x01, 0x00, 0x02, 0x10, 0x0A, 0x00, 0x00, 0x01, 0x00}},
      {"set parameters 9600 7O2 with handshake",
       [] {
         return encode::uartSetParameters(2, UartBaudRate::BAUD_9600, UartHwHandshake::ENABLED, UartParity::ODD,
                                          UartDataSize::BITS_7, UartStopBit::TWO);
       },
       {0x02, 0x00, 0x03, 0x10, 0x04, 0x01, 0x02, 0x00, 0x01}},
      {"deinit", [] { return encode::uartDeinit(3); }, {0x03, 0x00, 0x01, 0x10}},
      {"empty message", [] { return encode::uartSendMessage(4, {}); }, {0x04, 0x00, 0x05, 0x10, 0x00, 0x00}},
      {"two-byte message",
       [] {
         return encode::uartSendMessage(5, ByteBuffer{0x48, 0x69});
       },
       {0x05, 0x00, 0x05, 0x10, 0x02, 0x00, 0x48, 0x69}},
  });
}

TEST(UartCommands, MessageLengthNeverWraps) {
  const ByteBuffer maxData = countingBytes(65535);
  const ByteBuffer overData = countingBytes(65536);
  // 65535 is the largest message whose 16-bit length fits; 65536 is refused rather than sent with
  // a length that wraps to 0.
  expectLimits({{"message 65535/65536", [&] { return encode::uartSendMessage(1, maxData); },
                 [&] { return encode::uartSendMessage(1, overData); }}});
  // The full frame is the six-byte header with FF FF as the length, followed by all 65535 bytes.
  EXPECT_EQ(*encode::uartSendMessage(1, maxData), concat({0x01, 0x00, 0x05, 0x10, 0xFF, 0xFF}, maxData));
}

TEST(GpioCommands, FramesMatchTheWireLayout) {
  // GPIO frames use group 0x14, and the pin byte is one less than the number in the enumerator, so
  // PIN_1 is 0x00 and PIN_6 is 0x05.
  expectGoldenFrames({
      {"input has no level byte",
       [] {
         // A digital input drops the level byte even when HIGH is passed, so its frame is six
         // bytes against seven for an output.
         return encode::gpioConfigurePin(1, GpioPinNumber::PIN_3, GpioFunctionality::DIGITAL_INPUT,
                                         GpioLogicLevel::HIGH);
       },
       {0x01, 0x00, 0x01, 0x14, 0x02, 0x00}},
      {"output carries its level",
       [] {
         return encode::gpioConfigurePin(1, GpioPinNumber::PIN_3, GpioFunctionality::DIGITAL_OUTPUT,
                                         GpioLogicLevel::HIGH);
       },
       {0x01, 0x00, 0x01, 0x14, 0x02, 0x01, 0x01}},
      {"output starting low",
       [] {
         return encode::gpioConfigurePin(1, GpioPinNumber::PIN_1, GpioFunctionality::DIGITAL_OUTPUT,
                                         GpioLogicLevel::LOW);
       },
       {0x01, 0x00, 0x01, 0x14, 0x00, 0x01, 0x00}},
      {"write",
       [] { return encode::gpioDigitalWrite(2, GpioPinNumber::PIN_6, GpioLogicLevel::HIGH); },
       {0x02, 0x00, 0x02, 0x14, 0x05, 0x01}},
      {"read", [] { return encode::gpioDigitalRead(3, GpioPinNumber::PIN_1); }, {0x03, 0x00, 0x03, 0x14, 0x00}},
      {"interrupt on both edges",
       [] { return encode::gpioConfigureInterrupt(4, GpioPinNumber::PIN_2, GpioTriggerType::BOTH_EDGES); },
       {0x04, 0x00, 0x04, 0x14, 0x01, 0x03}},
      {"interrupt on falling edge",
       [] { return encode::gpioConfigureInterrupt(4, GpioPinNumber::PIN_5, GpioTriggerType::FALLING_EDGE); },
       {0x04, 0x00, 0x04, 0x14, 0x04, 0x02}},
      {"disable interrupt",
       [] { return encode::gpioDisableInterrupt(5, GpioPinNumber::PIN_4); },
       {0x05, 0x00, 0x05, 0x14, 0x03}},
  });
}

}  // namespace
}  // namespace velmo
