// Frame builders of the UART (group 16) and GPIO (group 20) commands.
// Errors: uartSendMessage returns nullopt when the message does not fit its
// 16-bit length field; the caller reports that as SDK_ERROR_WRONG_REQUEST.
// Every other builder returns a complete frame.
// Threading: pure functions, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "common/byte_buffer.h"
#include "protocol/enums.h"

namespace velmo::encode {

// The message length field is 16 bits wide; longer data would wrap it.
inline constexpr std::size_t kMaxUartMessageLength = std::numeric_limits<std::uint16_t>::max();

// Each returns the whole request frame, or nullopt when an argument check fails.
ByteBuffer uartDeinit(TransactionId id);
ByteBuffer uartInit(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                    UartDataSize dataSize, UartStopBit stopBit);
ByteBuffer uartSetParameters(TransactionId id, UartBaudRate baudRate, UartHwHandshake hwHandshake, UartParity parity,
                             UartDataSize dataSize, UartStopBit stopBit);
// nullopt: more than 65535 bytes. An empty message is sent as length 0.
std::optional<ByteBuffer> uartSendMessage(TransactionId id, std::span<const std::uint8_t> data);

// The level byte is present only for DIGITAL_OUTPUT.
ByteBuffer gpioConfigurePin(TransactionId id, GpioPinNumber pin, GpioFunctionality functionality,
                            GpioLogicLevel initialLevel);
ByteBuffer gpioDigitalWrite(TransactionId id, GpioPinNumber pin, GpioLogicLevel level);
ByteBuffer gpioDigitalRead(TransactionId id, GpioPinNumber pin);
ByteBuffer gpioConfigureInterrupt(TransactionId id, GpioPinNumber pin, GpioTriggerType trigger);
ByteBuffer gpioDisableInterrupt(TransactionId id, GpioPinNumber pin);

}  // namespace velmo::encode
