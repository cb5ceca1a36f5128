// System calls: identity strings, USB configuration and supply voltages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sdk_test_fixture.h"

namespace velmo::sdktest {
namespace {

using SystemResults = SdkTest;

// Builds a GET_USB_STRING reply whose first payload byte is the declared length L, which counts
// itself, so the text has L - 1 bytes: "ab" gives L = 3 followed by 'a', 'b', and the whole frame
// is the 6-byte header plus L bytes.
ByteBuffer usbString(const std::string& text) {
  ByteBuffer frame =
      responseFrame(cmd::GET_USB_STRING, StatusCode::SUCCESS, {static_cast<std::uint8_t>(text.size() + 1)});
  // The text bytes are appended as they are, with no terminator, so the frame ends exactly where L
  // says it should.
  frame.insert(frame.end(), text.begin(), text.end());
  return frame;
}

// Queues one expectation on the scripted adapter: a request whose body is these three bytes,
// ending in the string index, is answered with `reply` carrying the request's own transaction id,
// so the SDK accepts it as the awaited response.
void expectUsbString(ScriptedAdapter& adapter, std::uint8_t index, ByteBuffer reply) {
  adapter.expect(requestBody({0x07, 0x04, index}).replyEchoId(std::move(reply)));
}

// ---- getUsbString ------------------------------------------------------------

TEST_F(SystemResults, UsbStringBytesAreReturnedRaw) {
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows it,
  // so "\xFF01" would not be the byte 0xFF followed by '0', '1'.
  expectUsbString(*adapter_, 3,
                  usbString("SN\xFF"
                            "01"));
  // The buffer is filled with junk first to show that getUsbString replaces its content rather
  // than appending to it.
  ByteBuffer out{9, 9};
  EXPECT_EQ(sdk_->getUsbString(out, 3), StatusCode::SUCCESS);
  // The 0xFF byte comes back untouched, so no text decoding or validation is done on the string
  // bytes.
  EXPECT_EQ(out, (ByteBuffer{'S', 'N', 0xFF, '0', '1'}));
}

// With L = 1 only the length byte is present, and the result is an empty buffer, not a failure.
TEST_F(SystemResults, UsbStringOfLengthOneIsEmpty) {
  expectUsbString(*adapter_, 1, usbString(""));
  ByteBuffer out{9, 9};
  EXPECT_EQ(sdk_->getUsbString(out, 1), StatusCode::SUCCESS);
  EXPECT_TRUE(out.empty());
}

// Byte 4 of the frame is where the test writes the status field; even with a firmware error there,
// getUsbString still returns SUCCESS and the string.
TEST_F(SystemResults, UsbStringIgnoresTheStatusField) {
  ByteBuffer reply = usbString("ab");
  reply[4] = 0x04;  // FW_INVALID_PARAMETER
  expectUsbString(*adapter_, 2, reply);
  ByteBuffer out;
  EXPECT_EQ(sdk_->getUsbString(out, 2), StatusCode::SUCCESS);
  EXPECT_EQ(out, (ByteBuffer{'a', 'b'}));
}

// One refused reply: `name` becomes the test's suffix, `reply` is what the adapter answers and
// `expected` is the status getUsbString must return.
struct MalformedStringCase {
  std::string name;
  ByteBuffer reply;
  StatusCode expected;
};

class MalformedUsbString : public SdkTest, public ::testing::WithParamInterface<MalformedStringCase> {};

// The buffer starts as {7} and must still be {7} afterwards, so a refused reply writes nothing to
// it.
TEST_P(MalformedUsbString, IsRefusedAndLeavesTheBufferAlone) {
  expectUsbString(*adapter_, 1, GetParam().reply);
  ByteBuffer out{7};
  EXPECT_EQ(sdk_->getUsbString(out, 1), GetParam().expected);
  EXPECT_EQ(out, ByteBuffer{7});
}

// L = 0 is refused because it cannot count its own byte, and a frame with no length byte is
// refused whatever its status field says; a reply that echoes another command is told apart as
// UNEXPECTED_RESPONSE, not WRONG_RESPONSE.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedUsbString,
    ::testing::Values(
        // L = 5 needs 11 bytes; only 10 arrived.
        MalformedStringCase{"DeclaredBeyondFrame",
                            responseFrame(cmd::GET_USB_STRING, StatusCode::SUCCESS, {5, 'a', 'b', 'c'}),
                            StatusCode::SDK_ERROR_WRONG_RESPONSE},
        MalformedStringCase{"ZeroLength", responseFrame(cmd::GET_USB_STRING, StatusCode::SUCCESS, {0, 'a'}),
                            StatusCode::SDK_ERROR_WRONG_RESPONSE},
        MalformedStringCase{"HeaderOnly", responseFrame(cmd::GET_USB_STRING, StatusCode::SUCCESS),
                            StatusCode::SDK_ERROR_WRONG_RESPONSE},
        MalformedStringCase{"HeaderOnlyWithError", responseFrame(cmd::GET_USB_STRING, StatusCode::FW_UNHANDLED_ERROR),
                            StatusCode::SDK_ERROR_WRONG_RESPONSE},
        MalformedStringCase{"OtherCommandEchoed", responseFrame(cmd::GET_USB_CONFIG, StatusCode::SUCCESS, {2, 'a'}),
                            StatusCode::SDK_ERROR_UNEXPECTED_RESPONSE}),
    [](const auto& testInfo) { return testInfo.param.name; });

// ---- getDeviceInfo -----------------------------------------------------------

VelmoSDK::DeviceInfo untouchedInfo() { return {"old-m", "old-p", "old-s", "old-f", "old-h"}; }

// getDeviceInfo asks for string indices 1 to 5 in turn and fills manufacturer, product name,
// serial number, firmware version and hardware version in that order.
TEST_F(SystemResults, DeviceInfoReadsFiveStringsInOrder) {
  const char* texts[] = {"Maker", "Trevet X", "0042", "1.5.1", "B"};
  // The expectations are queued in index order, so a request for any other index or in another
  // order would not match.
  for (std::uint8_t index = 1; index <= 5; ++index) expectUsbString(*adapter_, index, usbString(texts[index - 1]));
  auto info = untouchedInfo();
  EXPECT_EQ(sdk_->getDeviceInfo(info), StatusCode::SUCCESS);
  EXPECT_EQ(info.manufacturer, "Maker");
  EXPECT_EQ(info.product_name, "Trevet X");
  EXPECT_EQ(info.serial_number, "0042");
  EXPECT_EQ(info.fw_version, "1.5.1");
  EXPECT_EQ(info.hw_version, "B");
}

// Strings already read are kept when a later request fails; the fields from the failing index
// onwards keep their old values.
TEST_F(SystemResults, DeviceInfoKeepsStringsReadBeforeATimeout) {
  expectUsbString(*adapter_, 1, usbString("Maker"));
  expectUsbString(*adapter_, 2, usbString("Halberd"));
  // This expectation has no reply, so the third request waits until the SDK times out.
  adapter_->expect(requestBody({0x07, 0x04, 3}));  // never answered
  auto info = untouchedInfo();
  EXPECT_EQ(sdk_->getDeviceInfo(info), StatusCode::SDK_ERROR_TIMEOUT);
  EXPECT_EQ(info.manufacturer, "Maker");
  EXPECT_EQ(info.product_name, "Halberd");
  EXPECT_EQ(info.serial_number, "old-s");
  EXPECT_EQ(info.fw_version, "old-f");
  EXPECT_EQ(info.hw_version, "old-h");
}

// L = 9 with no text after it is malformed; getDeviceInfo returns that error at once, and the
// first field keeps its old value.
TEST_F(SystemResults, DeviceInfoStopsAtAMalformedString) {
  expectUsbString(*adapter_, 1, responseFrame(cmd::GET_USB_STRING, StatusCode::SUCCESS, {9}));
  auto info = untouchedInfo();
  EXPECT_EQ(sdk_->getDeviceInfo(info), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(info.manufacturer, "old-m");
}

// A disconnected SDK returns SDK_ERROR_DISCONNECT before sending anything and leaves every field
// as it was.
TEST_F(SystemResults, DeviceInfoWhileDisconnectedSendsNothing) {
  sdk_->disconnect();
  auto info = untouchedInfo();
  EXPECT_EQ(sdk_->getDeviceInfo(info), StatusCode::SDK_ERROR_DISCONNECT);
  EXPECT_EQ(info.manufacturer, "old-m");
  EXPECT_EQ(info.hw_version, "old-h");
  EXPECT_TRUE(requests().empty());
}

// ---- getUsbConfig ------------------------------------------------------------

TEST_F(SystemResults, UsbConfigFieldsAreWrittenWhateverTheStatus) {
  // The three payload bytes are copied into the fields even though the status is a firmware error,
  // and that error is what the call returns.
  answer(cmd::GET_USB_CONFIG, responseFrame(cmd::GET_USB_CONFIG, StatusCode::FW_UNHANDLED_ERROR, {1, 255, 3}));
  UsbConfig config{7, 7, 7};
  EXPECT_EQ(sdk_->getUsbConfig(config), StatusCode::FW_UNHANDLED_ERROR);
  EXPECT_EQ(config.webUsbEnabled, 1u);
  EXPECT_EQ(config.cdcEnabled, 255u);
  EXPECT_EQ(config.cdcMode, 3u);
}

// The frame is 6 header bytes plus 2 payload bytes, one short of the three config bytes, so
// WRONG_RESPONSE is returned before the mismatched command is looked at.
TEST_F(SystemResults, ShortUsbConfigIsWrongBeforeTheEchoIsChecked) {
  // Eight bytes echoing another command: the length test wins.
  answer(cmd::GET_USB_CONFIG, responseFrame(cmd::GET_USB_STRING, StatusCode::SUCCESS, {1, 1}));
  UsbConfig config{7, 7, 7};
  EXPECT_EQ(sdk_->getUsbConfig(config), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(config.webUsbEnabled, 7u);
}

// With all three bytes present the length test passes, and the mismatched command then gives
// UNEXPECTED_RESPONSE without touching the fields.
TEST_F(SystemResults, UsbConfigEchoingAnotherCommandIsUnexpected) {
  answer(cmd::GET_USB_CONFIG, responseFrame(cmd::GET_USB_STRING, StatusCode::SUCCESS, {1, 1, 1}));
  UsbConfig config{7, 7, 7};
  EXPECT_EQ(sdk_->getUsbConfig(config), StatusCode::SDK_ERROR_UNEXPECTED_RESPONSE);
  EXPECT_EQ(config.cdcMode, 7u);
}

// cdcMode 0x101 goes out as the single byte 0x01, so each field is cut to its low byte; 255 still
// fits and is sent as 0xFF.
TEST_F(SystemResults, SetUsbConfigSendsTheLowBytes) {
  adapter_->expect(
      requestBody({0x0D, 0x04, 0x01, 0xFF, 0x01}).replyEchoId(responseFrame(cmd::SET_USB_CONFIG, StatusCode::SUCCESS)));
  EXPECT_EQ(sdk_->setUsbConfig(UsbConfig{1, 255, 0x101}), StatusCode::SUCCESS);
}

// ---- Voltages ----------------------------------------------------------------

using VoltageGetter = std::function<StatusCode(VelmoSDK&, std::uint16_t&)>;

// One voltage getter: `get` wraps the SDK call so that every getter can be driven through the same
// signature.
struct VoltageCase {
  std::string name;
  VoltageGetter get;
  std::uint16_t expected;  // from the measurements frame below
};

// Shared supply 3300 mV at 6; I3C 1200 at 8 and 1800 at 10.
ByteBuffer measurements(std::size_t length, StatusCode status = StatusCode::SUCCESS) {
  // The twelve payload bytes are read low byte first: 0xE4, 0x0C is 0x0CE4 = 3300, 0xB0, 0x04 is
  // 1200 and 0x08, 0x07 is 1800; 6 header bytes plus these 12 make the full 18-byte frame, and a
  // smaller `length` cuts bytes from the end.
  return responseOfLength(cmd::GET_ANALOG_MEASUREMENTS, status,
                          {0xE4, 0x0C, 0xB0, 0x04, 0x08, 0x07, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33}, length);
}

class VoltageGetters : public SdkTest, public ::testing::WithParamInterface<VoltageCase> {};

// Every getter returns the frame's status, even a firmware error, and still writes the value it
// decoded.
TEST_P(VoltageGetters, DecodeAnEighteenByteMeasurement) {
  answer(cmd::GET_ANALOG_MEASUREMENTS, measurements(18, StatusCode::FW_VOLTAGE_ADJUSTMENT_FAILURE));
  std::uint16_t value = 0;
  EXPECT_EQ(GetParam().get(*sdk_, value), StatusCode::FW_VOLTAGE_ADJUSTMENT_FAILURE);
  EXPECT_EQ(value, GetParam().expected);
}

// Two answers are queued: the 17-byte SUCCESS frame gives WRONG_RESPONSE, while the 17-byte frame
// with an error status returns that error instead; in both cases the value stays at 5.
TEST_P(VoltageGetters, SeventeenBytesAreTooShort) {
  answer(cmd::GET_ANALOG_MEASUREMENTS, measurements(17));
  answer(cmd::GET_ANALOG_MEASUREMENTS, measurements(17, StatusCode::FW_BOTH_I3C_PORTS_POWERED));
  std::uint16_t value = 5;
  EXPECT_EQ(GetParam().get(*sdk_, value), StatusCode::SDK_ERROR_WRONG_RESPONSE);
  EXPECT_EQ(GetParam().get(*sdk_, value), StatusCode::FW_BOTH_I3C_PORTS_POWERED);
  EXPECT_EQ(value, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Getters, VoltageGetters,
    ::testing::Values(VoltageCase{"I2c", [](VelmoSDK& s, std::uint16_t& v) { return s.i2cGetBusVoltage(v); }, 3300},
                      VoltageCase{"Spi", [](VelmoSDK& s, std::uint16_t& v) { return s.spiGetBusVoltage(v); }, 3300},
                      VoltageCase{"Uart", [](VelmoSDK& s, std::uint16_t& v) { return s.uartGetBusVoltage(v); }, 3300},
                      VoltageCase{"Gpio", [](VelmoSDK& s, std::uint16_t& v) { return s.gpioGetVoltage(v); }, 3300},
                      VoltageCase{"I3cFirst",
                                  [](VelmoSDK& s, std::uint16_t& v) {
                                    // The I3C getter returns both bus voltages at once; the
                                    // voltage not under test goes into this scratch variable.
                                    std::uint16_t other = 0;
                                    return s.i3cGetBusVoltage(v, other);
                                  },
                                  1200},
                      VoltageCase{"I3cSecond",
                                  [](VelmoSDK& s, std::uint16_t& v) {
                                    std::uint16_t other = 0;
                                    return s.i3cGetBusVoltage(other, v);
                                  },
                                  1800}),
    [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace velmo::sdktest
