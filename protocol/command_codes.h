// Command groups and every command the host sends, defined once as data.
// The group byte is interface number * 4 + role; the command identifier is
// group * 256 + code (bytes 2-3 of a frame read little-endian).
// Errors: none. Threading: constant data only.
#pragma once

#include <cstdint>

#include "common/byte_buffer.h"

namespace velmo {

namespace group {
inline constexpr std::uint8_t SYSTEM = 0x04;
inline constexpr std::uint8_t I2C_COMMON = 0x08;
inline constexpr std::uint8_t I2C_CONTROLLER = 0x09;
inline constexpr std::uint8_t I2C_TARGET = 0x0A;
inline constexpr std::uint8_t SPI_COMMON = 0x0C;
inline constexpr std::uint8_t SPI_CONTROLLER = 0x0D;
inline constexpr std::uint8_t SPI_TARGET = 0x0E;
inline constexpr std::uint8_t UART = 0x10;
inline constexpr std::uint8_t GPIO = 0x14;
inline constexpr std::uint8_t I3C_CONTROLLER = 0x19;
inline constexpr std::uint8_t I3C_TARGET = 0x1A;
}  // namespace group

struct Command {
  std::uint8_t group;
  std::uint8_t code;
  constexpr CommandId id() const { return static_cast<CommandId>((group << 8) | code); }
  // Index of the interface's mask in the bulk capability report.
  constexpr std::uint8_t interfaceNumber() const { return static_cast<std::uint8_t>(group >> 2); }
};

namespace cmd {
// System
inline constexpr Command RESET_DEVICE{group::SYSTEM, 1};
inline constexpr Command ENTER_BOOT_MODE{group::SYSTEM, 2};
inline constexpr Command I3C_SET_BUS_VOLTAGE{group::SYSTEM, 4};
inline constexpr Command SET_I2C_SPI_UART_GPIO_VOLTAGE{group::SYSTEM, 5};
inline constexpr Command GET_USB_STRING{group::SYSTEM, 7};
inline constexpr Command GET_ANALOG_MEASUREMENTS{group::SYSTEM, 9};
inline constexpr Command I3C_USE_EXTERNAL_VOLTAGE{group::SYSTEM, 10};
inline constexpr Command USE_EXTERNAL_I2C_SPI_UART_GPIO_VOLTAGE{group::SYSTEM, 11};
inline constexpr Command SET_USB_CONFIG{group::SYSTEM, 13};
inline constexpr Command GET_USB_CONFIG{group::SYSTEM, 14};
inline constexpr Command GET_BULK_CAPABILITIES{group::SYSTEM, 15};
// I2C common
inline constexpr Command I2C_DEINIT{group::I2C_COMMON, 1};
inline constexpr Command I2C_SET_PULL_UP_RESISTORS{group::I2C_COMMON, 2};
// I2C controller
inline constexpr Command I2C_CONTROLLER_INIT{group::I2C_CONTROLLER, 1};
inline constexpr Command I2C_SET_PARAMETERS{group::I2C_CONTROLLER, 2};
inline constexpr Command I2C_WRITE{group::I2C_CONTROLLER, 4};
inline constexpr Command I2C_READ{group::I2C_CONTROLLER, 5};
inline constexpr Command I2C_SCAN_BUS{group::I2C_CONTROLLER, 6};
inline constexpr Command I2C_WRITE_BULK{group::I2C_CONTROLLER, 7};
inline constexpr Command I2C_READ_BULK{group::I2C_CONTROLLER, 8};
// I2C target
inline constexpr Command I2C_TARGET_INIT{group::I2C_TARGET, 1};
inline constexpr Command I2C_TARGET_SET_PARAMETERS{group::I2C_TARGET, 2};
inline constexpr Command I2C_TARGET_WRITE_MEMORY{group::I2C_TARGET, 3};
inline constexpr Command I2C_TARGET_READ_MEMORY{group::I2C_TARGET, 4};
inline constexpr Command I2C_TARGET_SET_EEPROM_CONFIG{group::I2C_TARGET, 5};
inline constexpr Command I2C_TARGET_ERASE{group::I2C_TARGET, 6};
inline constexpr Command I2C_TARGET_SET_REGISTER_REGION{group::I2C_TARGET, 7};
// SPI common / controller / target
inline constexpr Command SPI_DEINIT{group::SPI_COMMON, 1};
inline constexpr Command SPI_CONTROLLER_INIT{group::SPI_CONTROLLER, 1};
inline constexpr Command SPI_SET_PARAMETERS{group::SPI_CONTROLLER, 2};
inline constexpr Command SPI_TRANSFER{group::SPI_CONTROLLER, 4};
inline constexpr Command SPI_TRANSFER_BULK{group::SPI_CONTROLLER, 5};
inline constexpr Command SPI_WRITE_BULK{group::SPI_CONTROLLER, 7};
inline constexpr Command SPI_READ_BULK{group::SPI_CONTROLLER, 8};
inline constexpr Command SPI_TARGET_INIT{group::SPI_TARGET, 1};
inline constexpr Command SPI_TARGET_SET_PARAMETERS{group::SPI_TARGET, 2};
inline constexpr Command SPI_TARGET_WRITE_MEMORY{group::SPI_TARGET, 3};
inline constexpr Command SPI_TARGET_READ_MEMORY{group::SPI_TARGET, 4};
inline constexpr Command SPI_TARGET_SET_FLASH_CONFIG{group::SPI_TARGET, 5};
// UART
inline constexpr Command UART_DEINIT{group::UART, 1};
inline constexpr Command UART_INIT{group::UART, 2};
inline constexpr Command UART_SET_PARAMETERS{group::UART, 3};
inline constexpr Command UART_SEND_MESSAGE{group::UART, 5};
// GPIO
inline constexpr Command GPIO_CONFIGURE_PIN{group::GPIO, 1};
inline constexpr Command GPIO_DIGITAL_WRITE{group::GPIO, 2};
inline constexpr Command GPIO_DIGITAL_READ{group::GPIO, 3};
inline constexpr Command GPIO_CONFIGURE_INTERRUPT{group::GPIO, 4};
inline constexpr Command GPIO_DISABLE_INTERRUPT{group::GPIO, 5};
// I3C controller
inline constexpr Command I3C_CONTROLLER_INIT{group::I3C_CONTROLLER, 1};
inline constexpr Command I3C_SET_PARAMETERS{group::I3C_CONTROLLER, 2};
inline constexpr Command I3C_INIT_BUS{group::I3C_CONTROLLER, 4};
inline constexpr Command I3C_RESET_BUS{group::I3C_CONTROLLER, 5};
inline constexpr Command I3C_GET_DEVICE_TABLE{group::I3C_CONTROLLER, 6};
inline constexpr Command I3C_SET_TARGET_DEVICE_CONFIGURATION{group::I3C_CONTROLLER, 7};
inline constexpr Command I3C_TRANSFER{group::I3C_CONTROLLER, 8};
inline constexpr Command I3C_CCC_TRANSFER{group::I3C_CONTROLLER, 9};
inline constexpr Command I3C_PATTERN{group::I3C_CONTROLLER, 10};
inline constexpr Command I3C_TRANSFER_BULK{group::I3C_CONTROLLER, 11};
// I3C target
inline constexpr Command I3C_TARGET_INIT{group::I3C_TARGET, 1};
inline constexpr Command I3C_TARGET_SET_PARAMETERS{group::I3C_TARGET, 2};
inline constexpr Command I3C_TARGET_WRITE_MEMORY{group::I3C_TARGET, 3};
inline constexpr Command I3C_TARGET_READ_MEMORY{group::I3C_TARGET, 4};
}  // namespace cmd

// Bit of a bulk-capable command in its interface's 32-bit support mask.
constexpr std::uint32_t bulkCommandBit(std::uint8_t code) { return std::uint32_t{1} << (code & 31u); }

}  // namespace velmo
