/*
 * Checks the system command encoders in group 0x04 against fixed frames: device reset and boot
 * mode, bus voltages, USB strings and configuration, analog readings and the external-voltage
 * switches.
 */
#include "protocol/system_commands.h"

#include <gtest/gtest.h>

#include "golden_frame.h"

namespace velmo {
namespace {

using testing::expectGoldenFrames;

TEST(SystemCommands, FramesMatchTheWireLayout) {
  // The transaction id comes first, low byte first, and millivolt values are 16-bit little-endian.
  // For example, 3300 = 0x0CE4 becomes E4 0C, followed by the persist flag as 01 or 00.
  expectGoldenFrames({
      {"reset, id low byte first", [] { return encode::resetDevice(0x1234); }, {0x34, 0x12, 0x01, 0x04}},
      {"boot mode", [] { return encode::enterBootMode(0x0001); }, {0x01, 0x00, 0x02, 0x04}},
      {"I3C voltage 1200 mV", [] { return encode::i3cSetBusVoltage(2, 1200); }, {0x02, 0x00, 0x04, 0x04, 0xB0, 0x04}},
      {"shared voltage 3300 mV persisted",
       [] { return encode::setI2cSpiUartGpioVoltage(7, 3300, true); },
       {0x07, 0x00, 0x05, 0x04, 0xE4, 0x0C, 0x01}},
      {"shared voltage 1800 mV not persisted",
       [] { return encode::setI2cSpiUartGpioVoltage(7, 1800, false); },
       {0x07, 0x00, 0x05, 0x04, 0x08, 0x07, 0x00}},
      {"USB string 5", [] { return encode::getUsbString(3, 5); }, {0x03, 0x00, 0x07, 0x04, 0x05}},
      {"analog measurements", [] { return encode::getAnalogMeasurements(4); }, {0x04, 0x00, 0x09, 0x04}},
      {"I3C external voltage on",
       [] { return encode::i3cUseExternalVoltage(5, true); },
       {0x05, 0x00, 0x0A, 0x04, 0x01}},
      {"I3C external voltage off",
       [] { return encode::i3cUseExternalVoltage(5, false); },
       {0x05, 0x00, 0x0A, 0x04, 0x00}},
      {"shared external voltage on",
       [] { return encode::useExternalI2cSpiUartGpioVoltage(6, true); },
       {0x06, 0x00, 0x0B, 0x04, 0x01}},
      {"USB config with a no-change field",
       [] {
         // 255 is sent unchanged as FF; the case label treats it as a no-change value.
         return encode::setUsbConfig(8, UsbConfig{1, 255, 0});
       },
       {0x08, 0x00, 0x0D, 0x04, 0x01, 0xFF, 0x00}},
      {"USB config fields keep their low byte",
       [] {
         // Each UsbConfig field keeps only its low byte, so 0x101, 0x2FF and 0x104 are sent as 01,
         // FF and 04.
         return encode::setUsbConfig(8, UsbConfig{0x101, 0x2FF, 0x104});
       },
       {0x08, 0x00, 0x0D, 0x04, 0x01, 0xFF, 0x04}},
      {"read USB config", [] { return encode::getUsbConfig(9); }, {0x09, 0x00, 0x0E, 0x04}},
      {"id 0 is encoded like any other", [] { return encode::resetDevice(0); }, {0x00, 0x00, 0x01, 0x04}},
  });
}

}  // namespace
}  // namespace velmo
