// Command groups and every command the host sends, defined once as data:
// the constants, the name lookup and the tests all expand one list.
// The group byte is interface number * 4 + role; the command identifier is
// group * 256 + code (bytes 2-3 of a frame read little-endian).
// Errors: none. Threading: constant data only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

#define VELMO_COMMANDS(X)                                   \
  /* System */                                              \
  X(RESET_DEVICE, SYSTEM, 1)                                \
  X(ENTER_BOOT_MODE, SYSTEM, 2)                             \
  X(I3C_SET_BUS_VOLTAGE, SYSTEM, 4)                         \
  X(SET_I2C_SPI_UART_GPIO_VOLTAGE, SYSTEM, 5)               \
  X(GET_USB_STRING, SYSTEM, 7)                              \
  X(GET_ANALOG_MEASUREMENTS, SYSTEM, 9)                     \
  X(I3C_USE_EXTERNAL_VOLTAGE, SYSTEM, 10)                   \
  X(USE_EXTERNAL_I2C_SPI_UART_GPIO_VOLTAGE, SYSTEM, 11)     \
  X(SET_USB_CONFIG, SYSTEM, 13)                             \
  X(GET_USB_CONFIG, SYSTEM, 14)                             \
  X(GET_BULK_CAPABILITIES, SYSTEM, 15)                      \
  /* I2C common */                                          \
  X(I2C_DEINIT, I2C_COMMON, 1)                              \
  X(I2C_SET_PULL_UP_RESISTORS, I2C_COMMON, 2)               \
  /* I2C controller */                                      \
  X(I2C_CONTROLLER_INIT, I2C_CONTROLLER, 1)                 \
  X(I2C_SET_PARAMETERS, I2C_CONTROLLER, 2)                  \
  X(I2C_WRITE, I2C_CONTROLLER, 4)                           \
  X(I2C_READ, I2C_CONTROLLER, 5)                            \
  X(I2C_SCAN_BUS, I2C_CONTROLLER, 6)                        \
  X(I2C_WRITE_BULK, I2C_CONTROLLER, 7)                      \
  X(I2C_READ_BULK, I2C_CONTROLLER, 8)                       \
  /* I2C target */                                          \
  X(I2C_TARGET_INIT, I2C_TARGET, 1)                         \
  X(I2C_TARGET_SET_PARAMETERS, I2C_TARGET, 2)               \
  X(I2C_TARGET_WRITE_MEMORY, I2C_TARGET, 3)                 \
  X(I2C_TARGET_READ_MEMORY, I2C_TARGET, 4)                  \
  X(I2C_TARGET_SET_EEPROM_CONFIG, I2C_TARGET, 5)            \
  X(I2C_TARGET_ERASE, I2C_TARGET, 6)                        \
  X(I2C_TARGET_SET_REGISTER_REGION, I2C_TARGET, 7)          \
  /* SPI common / controller / target */                    \
  X(SPI_DEINIT, SPI_COMMON, 1)                              \
  X(SPI_CONTROLLER_INIT, SPI_CONTROLLER, 1)                 \
  X(SPI_SET_PARAMETERS, SPI_CONTROLLER, 2)                  \
  X(SPI_TRANSFER, SPI_CONTROLLER, 4)                        \
  X(SPI_TRANSFER_BULK, SPI_CONTROLLER, 5)                   \
  X(SPI_WRITE_BULK, SPI_CONTROLLER, 7)                      \
  X(SPI_READ_BULK, SPI_CONTROLLER, 8)                       \
  X(SPI_TARGET_INIT, SPI_TARGET, 1)                         \
  X(SPI_TARGET_SET_PARAMETERS, SPI_TARGET, 2)               \
  X(SPI_TARGET_WRITE_MEMORY, SPI_TARGET, 3)                 \
  X(SPI_TARGET_READ_MEMORY, SPI_TARGET, 4)                  \
  X(SPI_TARGET_SET_FLASH_CONFIG, SPI_TARGET, 5)             \
  /* UART */                                                \
  X(UART_DEINIT, UART, 1)                                   \
  X(UART_INIT, UART, 2)                                     \
  X(UART_SET_PARAMETERS, UART, 3)                           \
  X(UART_SEND_MESSAGE, UART, 5)                             \
  /* GPIO */                                                \
  X(GPIO_CONFIGURE_PIN, GPIO, 1)                            \
  X(GPIO_DIGITAL_WRITE, GPIO, 2)                            \
  X(GPIO_DIGITAL_READ, GPIO, 3)                             \
  X(GPIO_CONFIGURE_INTERRUPT, GPIO, 4)                      \
  X(GPIO_DISABLE_INTERRUPT, GPIO, 5)                        \
  /* I3C controller */                                      \
  X(I3C_CONTROLLER_INIT, I3C_CONTROLLER, 1)                 \
  X(I3C_SET_PARAMETERS, I3C_CONTROLLER, 2)                  \
  X(I3C_INIT_BUS, I3C_CONTROLLER, 4)                        \
  X(I3C_RESET_BUS, I3C_CONTROLLER, 5)                       \
  X(I3C_GET_DEVICE_TABLE, I3C_CONTROLLER, 6)                \
  X(I3C_SET_TARGET_DEVICE_CONFIGURATION, I3C_CONTROLLER, 7) \
  X(I3C_TRANSFER, I3C_CONTROLLER, 8)                        \
  X(I3C_CCC_TRANSFER, I3C_CONTROLLER, 9)                    \
  X(I3C_PATTERN, I3C_CONTROLLER, 10)                        \
  X(I3C_TRANSFER_BULK, I3C_CONTROLLER, 11)                  \
  /* I3C target */                                          \
  X(I3C_TARGET_INIT, I3C_TARGET, 1)                         \
  X(I3C_TARGET_SET_PARAMETERS, I3C_TARGET, 2)               \
  X(I3C_TARGET_WRITE_MEMORY, I3C_TARGET, 3)                 \
  X(I3C_TARGET_READ_MEMORY, I3C_TARGET, 4)

namespace cmd {
#define VELMO_COMMAND_CONSTANT(name, groupName, code) inline constexpr Command name{group::groupName, code};
VELMO_COMMANDS(VELMO_COMMAND_CONSTANT)
#undef VELMO_COMMAND_CONSTANT
}  // namespace cmd

struct CommandNameEntry {
  std::string_view name;
  Command command;
};

// Every command with its name, in declaration order (for traces and lookups).
inline constexpr std::array kCommandNames = {
#define VELMO_COMMAND_ENTRY(name, groupName, code) CommandNameEntry{#name, cmd::name},
    VELMO_COMMANDS(VELMO_COMMAND_ENTRY)
#undef VELMO_COMMAND_ENTRY
};

// Returns the command's name, or an empty view for an identifier that names
// no command.
constexpr std::string_view commandName(CommandId id) {
  for (const auto& entry : kCommandNames) {
    if (entry.command.id() == id) return entry.name;
  }
  return {};
}

// Bit of a bulk-capable command in its interface's 32-bit support mask.
constexpr std::uint32_t bulkCommandBit(std::uint8_t code) { return std::uint32_t{1} << (code & 31u); }

}  // namespace velmo
