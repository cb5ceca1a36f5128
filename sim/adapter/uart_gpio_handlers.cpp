// UART (group 16) with its loopback, and the six GPIO pins (group 20) wired
// in pairs, with edge interrupts.
#include "common/byte_order.h"
#include "protocol/constants.h"
#include "sim/adapter/firmware.h"

namespace vadapter {

namespace {

namespace cmd = velmo::cmd;

// uartInit accepts baud-rate codes from 0 up to and including this value.
constexpr std::uint8_t kMaxBaudRate = 10;  // UartBaudRate::BAUD_115200

// The notification of bytes received on RX.
ByteBuffer uartReceived(std::span<const std::uint8_t> data) {
  // The same frame serves both loopback from uartSend and uartReceive, so the host sees one
  // format: a 16-bit count followed by the bytes.
  ByteBuffer body;
  velmo::wire::putU16(body, static_cast<std::uint16_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  return makeNotification(notificationCode(velmo::NotificationType::NOTIF_UART), StatusCode::SUCCESS, body);
}

// The five settings are checked but never stored; only the initialized flag changes, and init on a
// port that is already open simply succeeds.
Reply uartInit(Firmware& fw, RequestReader& in, bool change) {
  const auto settings = in.bytes(5);
  if (!in.ok()) return invalidParameter();
  // baud rate, handshake, parity, data size, stop bits
  if (settings[0] > kMaxBaudRate || settings[1] > 1 || settings[2] > 2 || settings[3] > 1 || settings[4] > 1) {
    return invalidParameter();
  }
  if (change && !fw.uartInitialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  fw.uartInitialized = true;
  return Reply::ok();
}

// Without loopback the sent bytes go nowhere; an empty send succeeds but produces no notification.
Reply uartSend(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint16_t length = in.u16();
  const auto data = in.bytes(length);
  if (!in.ok()) return invalidParameter();
  if (!fw.uartInitialized) return Reply::error(StatusCode::FW_INTERFACE_NOT_INITIALIZED);
  // TX is wired to RX: the bytes come straight back as received data.
  if (fw.uartLoopback && length > 0 && fw.current != nullptr) fw.current->frames.push_back(uartReceived(data));
  return Reply::ok();
}

// The level byte is read only for output pins (function 1). Switching a pin to output clears its
// interrupt trigger.
Reply gpioConfigure(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t pin = in.u8();
  const std::uint8_t function = in.u8();
  if (!in.ok() || pin > 5 || function > 1) return invalidParameter();
  const std::uint8_t level = function == 1 ? in.u8() : 0;
  if (!in.ok() || level > 1) return invalidParameter();
  // The level is captured before the state changes, so gpioWireChanged can compare the old and new
  // levels on the shared wire pin / 2; pins 2 and 3, for example, share wire 1.
  const std::uint8_t before = fw.gpioLevel(pin);
  GpioPinState& state = fw.gpio[pin];
  state.configured = true;
  state.output = function == 1;
  state.outputLevel = level;
  if (state.output) state.trigger = 0;
  if (fw.current != nullptr) fw.gpioWireChanged(pin / 2, before, *fw.current);
  return Reply::ok();
}

// Only a configured output pin accepts a level; the level before the change is kept so the paired
// pin's wire can see the edge.
Reply gpioWrite(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t pin = in.u8();
  const std::uint8_t level = in.u8();
  if (!in.ok() || pin > 5 || level > 1) return invalidParameter();
  GpioPinState& state = fw.gpio[pin];
  if (!state.configured) return Reply::error(StatusCode::FW_GPIO_NOT_CONFIGURED);
  if (!state.output) return Reply::error(StatusCode::FW_GPIO_WRONG_CONFIGURATION);
  const std::uint8_t before = fw.gpioLevel(pin);
  state.outputLevel = level;
  if (fw.current != nullptr) fw.gpioWireChanged(pin / 2, before, *fw.current);
  return Reply::ok();
}

// Answers gpioLevel as a single byte, whether the pin is an input or an output.
Reply gpioRead(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t pin = in.u8();
  if (!in.ok() || pin > 5) return invalidParameter();
  if (!fw.gpio[pin].configured) return Reply::error(StatusCode::FW_GPIO_NOT_CONFIGURED);
  return Reply::ok(ByteBuffer{fw.gpioLevel(pin)});
}

// Triggers 1 to 3 are allowed on input pins only; later reconfiguring the pin as an output clears
// the trigger again.
Reply gpioInterrupt(Firmware& fw, RequestReader& in, velmo::TransactionId) {
  const std::uint8_t pin = in.u8();
  const std::uint8_t trigger = in.u8();
  if (!in.ok() || pin > 5 || trigger < 1 || trigger > 3) return invalidParameter();
  GpioPinState& state = fw.gpio[pin];
  if (!state.configured) return Reply::error(StatusCode::FW_GPIO_NOT_CONFIGURED);
  if (state.output) return Reply::error(StatusCode::FW_GPIO_WRONG_CONFIGURATION);
  state.trigger = trigger;
  return Reply::ok();
}

}  // namespace

// Plays bytes arriving on RX: empty or oversized data gives BadArgument before the port check, and
// success returns a single notification frame.
ControlResult Firmware::uartReceive(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kMaxUartReceive) return {ControlError::BadArgument, {}};
  if (!uartInitialized) return {ControlError::PortNotOpen, {}};
  ControlResult result;
  result.out.frames.push_back(uartReceived(data));
  return result;
}

void registerUartGpioCommands(DispatchTable& table) {
  table[cmd::UART_DEINIT.id()] = [](Firmware& fw, RequestReader&, velmo::TransactionId) {
    fw.uartInitialized = false;
    return Reply::ok();
  };
  table[cmd::UART_INIT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return uartInit(fw, in, false);
  };
  table[cmd::UART_SET_PARAMETERS.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    return uartInit(fw, in, true);
  };
  table[cmd::UART_SEND_MESSAGE.id()] = uartSend;
  table[cmd::GPIO_CONFIGURE_PIN.id()] = gpioConfigure;
  table[cmd::GPIO_DIGITAL_WRITE.id()] = gpioWrite;
  table[cmd::GPIO_DIGITAL_READ.id()] = gpioRead;
  table[cmd::GPIO_CONFIGURE_INTERRUPT.id()] = gpioInterrupt;
  // Only clears the trigger, and is accepted on output pins too, whose trigger is already 0.
  table[cmd::GPIO_DISABLE_INTERRUPT.id()] = [](Firmware& fw, RequestReader& in, velmo::TransactionId) {
    const std::uint8_t pin = in.u8();
    if (!in.ok() || pin > 5) return invalidParameter();
    if (!fw.gpio[pin].configured) return Reply::error(StatusCode::FW_GPIO_NOT_CONFIGURED);
    fw.gpio[pin].trigger = 0;
    return Reply::ok();
  };
}

}  // namespace vadapter
