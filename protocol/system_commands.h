// Frame builders of the system group (group 4): reset, boot mode, supply
// voltages, USB strings and configuration, analog measurements.
// Errors: none of these commands has an argument check, so every builder
// returns a complete frame. Threading: pure functions, no shared state.
#pragma once

#include <cstdint>

#include "common/byte_buffer.h"
#include "protocol/records.h"

namespace velmo::encode {

// Each returns the whole request frame (id, code, group, payload). Non-blocking.
ByteBuffer resetDevice(TransactionId id);
ByteBuffer enterBootMode(TransactionId id);
ByteBuffer i3cSetBusVoltage(TransactionId id, std::uint16_t voltageMv);
ByteBuffer setI2cSpiUartGpioVoltage(TransactionId id, std::uint16_t voltageMv, bool persist);
ByteBuffer getUsbString(TransactionId id, std::uint8_t subCommand);
ByteBuffer getAnalogMeasurements(TransactionId id);
ByteBuffer i3cUseExternalVoltage(TransactionId id, bool useExternal);
ByteBuffer useExternalI2cSpiUartGpioVoltage(TransactionId id, bool useExternal);
// Each 32-bit field goes out as its low byte; 255 means "leave unchanged".
ByteBuffer setUsbConfig(TransactionId id, const UsbConfig& config);
ByteBuffer getUsbConfig(TransactionId id);

}  // namespace velmo::encode
