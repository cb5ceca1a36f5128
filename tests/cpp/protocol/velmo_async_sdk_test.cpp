/*
 * Drives VelmoAsyncSDK against a simulated USB adapter. It checks that each command method sends
 * exactly the frame its encode:: builder produces, refuses unencodable arguments without USB
 * traffic, and returns SDK_ERROR_DISCONNECT when no session is open. allCommandMethods and
 * callsWithBadArguments are shared tables, run once on a never-connected SDK and once through
 * ConnectedSdk. That fixture builds a virtual device with a ScriptedAdapter that records each
 * reassembled request frame. Further tests cover frames split over 64- and 1024-byte reports, boot
 * mode ending the session, injected HID faults, and replies reaching the onResponse callback.
 */
#include "protocol/velmo_async_sdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "golden_frame.h"
#include "protocol/i2c_commands.h"
#include "protocol/i3c_ccc_commands.h"
#include "protocol/i3c_commands.h"
#include "protocol/spi_commands.h"
#include "protocol/system_commands.h"
#include "protocol/uart_gpio_commands.h"
#include "sim/usb/scripted_adapter.h"
#include "sim/usb/virtual_usb.hpp"

namespace velmo {
namespace {

using testing::concat;
using testing::countingBytes;

// Short names for the two flag values the method tables use most.
constexpr auto kNone = I3cTransferFlags::NONE;
constexpr auto kNonStop = I3cTransferFlags::NONSTOP;
// Shared by the virtual device spec and connect(), so connecting by path finds the device built in
// SetUp.
const std::string kAdapterPath = "vusb-protocol-adapter";

// One VelmoAsyncSDK method and the builder whose frame it must send.
struct MethodCase {
  std::string name;
  // Invokes the SDK method with a caller-chosen transaction id.
  std::function<StatusCode(VelmoAsyncSDK&, TransactionId)> call;
  // Runs the matching encoder with the same id and arguments, so its result can be compared byte
  // for byte with what the SDK sent.
  std::function<std::optional<ByteBuffer>(TransactionId)> build;
};

// Every command method with valid arguments except enterBootMode, which ends
// the connection and has tests of its own.
std::vector<MethodCase> allCommandMethods() {
  // Static storage lets the captureless lambdas below name these buffers and keeps them alive
  // after the vector is returned and each time the table is rebuilt.
  static const ByteBuffer sub{0x12, 0x34};
  static const ByteBuffer data{0xAA, 0xBB, 0xCC};
  static const ByteBuffer addresses{0x50, 0x51};
  static const std::vector<I3cTargetInfo> targets(2);
  using S = VelmoAsyncSDK;
  using Id = TransactionId;
  // Several SDK methods share one encoder. The per-bus voltage and external-voltage setters build
  // setI2cSpiUartGpioVoltage or useExternalI2cSpiUartGpioVoltage frames, and each ENTASn method
  // builds an ENTAS frame with n as its argument.
  return {
      {"resetDevice", [](S& s, Id id) { return s.resetDevice(id); }, [](Id id) { return encode::resetDevice(id); }},
      {"i3cSetBusVoltage", [](S& s, Id id) { return s.i3cSetBusVoltage(id, 1200); },
       [](Id id) { return encode::i3cSetBusVoltage(id, 1200); }},
      {"setI2cSpiUartGpioVoltage", [](S& s, Id id) { return s.setI2cSpiUartGpioVoltage(id, 3300, true); },
       [](Id id) { return encode::setI2cSpiUartGpioVoltage(id, 3300, true); }},
      {"i2cSetBusVoltage", [](S& s, Id id) { return s.i2cSetBusVoltage(id, 1800, false); },
       [](Id id) { return encode::setI2cSpiUartGpioVoltage(id, 1800, false); }},
      {"spiSetBusVoltage", [](S& s, Id id) { return s.spiSetBusVoltage(id, 1800, true); },
       [](Id id) { return encode::setI2cSpiUartGpioVoltage(id, 1800, true); }},
      {"uartSetBusVoltage", [](S& s, Id id) { return s.uartSetBusVoltage(id, 2500, false); },
       [](Id id) { return encode::setI2cSpiUartGpioVoltage(id, 2500, false); }},
      {"gpioSetVoltage", [](S& s, Id id) { return s.gpioSetVoltage(id, 1800, false); },
       [](Id id) { return encode::setI2cSpiUartGpioVoltage(id, 1800, false); }},
      {"getUsbString", [](S& s, Id id) { return s.getUsbString(id, 3); },
       [](Id id) { return encode::getUsbString(id, 3); }},
      {"getAnalogMeasurements", [](S& s, Id id) { return s.getAnalogMeasurements(id); },
       [](Id id) { return encode::getAnalogMeasurements(id); }},
      {"i3cUseExternalVoltage", [](S& s, Id id) { return s.i3cUseExternalVoltage(id, true); },
       [](Id id) { return encode::i3cUseExternalVoltage(id, true); }},
      {"useExternalI2cSpiUartGpioVoltage", [](S& s, Id id) { return s.useExternalI2cSpiUartGpioVoltage(id, true); },
       [](Id id) { return encode::useExternalI2cSpiUartGpioVoltage(id, true); }},
      {"i2cUseExternalVoltage", [](S& s, Id id) { return s.i2cUseExternalVoltage(id, false); },
       [](Id id) { return encode::useExternalI2cSpiUartGpioVoltage(id, false); }},
      {"spiUseExternalVoltage", [](S& s, Id id) { return s.spiUseExternalVoltage(id, true); },
       [](Id id) { return encode::useExternalI2cSpiUartGpioVoltage(id, true); }},
      {"uartUseExternalVoltage", [](S& s, Id id) { return s.uartUseExternalVoltage(id, false); },
       [](Id id) { return encode::useExternalI2cSpiUartGpioVoltage(id, false); }},
      {"gpioUseExternalVoltage", [](S& s, Id id) { return s.gpioUseExternalVoltage(id, true); },
       [](Id id) { return encode::useExternalI2cSpiUartGpioVoltage(id, true); }},
      {"setUsbConfig",
       [](S& s, Id id) {
         return s.setUsbConfig(id, UsbConfig{1, 255, 2});
       },
       [](Id id) {
         return encode::setUsbConfig(id, UsbConfig{1, 255, 2});
       }},
      {"getUsbConfig", [](S& s, Id id) { return s.getUsbConfig(id); }, [](Id id) { return encode::getUsbConfig(id); }},

      {"i2cDeinit", [](S& s, Id id) { return s.i2cDeinit(id, 1); }, [](Id id) { return encode::i2cDeinit(id, 1); }},
      {"i2cSetPullUpResistors", [](S& s, Id id) { return s.i2cSetPullUpResistors(id, 1, 7); },
       [](Id id) { return encode::i2cSetPullUpResistors(id, 1, 7); }},
      {"i2cControllerInit", [](S& s, Id id) { return s.i2cControllerInit(id, 0, 400000, 5); },
       [](Id id) { return encode::i2cControllerInit(id, 0, 400000, 5); }},
      {"i2cSetParameters", [](S& s, Id id) { return s.i2cSetParameters(id, 1, 1000000, 3); },
       [](Id id) { return encode::i2cSetParameters(id, 1, 1000000, 3); }},
      {"i2cWrite", [](S& s, Id id) { return s.i2cWrite(id, 1, 0x50, sub, data, true); },
       [](Id id) { return encode::i2cWrite(id, 1, 0x50, sub, data, true); }},
      {"i2cRead", [](S& s, Id id) { return s.i2cRead(id, 0, 0x51, sub, 16, false); },
       [](Id id) { return encode::i2cRead(id, 0, 0x51, sub, 16, false); }},
      {"i2cScanBus", [](S& s, Id id) { return s.i2cScanBus(id, 1, true); },
       [](Id id) { return encode::i2cScanBus(id, 1, true); }},

      {"spiDeinit", [](S& s, Id id) { return s.spiDeinit(id); }, [](Id id) { return encode::spiDeinit(id); }},
      {"spiControllerInit",
       [](S& s, Id id) {
         return s.spiControllerInit(id, SpiBitOrder::LSB, SpiMode::MODE_1, SpiDataWidth::BITS_16, SpiChipSelect::CS_3,
                                    SpiChipSelectPolarity::ACTIVE_HIGH, 2000000);
       },
       [](Id id) {
         return encode::spiControllerInit(id, SpiBitOrder::LSB, SpiMode::MODE_1, SpiDataWidth::BITS_16,
                                          SpiChipSelect::CS_3, SpiChipSelectPolarity::ACTIVE_HIGH, 2000000);
       }},
      {"spiSetParameters",
       [](S& s, Id id) {
         return s.spiSetParameters(id, SpiBitOrder::MSB, SpiMode::MODE_2, SpiDataWidth::BITS_8, SpiChipSelect::CS_1,
                                   SpiChipSelectPolarity::ACTIVE_LOW, 500000);
       },
       [](Id id) {
         return encode::spiSetParameters(id, SpiBitOrder::MSB, SpiMode::MODE_2, SpiDataWidth::BITS_8,
                                         SpiChipSelect::CS_1, SpiChipSelectPolarity::ACTIVE_LOW, 500000);
       }},
      {"spiTransfer", [](S& s, Id id) { return s.spiTransfer(id, data, 8); },
       [](Id id) { return encode::spiTransfer(id, data, 8); }},

      {"uartDeinit", [](S& s, Id id) { return s.uartDeinit(id); }, [](Id id) { return encode::uartDeinit(id); }},
      {"uartInit",
       [](S& s, Id id) {
         return s.uartInit(id, UartBaudRate::BAUD_57600, UartHwHandshake::ENABLED, UartParity::EVEN,
                           UartDataSize::BITS_7, UartStopBit::TWO);
       },
       [](Id id) {
         return encode::uartInit(id, UartBaudRate::BAUD_57600, UartHwHandshake::ENABLED, UartParity::EVEN,
                                 UartDataSize::BITS_7, UartStopBit::TWO);
       }},
      {"uartSetParameters",
       [](S& s, Id id) {
         return s.uartSetParameters(id, UartBaudRate::BAUD_1200, UartHwHandshake::DISABLED, UartParity::ODD,
                                    UartDataSize::BITS_8, UartStopBit::ONE);
       },
       [](Id id) {
         return encode::uartSetParameters(id, UartBaudRate::BAUD_1200, UartHwHandshake::DISABLED, UartParity::ODD,
                                          UartDataSize::BITS_8, UartStopBit::ONE);
       }},
      {"uartSendMessage", [](S& s, Id id) { return s.uartSendMessage(id, data); },
       [](Id id) { return encode::uartSendMessage(id, data); }},
      {"gpioConfigurePin",
       [](S& s, Id id) {
         return s.gpioConfigurePin(id, GpioPinNumber::PIN_4, GpioFunctionality::DIGITAL_OUTPUT, GpioLogicLevel::HIGH);
       },
       [](Id id) {
         return encode::gpioConfigurePin(id, GpioPinNumber::PIN_4, GpioFunctionality::DIGITAL_OUTPUT,
                                         GpioLogicLevel::HIGH);
       }},
      {"gpioDigitalWrite",
       [](S& s, Id id) { return s.gpioDigitalWrite(id, GpioPinNumber::PIN_2, GpioLogicLevel::LOW); },
       [](Id id) { return encode::gpioDigitalWrite(id, GpioPinNumber::PIN_2, GpioLogicLevel::LOW); }},
      {"gpioDigitalRead", [](S& s, Id id) { return s.gpioDigitalRead(id, GpioPinNumber::PIN_5); },
       [](Id id) { return encode::gpioDigitalRead(id, GpioPinNumber::PIN_5); }},
      {"gpioConfigureInterrupt",
       [](S& s, Id id) { return s.gpioConfigureInterrupt(id, GpioPinNumber::PIN_6, GpioTriggerType::RISING_EDGE); },
       [](Id id) { return encode::gpioConfigureInterrupt(id, GpioPinNumber::PIN_6, GpioTriggerType::RISING_EDGE); }},
      {"gpioDisableInterrupt", [](S& s, Id id) { return s.gpioDisableInterrupt(id, GpioPinNumber::PIN_6); },
       [](Id id) { return encode::gpioDisableInterrupt(id, GpioPinNumber::PIN_6); }},

      {"i3cControllerInit", [](S& s, Id id) { return s.i3cControllerInit(id, 18, 2, 1, 0); },
       [](Id id) { return encode::i3cControllerInit(id, 18, 2, 1, 0); }},
      {"i3cSetParameters", [](S& s, Id id) { return s.i3cSetParameters(id, 3, 4, 2, 1); },
       [](Id id) { return encode::i3cSetParameters(id, 3, 4, 2, 1); }},
      {"i3cInitBus", [](S& s, Id id) { return s.i3cInitBus(id, targets); },
       [](Id id) { return encode::i3cInitBus(id, targets); }},
      {"i3cResetBus", [](S& s, Id id) { return s.i3cResetBus(id); }, [](Id id) { return encode::i3cResetBus(id); }},
      {"i3cGetDeviceTable", [](S& s, Id id) { return s.i3cGetDeviceTable(id); },
       [](Id id) { return encode::i3cGetDeviceTable(id); }},
      {"i3cSetTargetDeviceConfiguration", [](S& s, Id id) { return s.i3cSetTargetDeviceConfiguration(id, 0x08, 0x21); },
       [](Id id) { return encode::i3cSetTargetDeviceConfiguration(id, 0x08, 0x21); }},
      {"i3cSdrWrite", [](S& s, Id id) { return s.i3cSdrWrite(id, 0x08, sub, data, kNonStop); },
       [](Id id) { return encode::i3cSdrWrite(id, 0x08, sub, data, kNonStop); }},
      {"i3cSdrRead", [](S& s, Id id) { return s.i3cSdrRead(id, 0x08, sub, 4, kNone); },
       [](Id id) { return encode::i3cSdrRead(id, 0x08, sub, 4, kNone); }},
      {"i3cHdrDdrWrite", [](S& s, Id id) { return s.i3cHdrDdrWrite(id, 0x09, 0x20, data, kNone); },
       [](Id id) { return encode::i3cHdrDdrWrite(id, 0x09, 0x20, data, kNone); }},
      {"i3cHdrDdrRead", [](S& s, Id id) { return s.i3cHdrDdrRead(id, 0x09, 0x80, 4, I3cTransferFlags::START_WITH_7E); },
       [](Id id) { return encode::i3cHdrDdrRead(id, 0x09, 0x80, 4, I3cTransferFlags::START_WITH_7E); }},
      {"i3cLegacyI2cWrite", [](S& s, Id id) { return s.i3cLegacyI2cWrite(id, 0x50, sub, data, kNone); },
       [](Id id) { return encode::i3cLegacyI2cWrite(id, 0x50, sub, data, kNone); }},
      {"i3cLegacyI2cRead", [](S& s, Id id) { return s.i3cLegacyI2cRead(id, 0x50, sub, 2, kNonStop); },
       [](Id id) { return encode::i3cLegacyI2cRead(id, 0x50, sub, 2, kNonStop); }},
      {"i3cTargetResetPattern", [](S& s, Id id) { return s.i3cTargetResetPattern(id); },
       [](Id id) { return encode::i3cTargetResetPattern(id); }},
      {"i3cHdrExitPattern", [](S& s, Id id) { return s.i3cHdrExitPattern(id); },
       [](Id id) { return encode::i3cHdrExitPattern(id); }},

      {"i3cCccTransfer",
       [](S& s, Id id) {
         return s.i3cCccTransfer(id, 0x30, I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNonStop,
                                 I3cCccType::WITH_DEFINING_BYTE, 2, 0x80, 0x11, data);
       },
       [](Id id) {
         return encode::i3cCccTransfer(id, 0x30, I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNonStop,
                                       I3cCccType::WITH_DEFINING_BYTE, 2, 0x80, 0x11, data);
       }},
      {"i3cCccRSTDAA", [](S& s, Id id) { return s.i3cCccRSTDAA(id, kNonStop); },
       [](Id id) { return encode::i3cCccRSTDAA(id, kNonStop); }},
      {"i3cCccSETDASA", [](S& s, Id id) { return s.i3cCccSETDASA(id, 0x50, 0x08, kNone); },
       [](Id id) { return encode::i3cCccSETDASA(id, 0x50, 0x08, kNone); }},
      {"i3cCccSETAASA", [](S& s, Id id) { return s.i3cCccSETAASA(id, addresses, kNone); },
       [](Id id) { return encode::i3cCccSETAASA(id, addresses, kNone); }},
      {"i3cCccSETNEWDA", [](S& s, Id id) { return s.i3cCccSETNEWDA(id, 0x08, 0x0A, kNone); },
       [](Id id) { return encode::i3cCccSETNEWDA(id, 0x08, 0x0A, kNone); }},
      {"i3cCccENECBroadcast", [](S& s, Id id) { return s.i3cCccENECBroadcast(id, 0x09, kNone); },
       [](Id id) { return encode::i3cCccENECBroadcast(id, 0x09, kNone); }},
      {"i3cCccENECDirect", [](S& s, Id id) { return s.i3cCccENECDirect(id, 0x30, 0x01, kNone); },
       [](Id id) { return encode::i3cCccENECDirect(id, 0x30, 0x01, kNone); }},
      {"i3cCccDISECBroadcast", [](S& s, Id id) { return s.i3cCccDISECBroadcast(id, 0x08, kNone); },
       [](Id id) { return encode::i3cCccDISECBroadcast(id, 0x08, kNone); }},
      {"i3cCccDISECDirect", [](S& s, Id id) { return s.i3cCccDISECDirect(id, 0x30, 0x02, kNone); },
       [](Id id) { return encode::i3cCccDISECDirect(id, 0x30, 0x02, kNone); }},
      {"i3cCccENTAS0Broadcast", [](S& s, Id id) { return s.i3cCccENTAS0Broadcast(id, kNone); },
       [](Id id) { return encode::i3cCccENTASBroadcast(id, 0, kNone); }},
      {"i3cCccENTAS1Broadcast", [](S& s, Id id) { return s.i3cCccENTAS1Broadcast(id, kNone); },
       [](Id id) { return encode::i3cCccENTASBroadcast(id, 1, kNone); }},
      {"i3cCccENTAS2Broadcast", [](S& s, Id id) { return s.i3cCccENTAS2Broadcast(id, kNone); },
       [](Id id) { return encode::i3cCccENTASBroadcast(id, 2, kNone); }},
      {"i3cCccENTAS3Broadcast", [](S& s, Id id) { return s.i3cCccENTAS3Broadcast(id, kNone); },
       [](Id id) { return encode::i3cCccENTASBroadcast(id, 3, kNone); }},
      {"i3cCccENTAS0Direct", [](S& s, Id id) { return s.i3cCccENTAS0Direct(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccENTASDirect(id, 0x30, 0, kNone); }},
      {"i3cCccENTAS1Direct", [](S& s, Id id) { return s.i3cCccENTAS1Direct(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccENTASDirect(id, 0x30, 1, kNone); }},
      {"i3cCccENTAS2Direct", [](S& s, Id id) { return s.i3cCccENTAS2Direct(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccENTASDirect(id, 0x30, 2, kNone); }},
      {"i3cCccENTAS3Direct", [](S& s, Id id) { return s.i3cCccENTAS3Direct(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccENTASDirect(id, 0x30, 3, kNone); }},
      {"i3cCccSETMWLBroadcast", [](S& s, Id id) { return s.i3cCccSETMWLBroadcast(id, 1024, kNone); },
       [](Id id) { return encode::i3cCccSETMWLBroadcast(id, 1024, kNone); }},
      {"i3cCccSETMWLDirect", [](S& s, Id id) { return s.i3cCccSETMWLDirect(id, 0x30, 256, kNone); },
       [](Id id) { return encode::i3cCccSETMWLDirect(id, 0x30, 256, kNone); }},
      {"i3cCccSETMRLBroadcast", [](S& s, Id id) { return s.i3cCccSETMRLBroadcast(id, 512, 16, kNone); },
       [](Id id) { return encode::i3cCccSETMRLBroadcast(id, 512, 16, kNone); }},
      {"i3cCccSETMRLDirect", [](S& s, Id id) { return s.i3cCccSETMRLDirect(id, 0x30, 512, std::nullopt, kNone); },
       [](Id id) { return encode::i3cCccSETMRLDirect(id, 0x30, 512, std::nullopt, kNone); }},
      {"i3cCccGETMWL", [](S& s, Id id) { return s.i3cCccGETMWL(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccGETMWL(id, 0x30, kNone); }},
      {"i3cCccGETMRL", [](S& s, Id id) { return s.i3cCccGETMRL(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccGETMRL(id, 0x30, kNone); }},
      {"i3cCccGETPID", [](S& s, Id id) { return s.i3cCccGETPID(id, 0x30, kNonStop); },
       [](Id id) { return encode::i3cCccGETPID(id, 0x30, kNonStop); }},
      {"i3cCccGETBCR", [](S& s, Id id) { return s.i3cCccGETBCR(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccGETBCR(id, 0x30, kNone); }},
      {"i3cCccGETDCR", [](S& s, Id id) { return s.i3cCccGETDCR(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccGETDCR(id, 0x30, kNone); }},
      {"i3cCccGETSTATUS", [](S& s, Id id) { return s.i3cCccGETSTATUS(id, 0x30, 0x91, kNone); },
       [](Id id) { return encode::i3cCccGETSTATUS(id, 0x30, 0x91, kNone); }},
      {"i3cCccGETMXDS", [](S& s, Id id) { return s.i3cCccGETMXDS(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccGETMXDS(id, 0x30, kNone); }},
      {"i3cCccGETCAPS", [](S& s, Id id) { return s.i3cCccGETCAPS(id, 0x30, std::nullopt, kNone); },
       [](Id id) { return encode::i3cCccGETCAPS(id, 0x30, std::nullopt, kNone); }},
      {"i3cCccGETXTIME", [](S& s, Id id) { return s.i3cCccGETXTIME(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccGETXTIME(id, 0x30, kNone); }},
      {"i3cCccSETXTIMEBroadcast", [](S& s, Id id) { return s.i3cCccSETXTIMEBroadcast(id, 0xDF, data, kNone); },
       [](Id id) { return encode::i3cCccSETXTIMEBroadcast(id, 0xDF, data, kNone); }},
      {"i3cCccSETXTIMEDirect", [](S& s, Id id) { return s.i3cCccSETXTIMEDirect(id, 0x30, 0xFF, std::nullopt, kNone); },
       [](Id id) { return encode::i3cCccSETXTIMEDirect(id, 0x30, 0xFF, std::nullopt, kNone); }},
      {"i3cCccSETBUSCONBroadcast", [](S& s, Id id) { return s.i3cCccSETBUSCONBroadcast(id, 0x02, data, kNone); },
       [](Id id) { return encode::i3cCccSETBUSCONBroadcast(id, 0x02, data, kNone); }},
      {"i3cCccRSTACTBroadcast",
       [](S& s, Id id) { return s.i3cCccRSTACTBroadcast(id, I3cTargetResetDefByte::RESET_WHOLE_TARGET, kNone); },
       [](Id id) { return encode::i3cCccRSTACTBroadcast(id, I3cTargetResetDefByte::RESET_WHOLE_TARGET, kNone); }},
      {"i3cCccRSTACTDirect",
       [](S& s, Id id) {
         return s.i3cCccRSTACTDirect(id, 0x30, I3cTargetResetDefByte::RETURN_TIME_RESET_PERIPHERAL,
                                     I3cTransferDirection::READ, kNone);
       },
       [](Id id) {
         return encode::i3cCccRSTACTDirect(id, 0x30, I3cTargetResetDefByte::RETURN_TIME_RESET_PERIPHERAL,
                                           I3cTransferDirection::READ, kNone);
       }},
      {"i3cCccRSTGRPABroadcast", [](S& s, Id id) { return s.i3cCccRSTGRPABroadcast(id, kNone); },
       [](Id id) { return encode::i3cCccRSTGRPABroadcast(id, kNone); }},
      {"i3cCccRSTGRPADirect", [](S& s, Id id) { return s.i3cCccRSTGRPADirect(id, 0x30, kNone); },
       [](Id id) { return encode::i3cCccRSTGRPADirect(id, 0x30, kNone); }},
      {"i3cCccSETGRPADirect", [](S& s, Id id) { return s.i3cCccSETGRPADirect(id, 0x30, 0x40, kNone); },
       [](Id id) { return encode::i3cCccSETGRPADirect(id, 0x30, 0x40, kNone); }},
      {"i3cCccENTDAA", [](S& s, Id id) { return s.i3cCccENTDAA(id, targets); },
       [](Id id) { return encode::i3cCccENTDAA(id, targets); }},
  };
}

// Calls whose arguments cannot be carried; each is refused before sending.
struct BadCall {
  std::string name;
  // Takes no id; every bad call passes id 1, because no frame should ever be built from it.
  std::function<StatusCode(VelmoAsyncSDK&)> call;
};

std::vector<BadCall> callsWithBadArguments() {
  // Sizes sit just past a limit: five subaddress bytes where four fit, 65536 bytes where a 16-bit
  // length stops at 65535, and 256 targets where the init-bus count byte holds 255.
  static const ByteBuffer fiveByteSubaddress{1, 2, 3, 4, 5};
  static const ByteBuffer tooLong16 = countingBytes(65536);
  static const ByteBuffer tooLongCcc = countingBytes(256);
  static const std::vector<I3cTargetInfo> tooManyForEntdaa(16);
  static const std::vector<I3cTargetInfo> tooManyForInitBus(256);
  using S = VelmoAsyncSDK;
  // The spiTransfer data case passes clocked length 1, so only its 1025-byte buffer is out of
  // range. The CCC read case is refused for carrying one data byte with READ direction, and the
  // SETXTIME and SETBUSCON cases are refused at 255 bytes.
  return {
      {"i2cWrite subaddress", [](S& s) { return s.i2cWrite(1, 0, 0x50, fiveByteSubaddress, ByteBuffer{1}, false); }},
      {"i2cRead subaddress", [](S& s) { return s.i2cRead(1, 0, 0x50, fiveByteSubaddress, 1, false); }},
      {"i2cWrite length", [](S& s) { return s.i2cWrite(1, 0, 0x50, {}, tooLong16, false); }},
      {"spiTransfer data", [](S& s) { return s.spiTransfer(1, countingBytes(1025), 1); }},
      {"spiTransfer length", [](S& s) { return s.spiTransfer(1, {}, 1025); }},
      {"uartSendMessage length", [](S& s) { return s.uartSendMessage(1, tooLong16); }},
      {"i3cInitBus targets", [](S& s) { return s.i3cInitBus(1, tooManyForInitBus); }},
      {"i3cSdrWrite subaddress", [](S& s) { return s.i3cSdrWrite(1, 8, fiveByteSubaddress, {}, kNone); }},
      {"i3cSdrWrite length", [](S& s) { return s.i3cSdrWrite(1, 8, {}, tooLong16, kNone); }},
      {"i3cSdrRead subaddress", [](S& s) { return s.i3cSdrRead(1, 8, fiveByteSubaddress, 1, kNone); }},
      {"i3cHdrDdrWrite length", [](S& s) { return s.i3cHdrDdrWrite(1, 8, 0x20, tooLong16, kNone); }},
      {"i3cLegacyI2cWrite length", [](S& s) { return s.i3cLegacyI2cWrite(1, 8, {}, tooLong16, kNone); }},
      {"i3cLegacyI2cRead subaddress", [](S& s) { return s.i3cLegacyI2cRead(1, 8, fiveByteSubaddress, 1, kNone); }},
      {"i3cCccTransfer read with data",
       [](S& s) {
         return s.i3cCccTransfer(1, 0x30, I3cTransferDirection::READ, I3cTransferMode::SDR, kNone,
                                 I3cCccType::WITHOUT_DEFINING_BYTE, 1, 0x8E, 0, ByteBuffer{1});
       }},
      {"i3cCccTransfer data length",
       [](S& s) {
         return s.i3cCccTransfer(1, 0x7E, I3cTransferDirection::WRITE, I3cTransferMode::SDR, kNone,
                                 I3cCccType::WITHOUT_DEFINING_BYTE, 0, 0x29, 0, tooLongCcc);
       }},
      {"i3cCccSETAASA length", [](S& s) { return s.i3cCccSETAASA(1, tooLongCcc, kNone); }},
      {"i3cCccSETXTIMEBroadcast length",
       [](S& s) { return s.i3cCccSETXTIMEBroadcast(1, 0xDF, countingBytes(255), kNone); }},
      {"i3cCccSETXTIMEDirect length",
       [](S& s) { return s.i3cCccSETXTIMEDirect(1, 0x30, 0xDF, countingBytes(255), kNone); }},
      {"i3cCccSETBUSCONBroadcast length",
       [](S& s) { return s.i3cCccSETBUSCONBroadcast(1, 0x02, countingBytes(255), kNone); }},
      {"i3cCccENTDAA targets", [](S& s) { return s.i3cCccENTDAA(1, tooManyForEntdaa); }},
  };
}

// ---- Before connect ----------------------------------------------------------

class DisconnectedSdk : public ::testing::Test {
 protected:
  // Resetting the virtual USB layer before and after each test keeps one test's state out of the
  // next.
  void SetUp() override { vusb_reset(); }
  void TearDown() override { vusb_reset(); }
  // Default-constructed and never connected in these tests.
  VelmoAsyncSDK sdk;
};

TEST_F(DisconnectedSdk, EveryCommandReportsDisconnect) {
  EXPECT_FALSE(sdk.isConnected());
  for (const MethodCase& method : allCommandMethods()) {
    SCOPED_TRACE(method.name);
    // Every method gets id 1 and must return the disconnect code.
    EXPECT_EQ(method.call(sdk, 1), StatusCode::SDK_ERROR_DISCONNECT);
  }
  // enterBootMode is left out of the table, so it is checked here on its own.
  EXPECT_EQ(sdk.enterBootMode(1), StatusCode::SDK_ERROR_DISCONNECT);
}

TEST_F(DisconnectedSdk, ConnectionIsCheckedBeforeArguments) {
  for (const BadCall& bad : callsWithBadArguments()) {
    SCOPED_TRACE(bad.name);
    // Even arguments that could not be encoded yield the disconnect code, so the connection check
    // comes before argument validation.
    EXPECT_EQ(bad.call(sdk), StatusCode::SDK_ERROR_DISCONNECT);
  }
}

TEST_F(DisconnectedSdk, ConnectToAMissingDeviceFails) {
  // This fixture creates no virtual device, so lookups by path and by serial number both find
  // nothing.
  EXPECT_FALSE(sdk.connect("no-such-path"));
  EXPECT_FALSE(sdk.connectWithSerialNumber("NO-SUCH-SERIAL"));
  EXPECT_FALSE(sdk.isConnected());
  // Without a connection, bulk transport reports unavailable as well.
  EXPECT_FALSE(sdk.isBulkTransportAvailable());
}

// ---- Through the virtual USB layer -----------------------------------------

class ConnectedSdk : public ::testing::Test {
 protected:
  // Builds a fresh virtual adapter whose path and serial number are the ones connect and
  // connectWithSerialNumber look up later. The ScriptedAdapter attaches to that device by its id
  // and records the frames the SDK writes.
  void SetUp() override {
    vusb_reset();
    vusb::DeviceSpec adapterLooks;
    adapterLooks.vendorId = 0x1209;
    adapterLooks.productId = reportSize() == 64 ? 0x0001 : 0x0002;  // 64- or 1024-byte model
    adapterLooks.reportSize = reportSize();
    adapterLooks.path = kAdapterPath;
    adapterLooks.serialNumber = L"PROTO-0001";
    device = vusb::VirtualDevice(adapterLooks);
    ASSERT_TRUE(device);
    // Held in an optional so it can be built only after the device exists and destroyed before the
    // unplug.
    adapter.emplace(device.id());
    ASSERT_TRUE(adapter->attached());
  }

  void TearDown() override {
    sdk.reset();  // joins the reader thread before the device goes away
    // The adapter is released while the device it attached to still exists; the unplug and reset
    // follow.
    adapter.reset();
    device.unplug();
    vusb_reset();
  }

  // Virtual so a derived fixture can change the report size; SetUp runs after construction, so the
  // override is already in effect there.
  virtual std::uint32_t reportSize() const { return 64; }

  // A failed ASSERT in this helper ends only the helper, not the calling test.
  void connect() { ASSERT_TRUE(sdk->connect(kAdapterPath)); }

  // A copy of every frame the adapter has recorded so far, one entry per complete frame even when
  // the frame spanned several reports.
  std::vector<ByteBuffer> requests() const { return adapter->requests(); }

  vusb::VirtualDevice device;
  std::optional<vusb::ScriptedAdapter> adapter;
  // Constructed in place with the fixture so tests can use it at once, yet held in an optional so
  // TearDown can destroy it first.
  std::optional<VelmoAsyncSDK> sdk{std::in_place};
};

// Polls until `condition` holds; false if it still does not after a limit
// that only guards against a hang.
bool waitUntil(const std::function<bool()>& condition) {
  // The condition is checked before the first sleep, so one that already holds returns at once;
  // otherwise it is rechecked every millisecond for up to five seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Collects frames handed to the response callback on the reader thread.
class FrameCollector {
 public:
  ResponseCallback callback() {
    // The lambda keeps the collector's this pointer, so the collector must stay alive for as long
    // as the SDK may invoke the callback.
    return [this](const ByteBuffer& frame) {
      // The callback runs on the reader thread while the test thread may be inside waitFor, so
      // both sides take the same mutex.
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      // Wakes waitFor so it rechecks the frame count.
      changed_.notify_all();
    };
  }
  // Waits until `count` frames arrived; the limit only guards against a hang.
  std::vector<ByteBuffer> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Returns whatever has arrived once the count is reached or five seconds pass. A timeout
    // therefore yields fewer than count frames, and callers check the size themselves.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return frames_.size() >= count; });
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ByteBuffer> frames_;
};

TEST_F(ConnectedSdk, EveryCommandSendsTheFrameItsBuilderBuilds) {
  connect();
  const std::vector<MethodCase> methods = allCommandMethods();
  // Incremented before each call, so ids run from 0x0101 upward and every method's frame carries a
  // different id.
  TransactionId id = 0x0100;
  for (const MethodCase& method : methods) {
    SCOPED_TRACE(method.name);
    ++id;
    // Counting before and after the call isolates the single frame this call must add.
    const std::size_t before = requests().size();
    ASSERT_EQ(method.call(*sdk, id), StatusCode::SUCCESS);
    const std::vector<ByteBuffer> sent = requests();
    ASSERT_EQ(sent.size(), before + 1);
    // The encoder runs only after the send, with the same id; with the table's valid arguments it
    // must produce a frame.
    const std::optional<ByteBuffer> expected = method.build(id);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(sent.back(), *expected);
  }
  // None of the table's commands drops the connection, since enterBootMode is not among them.
  EXPECT_TRUE(sdk->isConnected());
}

TEST_F(ConnectedSdk, BadArgumentsAreRefusedWithoutTraffic) {
  connect();
  for (const BadCall& bad : callsWithBadArguments()) {
    SCOPED_TRACE(bad.name);
    // Now that the SDK is connected, the same table that gave the disconnect code must give
    // SDK_ERROR_WRONG_REQUEST.
    EXPECT_EQ(bad.call(*sdk), StatusCode::SDK_ERROR_WRONG_REQUEST);
  }
  // Both the adapter's recorded frames and the device's raw HID write count must stay at zero, so
  // even a partly written frame would fail here.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(device.stats().hid_write_calls, 0u);
}

TEST_F(ConnectedSdk, FrameLongerThanOneReportArrivesWhole) {
  connect();
  const ByteBuffer data = countingBytes(200);
  ASSERT_EQ(sdk->i2cWrite(0x0102, 1, 0x50, ByteBuffer{0x00, 0x10}, data, false), StatusCode::SUCCESS);
  // Id 0x0102 is sent as 02 01, and the 14 header bytes plus 200 data bytes make 214. Three
  // reports carry 3 × 62 = 186 of them and a fourth carries the remaining 28.
  const ByteBuffer expected =
      concat({0x02, 0x01, 0x04, 0x09, 0x01, 0xC8, 0x00, 0x50, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00}, data);
  const std::vector<ByteBuffer> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], expected);
  // 214 frame bytes at 62 per 64-byte report.
  EXPECT_EQ(device.stats().hid_write_calls, 4u);
}

TEST_F(ConnectedSdk, EnterBootModeEndsTheConnection) {
  connect();
  // Boot mode succeeds and leaves the SDK disconnected without any call to disconnect().
  ASSERT_EQ(sdk->enterBootMode(9), StatusCode::SUCCESS);
  EXPECT_FALSE(sdk->isConnected());
  // The id-10 reset is refused and never reaches the adapter, so the boot frame (09 00 for id 9,
  // then 02 04) is the only one recorded.
  EXPECT_EQ(sdk->resetDevice(10), StatusCode::SDK_ERROR_DISCONNECT);
  const std::vector<ByteBuffer> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (ByteBuffer{0x09, 0x00, 0x02, 0x04}));
}

TEST_F(ConnectedSdk, FailedSendReportsDisconnectButStaysConnected) {
  connect();
  // Injects faults into HID write and open on the connected device, so the SDK's next write fails.
  ASSERT_EQ(vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_WRITE, -1), 0);
  ASSERT_EQ(vusb_set_hid_fault(device.id(), VUSB_FAULT_HID_OPEN, 1), 0);
  // The failed send is reported with the disconnect code while isConnected stays true, so that
  // status alone does not mean the session has ended.
  EXPECT_EQ(sdk->resetDevice(1), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_TRUE(sdk->isConnected());
  // A failed boot-mode request must not drop the connection either.
  EXPECT_EQ(sdk->enterBootMode(2), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_TRUE(sdk->isConnected());
  // No frame reached the adapter for either call.
  EXPECT_TRUE(requests().empty());
}

TEST_F(ConnectedSdk, ResponseCallbackReceivesTheReply) {
  FrameCollector collector;
  // Registered while still disconnected, before the reader thread starts reading.
  sdk->onResponse(collector.callback());
  connect();
  // The scripted reply carries zero id bytes and replyEchoId fills them from the request, so
  // resetDevice(0x0055) comes back starting 55 00.
  adapter->expect(vusb::ScriptedAdapter::Expectation::command(0x0401).replyEchoId({0, 0, 0x01, 0x04, 0x00, 0x00}));
  ASSERT_EQ(sdk->resetDevice(0x0055), StatusCode::SUCCESS);
  const std::vector<ByteBuffer> frames = collector.waitFor(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (ByteBuffer{0x55, 0x00, 0x01, 0x04, 0x00, 0x00}));
  // Confirms the scripted expectation was matched by the reset request and used up.
  EXPECT_TRUE(adapter->allConsumed());
}

TEST_F(ConnectedSdk, FramesBeforeOnResponseAreDropped) {
  connect();
  // Both frames carry id 0 but differ in the fourth and last bytes, so the collector can tell
  // which one it received.
  const ByteBuffer early{0x00, 0x00, 0x81, 0x14, 0x00, 0x00, 0x01};
  const ByteBuffer late{0x00, 0x00, 0x81, 0x10, 0x00, 0x00, 0x02};
  // Injects an unsolicited frame from the adapter side, with no request before it.
  ASSERT_TRUE(adapter->pushFrame(early));
  // Once the reader took the report, disconnect lets it finish handling it
  // (with the drop-everything callback) before the thread is joined.
  ASSERT_TRUE(waitUntil([&] { return device.stats().input_reports_queued == 0; }));
  sdk->disconnect();

  // The callback slot is read by the reader thread, so it is replaced while disconnected.
  FrameCollector collector;
  sdk->onResponse(collector.callback());
  // Reconnects by path to the same device and adapter.
  connect();
  ASSERT_TRUE(adapter->pushFrame(late));
  const std::vector<ByteBuffer> frames = collector.waitFor(1);
  ASSERT_EQ(frames.size(), 1u);
  // Only the late frame arrives; the early one was consumed during the first session, when no
  // callback was registered.
  EXPECT_EQ(frames[0], late);
}

TEST_F(ConnectedSdk, ConnectBySerialNumberAndDisconnect) {
  // Matches the serial number given to the device spec in SetUp.
  ASSERT_TRUE(sdk->connectWithSerialNumber("PROTO-0001"));
  EXPECT_TRUE(sdk->isConnected());
  // Even while connected, this virtual device offers no bulk transport.
  EXPECT_FALSE(sdk->isBulkTransportAvailable());
  EXPECT_EQ(sdk->resetDevice(1), StatusCode::SUCCESS);
  sdk->disconnect();
  EXPECT_FALSE(sdk->isConnected());
  EXPECT_EQ(sdk->resetDevice(2), StatusCode::SDK_ERROR_DISCONNECT);
  // Only the id-1 reset was recorded; the call after disconnect never sent anything.
  EXPECT_EQ(requests().size(), 1u);
}

// Reruns the connected setup with 1024-byte reports by overriding reportSize, which also makes
// SetUp choose product id 0x0002.
class ConnectedLargeReportSdk : public ConnectedSdk {
 protected:
  std::uint32_t reportSize() const override { return 1024; }
};

TEST_F(ConnectedLargeReportSdk, FrameOfSeveralLargeReportsArrivesWhole) {
  connect();
  const ByteBuffer data = countingBytes(2500);
  ASSERT_EQ(sdk->uartSendMessage(7, data), StatusCode::SUCCESS);
  const std::vector<ByteBuffer> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // 2500 = 0x09C4 gives the length bytes C4 09, and with the six-byte header the frame is 2506
  // bytes. Two reports carry 2 × 1022 = 2044 bytes and a third carries the remaining 462.
  EXPECT_EQ(sent[0], concat({0x07, 0x00, 0x05, 0x10, 0xC4, 0x09}, data));
  // 2506 frame bytes at 1022 per 1024-byte report.
  EXPECT_EQ(device.stats().hid_write_calls, 3u);
}

}  // namespace
}  // namespace velmo
