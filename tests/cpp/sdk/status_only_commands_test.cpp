// Every command without results: it must send its own request with the
// arguments in order, and hand back the response's status field unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk_test_fixture.h"

namespace velmo::sdktest {
namespace {

using Flags = I3cTransferFlags;

// One table row: invoke calls exactly one SDK method with fixed arguments, and requestAfterId is
// the whole request that call must send minus the two transaction-id bytes, which change from call
// to call and which requestBody skips. The first two bytes of requestAfterId also give the command
// of the scripted response; see expectEach.
struct CommandCase {
  // Shown through SCOPED_TRACE and in failure messages, so a failing row can be found in the
  // table.
  std::string name;
  std::function<StatusCode(VelmoSDK&)> invoke;
  std::vector<std::uint8_t> requestAfterId;
};

// These buffers live at namespace scope so the capture-free lambdas in the tables can pass them.
// Their contents reappear byte for byte in the expected requests.
const std::uint8_t kSub0010[] = {0x00, 0x10};
const std::uint8_t kDataAABB[] = {0xAA, 0xBB};
const std::uint8_t kSub01[] = {0x01};
const std::uint8_t kDataAA[] = {0xAA};
const std::uint8_t kSub1234[] = {0x12, 0x34};
const std::uint8_t kData0102[] = {0x01, 0x02};
const std::uint8_t kHi[] = {'h', 'i'};
const std::uint8_t kStatic5051[] = {0x50, 0x51};

// The expected bytes show the encoding. Multi-byte integers are little-endian:
// i2cSetBusVoltage(3300, true) sends 0xE4 0x0C (0x0CE4 = 3300), then 0x01 for true.
// i2cControllerInit(1, 400000, 10) sends 0x80 0x1A 0x06 0x00 for 0x00061A80 = 400000, then 0x0A.
// Pins are sent one below their number: PIN_3 is 0x02 and PIN_1 is 0x00.
std::vector<CommandCase> systemAndControllerCases() {
  return {
      {"I3cSetBusVoltage", [](VelmoSDK& s) { return s.i3cSetBusVoltage(1800); }, {0x04, 0x04, 0x08, 0x07}},
      {"I2cSetBusVoltage", [](VelmoSDK& s) { return s.i2cSetBusVoltage(3300, true); }, {0x05, 0x04, 0xE4, 0x0C, 0x01}},
      {"SpiSetBusVoltage", [](VelmoSDK& s) { return s.spiSetBusVoltage(1800, false); }, {0x05, 0x04, 0x08, 0x07, 0x00}},
      {"UartSetBusVoltage",
       [](VelmoSDK& s) { return s.uartSetBusVoltage(2500, true); },
       {0x05, 0x04, 0xC4, 0x09, 0x01}},
      {"GpioSetVoltage", [](VelmoSDK& s) { return s.gpioSetVoltage(1200, false); }, {0x05, 0x04, 0xB0, 0x04, 0x00}},
      {"I2cUseExternalVoltage", [](VelmoSDK& s) { return s.i2cUseExternalVoltage(true); }, {0x0B, 0x04, 0x01}},
      {"SpiUseExternalVoltage", [](VelmoSDK& s) { return s.spiUseExternalVoltage(false); }, {0x0B, 0x04, 0x00}},
      {"UartUseExternalVoltage", [](VelmoSDK& s) { return s.uartUseExternalVoltage(true); }, {0x0B, 0x04, 0x01}},
      {"GpioUseExternalVoltage", [](VelmoSDK& s) { return s.gpioUseExternalVoltage(true); }, {0x0B, 0x04, 0x01}},
      {"I3cUseExternalVoltage", [](VelmoSDK& s) { return s.i3cUseExternalVoltage(true); }, {0x0A, 0x04, 0x01}},
      {"I2cControllerInit",
       [](VelmoSDK& s) { return s.i2cControllerInit(1, 400000, 10); },
       {0x01, 0x09, 0x01, 0x80, 0x1A, 0x06, 0x00, 0x0A}},
      {"I2cSetParameters",
       [](VelmoSDK& s) { return s.i2cSetParameters(0, 100000, 12); },
       {0x02, 0x09, 0x00, 0xA0, 0x86, 0x01, 0x00, 0x0C}},
      {"I2cSetPullUpResistors", [](VelmoSDK& s) { return s.i2cSetPullUpResistors(1, 5); }, {0x02, 0x08, 0x01, 0x05}},
      {"I2cDeinit", [](VelmoSDK& s) { return s.i2cDeinit(1); }, {0x01, 0x08, 0x01}},
      {"I2cWrite",
       [](VelmoSDK& s) { return s.i2cWrite(0, 0x50, kSub0010, kDataAABB, false); },
       {0x04, 0x09, 0x00, 0x02, 0x00, 0x50, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB}},
      {"SpiControllerInit",
       [](VelmoSDK& s) {
         // 1000000 is 0x000F4240, hence 0x40 0x42 0x0F 0x00 at the end of the expected request.
         return s.spiControllerInit(SpiBitOrder::MSB, SpiMode::MODE_0, SpiDataWidth::BITS_8, SpiChipSelect::CS_0,
                                    SpiChipSelectPolarity::ACTIVE_LOW, 1000000);
       },
       {0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x42, 0x0F, 0x00}},
      {"SpiSetParameters",
       [](VelmoSDK& s) {
         // Reversed, the bytes of 0x01020304 read 0x04 0x03 0x02 0x01, which pins down the byte
         // order; each enum before the frequency takes one byte.
         return s.spiSetParameters(SpiBitOrder::LSB, SpiMode::MODE_3, SpiDataWidth::BITS_16, SpiChipSelect::CS_2,
                                   SpiChipSelectPolarity::ACTIVE_HIGH, 0x01020304);
       },
       {0x02, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01}},
      {"SpiDeinit", [](VelmoSDK& s) { return s.spiDeinit(); }, {0x01, 0x0C}},
      {"UartInit",
       [](VelmoSDK& s) {
         // Five one-byte fields in argument order: baud rate, handshake, parity, data size, stop
         // bits.
         return s.uartInit(UartBaudRate::BAUD_115200, UartHwHandshake::DISABLED, UartParity::NONE, UartDataSize::BITS_8,
                           UartStopBit::ONE);
       },
       {0x02, 0x10, 0x0A, 0x00, 0x00, 0x01, 0x00}},
      {"UartSetParameters",
       [](VelmoSDK& s) {
         // Compared with UartInit, BITS_7 encodes as 0x00 against 0x01 for BITS_8, and TWO stop
         // bits as 0x01 against 0x00 for ONE, so each field is checked with two values across the
         // rows.
         return s.uartSetParameters(UartBaudRate::BAUD_9600, UartHwHandshake::ENABLED, UartParity::EVEN,
                                    UartDataSize::BITS_7, UartStopBit::TWO);
       },
       {0x03, 0x10, 0x04, 0x01, 0x01, 0x00, 0x01}},
      {"UartDeinit", [](VelmoSDK& s) { return s.uartDeinit(); }, {0x01, 0x10}},
      {"UartSendMessage", [](VelmoSDK& s) { return s.uartSendMessage(kHi); }, {0x05, 0x10, 0x02, 0x00, 'h', 'i'}},
      {"GpioConfigureOutput",
       [](VelmoSDK& s) {
         return s.gpioConfigurePin(GpioPinNumber::PIN_3, GpioFunctionality::DIGITAL_OUTPUT, GpioLogicLevel::HIGH);
       },
       {0x01, 0x14, 0x02, 0x01, 0x01}},
      {"GpioConfigureInput",
       [](VelmoSDK& s) {
         // For a digital input the request ends after the pin: the HIGH level passed here is not
         // sent, unlike in the output row above.
         return s.gpioConfigurePin(GpioPinNumber::PIN_3, GpioFunctionality::DIGITAL_INPUT, GpioLogicLevel::HIGH);
       },
       {0x01, 0x14, 0x02, 0x00}},
      {"GpioDigitalWrite",
       [](VelmoSDK& s) { return s.gpioDigitalWrite(GpioPinNumber::PIN_6, GpioLogicLevel::HIGH); },
       {0x02, 0x14, 0x05, 0x01}},
      {"GpioConfigureInterrupt",
       [](VelmoSDK& s) { return s.gpioConfigureInterrupt(GpioPinNumber::PIN_1, GpioTriggerType::BOTH_EDGES); },
       {0x04, 0x14, 0x00, 0x03}},
      {"GpioDisableInterrupt",
       [](VelmoSDK& s) { return s.gpioDisableInterrupt(GpioPinNumber::PIN_2); },
       {0x05, 0x14, 0x01}},
      {"I3cControllerInit",
       [](VelmoSDK& s) { return s.i3cControllerInit(18, 2, 1, 0); },
       {0x01, 0x19, 0x12, 0x02, 0x01, 0x00}},
      {"I3cSetParameters",
       [](VelmoSDK& s) { return s.i3cSetParameters(0, 1, 2, 1); },
       {0x02, 0x19, 0x00, 0x01, 0x02, 0x01}},
      {"I3cInitBusEmpty", [](VelmoSDK& s) { return s.i3cInitBus({}); }, {0x04, 0x19, 0x00}},
      {"I3cResetBus", [](VelmoSDK& s) { return s.i3cResetBus(); }, {0x05, 0x19}},
      {"I3cSetTargetDeviceConfiguration",
       [](VelmoSDK& s) { return s.i3cSetTargetDeviceConfiguration(0x08, 0x03); },
       {0x07, 0x19, 0x08, 0x03}},
      {"I3cSdrWrite",
       [](VelmoSDK& s) { return s.i3cSdrWrite(0x08, kSub01, kDataAA, Flags::NONSTOP); },
       {0x08, 0x19, 0x08, 0x08, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0xAA}},
      {"I3cHdrDdrWrite",
       [](VelmoSDK& s) { return s.i3cHdrDdrWrite(0x08, 0x20, kData0102, Flags::START_WITH_7E); },
       {0x08, 0x19, 0x08, 0x12, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02}},
      {"I3cLegacyI2cWrite",
       [](VelmoSDK& s) { return s.i3cLegacyI2cWrite(0x50, kSub1234, kDataAA, Flags::NONE); },
       {0x08, 0x19, 0x50, 0x04, 0x00, 0x02, 0x12, 0x34, 0x00, 0x00, 0x01, 0x00, 0xAA}},
      {"I3cTargetResetPattern", [](VelmoSDK& s) { return s.i3cTargetResetPattern(); }, {0x0A, 0x19, 0x00}},
      {"I3cHdrExitPattern", [](VelmoSDK& s) { return s.i3cHdrExitPattern(); }, {0x0A, 0x19, 0x01}},
  };
}

// CCC frames: 0x09 0x19, address, CCC byte, payload length, CCC, defining byte, data.
std::vector<CommandCase> cccCases() {
  // Unlike the little-endian fields elsewhere, CCC data is big-endian here: SETMWLDirect(0x08,
  // 1024) carries 0x04 0x00, and SETMRL 512 carries 0x02 0x00. In the Direct row, the IBI size 16
  // adds 0x10 and raises the payload length to 3. New and group addresses are shifted left by one:
  // SETDASA to 0x08 sends 0x10, and SETNEWDA to 0x09 sends 0x12. Broadcast rows carry 0x7E as the
  // address.
  return {
      {"RSTDAA", [](VelmoSDK& s) { return s.i3cCccRSTDAA(Flags::NONE); }, {0x09, 0x19, 0x7E, 0x00, 0x00, 0x06, 0x00}},
      {"ENTDAAEmpty", [](VelmoSDK& s) { return s.i3cCccENTDAA({}); }, {0x09, 0x19, 0x7E, 0x00, 0x00, 0x07, 0x00}},
      {"SETDASA",
       [](VelmoSDK& s) { return s.i3cCccSETDASA(0x50, 0x08, Flags::NONE); },
       {0x09, 0x19, 0x50, 0x00, 0x01, 0x87, 0x00, 0x10}},
      {"SETAASA",
       [](VelmoSDK& s) { return s.i3cCccSETAASA(kStatic5051, Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x02, 0x29, 0x00, 0x50, 0x51}},
      {"SETNEWDA",
       [](VelmoSDK& s) { return s.i3cCccSETNEWDA(0x08, 0x09, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x01, 0x88, 0x00, 0x12}},
      {"ENECDirect",
       [](VelmoSDK& s) { return s.i3cCccENECDirect(0x08, 0x09, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x01, 0x80, 0x00, 0x09}},
      {"DISECDirect",
       [](VelmoSDK& s) { return s.i3cCccDISECDirect(0x08, 0x01, Flags::NONSTOP); },
       {0x09, 0x19, 0x08, 0x08, 0x01, 0x81, 0x00, 0x01}},
      {"ENTAS0Broadcast",
       [](VelmoSDK& s) { return s.i3cCccENTAS0Broadcast(Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x00, 0x02, 0x00}},
      {"ENTAS1Broadcast",
       [](VelmoSDK& s) { return s.i3cCccENTAS1Broadcast(Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x00, 0x03, 0x00}},
      {"ENTAS2Broadcast",
       [](VelmoSDK& s) { return s.i3cCccENTAS2Broadcast(Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x00, 0x04, 0x00}},
      {"ENTAS3Broadcast",
       [](VelmoSDK& s) { return s.i3cCccENTAS3Broadcast(Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x00, 0x05, 0x00}},
      {"ENTAS0Direct",
       [](VelmoSDK& s) { return s.i3cCccENTAS0Direct(0x08, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x00, 0x82, 0x00}},
      {"ENTAS1Direct",
       [](VelmoSDK& s) { return s.i3cCccENTAS1Direct(0x08, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x00, 0x83, 0x00}},
      {"ENTAS2Direct",
       [](VelmoSDK& s) { return s.i3cCccENTAS2Direct(0x08, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x00, 0x84, 0x00}},
      {"ENTAS3Direct",
       [](VelmoSDK& s) { return s.i3cCccENTAS3Direct(0x08, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x00, 0x85, 0x00}},
      {"SETMWLBroadcast",
       [](VelmoSDK& s) { return s.i3cCccSETMWLBroadcast(0x0100, Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x02, 0x09, 0x00, 0x01, 0x00}},
      {"SETMWLDirect",
       [](VelmoSDK& s) { return s.i3cCccSETMWLDirect(0x08, 1024, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x02, 0x89, 0x00, 0x04, 0x00}},
      {"SETMRLBroadcastWithoutIbi",
       [](VelmoSDK& s) { return s.i3cCccSETMRLBroadcast(512, std::nullopt, Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x02, 0x0A, 0x00, 0x02, 0x00}},
      {"SETMRLDirectWithIbi",
       [](VelmoSDK& s) { return s.i3cCccSETMRLDirect(0x08, 512, 16, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x03, 0x8A, 0x00, 0x02, 0x00, 0x10}},
      {"SETXTIMEBroadcast",
       [](VelmoSDK& s) { return s.i3cCccSETXTIMEBroadcast(0x3F, std::nullopt, Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x01, 0x28, 0x00, 0x3F}},
      {"SETXTIMEDirect",
       [](VelmoSDK& s) { return s.i3cCccSETXTIMEDirect(0x08, 0xDF, VelmoSDK::Bytes(kData0102), Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x03, 0x98, 0x00, 0xDF, 0x01, 0x02}},
      {"SETBUSCONBroadcast",
       [](VelmoSDK& s) { return s.i3cCccSETBUSCONBroadcast(0x01, VelmoSDK::Bytes(kDataAA), Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x02, 0x0C, 0x00, 0x01, 0xAA}},
      {"RSTGRPABroadcast",
       [](VelmoSDK& s) { return s.i3cCccRSTGRPABroadcast(Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x00, 0x00, 0x2C, 0x00}},
      {"RSTGRPADirect",
       [](VelmoSDK& s) { return s.i3cCccRSTGRPADirect(0x08, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x00, 0x9C, 0x00}},
      {"SETGRPADirect",
       [](VelmoSDK& s) { return s.i3cCccSETGRPADirect(0x08, 0x30, Flags::NONE); },
       {0x09, 0x19, 0x08, 0x00, 0x01, 0x9B, 0x00, 0x60}},
      // These three carry their argument as the defining byte (CCC type 1)
      // and no data at all: payload length 0.
      {"ENECBroadcast",
       [](VelmoSDK& s) { return s.i3cCccENECBroadcast(0x09, Flags::NONSTOP); },
       {0x09, 0x19, 0x7E, 0x18, 0x00, 0x00, 0x09}},
      {"DISECBroadcast",
       [](VelmoSDK& s) { return s.i3cCccDISECBroadcast(0x08, Flags::NONE); },
       {0x09, 0x19, 0x7E, 0x10, 0x00, 0x01, 0x08}},
      {"RSTACTBroadcast",
       [](VelmoSDK& s) {
         // START_WITH_7E leaves the fourth byte at 0x10 here, the same value that Flags::NONE
         // gives DISECBroadcast above.
         return s.i3cCccRSTACTBroadcast(I3cTargetResetDefByte::RETURN_TIME_RESET_PERIPHERAL, Flags::START_WITH_7E);
       },
       {0x09, 0x19, 0x7E, 0x10, 0x00, 0x2A, 0x81}},
  };
}

// One connection serves a whole table; a case whose request does not match
// gets a fresh scripted adapter so that later cases are judged on their own.
class StatusOnlyCommands : public SdkTest {
 protected:
  // Runs the cases in order on the one connection. Each case queues a single expectation that
  // matches the exact request body, and the reply carries the request's own id, status `reported`
  // and resultBytes as its body. The SDK method must then return `reported` unchanged.
  void expectEach(const std::vector<CommandCase>& cases, StatusCode reported,
                  std::initializer_list<std::uint8_t> resultBytes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // at() needs two bytes, and every row has at least the command pair, so it does not throw.
      // The pair is copied into the response, so its header names the same command as the request.
      const Command command{c.requestAfterId.at(1), c.requestAfterId.at(0)};
      adapter_->expect(requestBody(c.requestAfterId).replyEchoId(responseFrame(command, reported, resultBytes)));
      EXPECT_EQ(c.invoke(*sdk_), reported);
      // A leftover expectation means the request did not match; an unexpected request means extra
      // or different traffic. Either one would stay in this adapter and fail every later case and
      // TearDown as well, so the adapter is replaced.
      if (!adapter_->allConsumed() || !adapter_->unexpectedRequests().empty()) {
        ADD_FAILURE() << adapter_->describe();
        adapter_.reset();  // detach the old one before the new one attaches
        adapter_ = std::make_unique<ScriptedAdapter>(device_.id());
      }
    }
  }
};

// A non-success firmware status shows that the field is passed through as it came, not reduced to
// success or failure.
TEST_F(StatusOnlyCommands, SystemAndControllerCommandsReturnTheStatusField) {
  // Extra result bytes must not change anything for these commands.
  expectEach(systemAndControllerCases(), StatusCode::FW_INVALID_PARAMETER, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
}

TEST_F(StatusOnlyCommands, CccCommandsReturnTheStatusField) {
  expectEach(cccCases(), StatusCode::FW_I3C_NACK_ADDRESS, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
}

// A six-byte response with nothing after the status must still count as success, so no status-only
// command may require result bytes.
TEST_F(StatusOnlyCommands, HeaderOnlySuccessIsSuccess) {
  expectEach(systemAndControllerCases(), StatusCode::SUCCESS, {});
  expectEach(cccCases(), StatusCode::SUCCESS, {});
}

// After disconnect, each call must fail with SDK_ERROR_DISCONNECT. No expectations are queued, so
// any request that got out would appear in requests() and in TearDown's checks.
TEST_F(StatusOnlyCommands, DisconnectedCommandsSendNothing) {
  sdk_->disconnect();
  // The braced list copies both tables into an initializer_list whose backing array lives for the
  // whole loop.
  for (const auto& cases : {systemAndControllerCases(), cccCases()}) {
    for (const auto& c : cases) {
      EXPECT_EQ(c.invoke(*sdk_), StatusCode::SDK_ERROR_DISCONNECT) << c.name;
    }
  }
  EXPECT_TRUE(requests().empty());
}

// Arguments the encoder rejects must come back as SDK_ERROR_WRONG_REQUEST without any traffic: a
// five-byte register address for i2cWrite and i3cSdrWrite, and a 1025-byte SPI transfer. An empty
// requests() shows that nothing reached the adapter.
TEST_F(SdkTest, EncoderRefusalIsReturnedWithoutTraffic) {
  const std::uint8_t fiveBytes[] = {1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> tooMuch(1025, 0);
  EXPECT_EQ(sdk_->i2cWrite(0, 0x50, fiveBytes, {}, false), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(sdk_->i3cSdrWrite(0x08, fiveBytes, {}, Flags::NONE), StatusCode::SDK_ERROR_WRONG_REQUEST);
  // out starts with known content and is later compared with a value built the same way, so a
  // refused transfer that touched the output buffer fails the check.
  ByteBuffer out{4};
  EXPECT_EQ(sdk_->spiTransfer(tooMuch, out, 4), StatusCode::SDK_ERROR_WRONG_REQUEST);
  EXPECT_EQ(out, ByteBuffer{4});
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace velmo::sdktest
