// System calls: device identity, USB configuration and supply voltages.
#include <array>

#include "common/byte_order.h"
#include "protocol/command_codes.h"
#include "protocol/frame.h"
#include "sdk/velmo_sdk.h"
#include "sdk/velmo_sdk_call.h"

namespace velmo {

namespace {

// The length byte of a USB string answer sits right after the 6-byte response header.
constexpr std::size_t kUsbStringLengthOffset = 6;
// getUsbConfig reads three single bytes at 6, 7 and 8, so the frame must reach the end of
// UsbConfigResponseParameters.
constexpr std::size_t kUsbConfigResponseSize = kResponseHeaderSize + sizeof(UsbConfigResponseParameters);
constexpr std::size_t kAnalogMeasurementsSize = kResponseHeaderSize + sizeof(GetAnalogMeasurementsParameters);
// The analog answer holds three u16 readings after the header: the shared supply at 6, then the
// two I3C supplies at 8 and 10.
constexpr std::size_t kSharedSupplyOffset = 6;
constexpr std::size_t kI3cFirstSupplyOffset = 8;
constexpr std::size_t kI3cSecondSupplyOffset = 10;

// DeviceInfo members by USB string index 1..5.
constexpr std::array kDeviceInfoStrings = {
    &VelmoSDK::DeviceInfo::manufacturer, &VelmoSDK::DeviceInfo::product_name, &VelmoSDK::DeviceInfo::serial_number,
    &VelmoSDK::DeviceInfo::fw_version,   &VelmoSDK::DeviceInfo::hw_version,
};

// The response must answer exactly the request that was sent.
bool echoes(std::span<const std::uint8_t> frame, TransactionId id, Command command) {
  // Both the transaction id and the command id must match, so a late answer to an earlier request,
  // or one for a different command, is rejected.
  return frameTransactionId(frame) == id && frameCommandId(frame) == command.id();
}

}  // namespace

// Runs its own exchange instead of call and checks size and echo itself. It returns SUCCESS for a
// well-formed string without consulting the adapter's status field.
StatusCode VelmoSDK::getUsbString(ByteBuffer& out, std::uint8_t index) {
  const TransactionId id = generateTransactionId();
  const StatusCode sent = exchange([&] { return encoder_->getUsbString(id, index); });
  if (sent != StatusCode::SUCCESS) return sent;

  const std::span<const std::uint8_t> frame = lastResponse_;
  // At least 7 bytes are needed before the length byte at offset 6 can be read; the size test runs
  // before the echo test.
  if (frame.size() <= kUsbStringLengthOffset) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
  if (!echoes(frame, id, cmd::GET_USB_STRING)) return StatusCode::SDK_ERROR_UNEXPECTED_RESPONSE;
  // The length byte counts itself as well as the string bytes.
  const std::size_t declared = wire::getU8(frame, kUsbStringLengthOffset);
  // Zero is refused because declared - 1 would wrap; otherwise the frame must hold offset plus
  // declared bytes. Example: declared 4 means 3 string bytes at 7..9, so the frame needs 10 bytes.
  if (declared == 0 || frame.size() < kUsbStringLengthOffset + declared) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
  const auto first = frame.begin() + kUsbStringLengthOffset + 1;
  // out is replaced, not appended to.
  out.assign(first, first + static_cast<std::ptrdiff_t>(declared - 1));
  return StatusCode::SUCCESS;
}

// Fails with SDK_ERROR_DISCONNECT before any exchange. Strings 1 to 5 are fetched in order, and
// the first failure is returned; members filled before that failure keep their new values.
StatusCode VelmoSDK::getDeviceInfo(DeviceInfo& info) {
  if (!encoder_->isConnected()) return StatusCode::SDK_ERROR_DISCONNECT;
  std::uint8_t index = 1;
  for (const auto member : kDeviceInfoStrings) {
    ByteBuffer text;
    const StatusCode status = getUsbString(text, index++);
    if (status != StatusCode::SUCCESS) return status;
    // The bytes are copied into the string as they came, with no terminator handling or encoding
    // change.
    info.*member = std::string(text.begin(), text.end());
  }
  return StatusCode::SUCCESS;
}

StatusCode VelmoSDK::getUsbConfig(UsbConfig& config) {
  const TransactionId id = generateTransactionId();
  const StatusCode sent = exchange([&] { return encoder_->getUsbConfig(id); });
  if (sent != StatusCode::SUCCESS) return sent;

  const std::span<const std::uint8_t> frame = lastResponse_;
  if (frame.size() < kUsbConfigResponseSize) return StatusCode::SDK_ERROR_WRONG_RESPONSE;
  if (!echoes(frame, id, cmd::GET_USB_CONFIG)) return StatusCode::SDK_ERROR_UNEXPECTED_RESPONSE;
  config.webUsbEnabled = wire::getU8(frame, 6);
  config.cdcEnabled = wire::getU8(frame, 7);
  config.cdcMode = wire::getU8(frame, 8);
  // The three fields are written before the adapter's status is looked at, so they are set even
  // when that status is a failure.
  return responseStatus();
}

StatusCode VelmoSDK::setUsbConfig(const UsbConfig& config) { return command(&VelmoAsyncSDK::setUsbConfig, config); }

// A null pointer skips its reading. On a short frame nothing is written, and shortResponseStatus
// returns the adapter's error or, if the adapter claimed success, SDK_ERROR_WRONG_RESPONSE.
StatusCode VelmoSDK::readAnalogMeasurements(std::uint16_t* shared, std::uint16_t* i3cFirst, std::uint16_t* i3cSecond) {
  return call([](VelmoAsyncSDK& encoder, TransactionId id) { return encoder.getAnalogMeasurements(id); },
              [&] {
                if (lastResponse_.size() < kAnalogMeasurementsSize) return shortResponseStatus();
                if (shared) *shared = wire::getU16(lastResponse_, kSharedSupplyOffset);
                if (i3cFirst) *i3cFirst = wire::getU16(lastResponse_, kI3cFirstSupplyOffset);
                if (i3cSecond) *i3cSecond = wire::getU16(lastResponse_, kI3cSecondSupplyOffset);
                return responseStatus();
              });
}

// I2C, SPI, UART and GPIO share one supply, so all four read the same value.
StatusCode VelmoSDK::i2cGetBusVoltage(std::uint16_t& voltageMv) {
  return readAnalogMeasurements(&voltageMv, nullptr, nullptr);
}
StatusCode VelmoSDK::spiGetBusVoltage(std::uint16_t& voltageMv) {
  return readAnalogMeasurements(&voltageMv, nullptr, nullptr);
}
StatusCode VelmoSDK::uartGetBusVoltage(std::uint16_t& voltageMv) {
  return readAnalogMeasurements(&voltageMv, nullptr, nullptr);
}
StatusCode VelmoSDK::gpioGetVoltage(std::uint16_t& voltageMv) {
  return readAnalogMeasurements(&voltageMv, nullptr, nullptr);
}

// The two I3C readings come from offsets 8 and 10, separate from the shared supply at 6.
StatusCode VelmoSDK::i3cGetBusVoltage(std::uint16_t& first, std::uint16_t& second) {
  return readAnalogMeasurements(nullptr, &first, &second);
}

StatusCode VelmoSDK::i2cSetBusVoltage(std::uint16_t voltageMv, bool persist) {
  return command(&VelmoAsyncSDK::i2cSetBusVoltage, voltageMv, persist);
}
StatusCode VelmoSDK::spiSetBusVoltage(std::uint16_t voltageMv, bool persist) {
  return command(&VelmoAsyncSDK::spiSetBusVoltage, voltageMv, persist);
}
StatusCode VelmoSDK::uartSetBusVoltage(std::uint16_t voltageMv, bool persist) {
  return command(&VelmoAsyncSDK::uartSetBusVoltage, voltageMv, persist);
}
StatusCode VelmoSDK::gpioSetVoltage(std::uint16_t voltageMv, bool persist) {
  return command(&VelmoAsyncSDK::gpioSetVoltage, voltageMv, persist);
}
// Unlike the other four setters, the I3C supply setter takes no persist flag.
StatusCode VelmoSDK::i3cSetBusVoltage(std::uint16_t voltageMv) {
  return command(&VelmoAsyncSDK::i3cSetBusVoltage, voltageMv);
}

// Each of these forwards only the flag; the status from command is the whole result.
StatusCode VelmoSDK::i2cUseExternalVoltage(bool useExternal) {
  return command(&VelmoAsyncSDK::i2cUseExternalVoltage, useExternal);
}
StatusCode VelmoSDK::spiUseExternalVoltage(bool useExternal) {
  return command(&VelmoAsyncSDK::spiUseExternalVoltage, useExternal);
}
StatusCode VelmoSDK::uartUseExternalVoltage(bool useExternal) {
  return command(&VelmoAsyncSDK::uartUseExternalVoltage, useExternal);
}
StatusCode VelmoSDK::gpioUseExternalVoltage(bool useExternal) {
  return command(&VelmoAsyncSDK::gpioUseExternalVoltage, useExternal);
}
StatusCode VelmoSDK::i3cUseExternalVoltage(bool useExternal) {
  return command(&VelmoAsyncSDK::i3cUseExternalVoltage, useExternal);
}

}  // namespace velmo
